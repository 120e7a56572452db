// containerd's registry settings on Linux nodes: the TLS settings of additional
// registries, the image repository of the pause image (and the re-tag of pause
// images for newer Kubernetes versions), the image repository's CA, and the
// containerd restart after any of these changed.
//
// Worker patches act on the Linux worker class only. Registry hosts and
// repositories must be plain host[:port][/path] texts; other values, which
// could change what a node command does, are refused with an error naming the
// variable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/orlan_types.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/settings.hpp"

namespace orlan::patches::imageregistry {

inline constexpr std::string_view kAdditionalRegistriesScriptPath = "/tmp/insert_registry_ca_certs.sh";
inline constexpr std::string_view kRunAdditionalRegistriesScript = "bash /tmp/insert_registry_ca_certs.sh";
inline constexpr std::string_view kRestartContainerd = "systemctl restart containerd";

// ---- Additional registries ----

struct RepositoryTLSTable;

// The script that writes one TLS section per registry (keyed by the registry's
// host[:port]) into containerd's configuration, and the CA file it names.
// `repository`: the TLS table the registry CA commands write for the image
// repository's registry, if any. containerd refuses a table declared twice, so
// a registry on that address is left to those commands when its settings are
// the same. Errors: a host that is not a plain registry, a registry that
// neither skips TLS verification nor gives a CA, a CA that is empty or not
// standard Base64, two registries (or a registry and the repository) on one
// host[:port] with different TLS settings.
Result<std::string> prepareFileContent(const api::v1alpha1::AdditionalImageRegistries& registries,
                                       const RepositoryTLSTable* repository = nullptr);

Status PatchAdditionalRegistriesCACertsForKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchAdditionalRegistriesCACertsForKCPPreKubeadmCommand(const Context& ctx,
                                                               api::KubeadmControlPlaneTemplate& tpl,
                                                               const VariableMap& vars,
                                                               const runtime::HolderReference& holder);
Status PatchAdditionalRegistriesCACertsForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                            const VariableMap& vars,
                                                            const runtime::HolderReference& holder);
Status PatchAdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand(const Context& ctx,
                                                                         api::KubeadmConfigTemplate& tpl,
                                                                         const VariableMap& vars,
                                                                         const runtime::HolderReference& holder);

// ---- Customised image repository and pause re-tag ----

// The POSIX shell command that gives each pause image held under the default
// registry host an extra tag under the legacy host; it always succeeds.
std::string PauseRetagCommand(const Settings& settings);

// `commands` plus the re-tag command when the nodes' Kubernetes version
// (builtin.machineDeployment.version for workers, else
// builtin.controlPlane.version) is 1.36.0 or later. A missing or unparsable
// version only skips the re-tag.
std::vector<std::string> appendPauseRetagIfNeeded(const Context& ctx, std::vector<std::string> commands,
                                                  const VariableMap& vars, bool for_worker);

// The sed command pointing the pause image at imageRepository.host (or the
// release data's repository), then the re-tag when it applies.
Status PatchCustomizedImageRepoKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchCustomizedImageRepoKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                     const VariableMap& vars, const runtime::HolderReference& holder);

// ---- Image repository CA ----

struct TLSConfig {
  std::string imageRepoURL;  // the image repository, full text
  bool verifyTLS = true;     // containerd verifies the repository's certificate
  bool needPatch = true;     // the registry CA commands are wanted
  std::optional<std::vector<api::v1alpha1::AdditionalTrustedCA>> trust;  // set when non-empty
  bool fromVariable = false;  // the repository comes from imageRepository.host, not from DOVAN_DATA
};

// The containerd TLS table of the image repository's registry, as the registry
// CA commands write it.
struct RepositoryTLSTable {
  std::string address;     // host[:port]
  std::string repository;  // the repository text
  std::string source;      // where the repository comes from, for messages
  bool skipVerify = false;
  std::string caData;  // the content of the CA file (Base64) when verified
};

// The table when the registry CA commands write one (std::nullopt when they
// do not). Errors of GetImageRepositoryAndTLSConfig, unchanged.
Result<std::optional<RepositoryTLSTable>> GetRepositoryTLSTable(const VariableMap& vars, bool for_worker);

// Whether additional registry `index` may share the repository's table: a
// different address, or the same TLS settings (and CA text). Error: "...give
// the registry <address> different TLS settings".
Status CheckSharedTable(const api::v1alpha1::AdditionalImageRegistries& registries, size_t index,
                        const RepositoryTLSTable& repository);

// The trusted CA whose data becomes the repository's CA file: the first named
// "proxy" or "imageRepository"; nullptr when there is none.
const api::v1alpha1::AdditionalTrustedCA* RegistryCA(const std::vector<api::v1alpha1::AdditionalTrustedCA>& cas);

// The repository (imageRepository.host, else the release data's) and its TLS
// settings. needPatch is false exactly when certificates are verified and no
// trusted CA is configured. A host given without tlsCertificateValidation is
// verified. Errors: accessor errors, a repository that is not a plain
// registry, and no repository at all.
Result<TLSConfig> GetImageRepositoryAndTLSConfig(const VariableMap& vars, bool for_worker);

// The TLS section of the repository's registry address, then its CA file line
// (verifyTLS) or the line that turns verification off.
std::vector<std::string> registryCACertCommands(std::string_view repository, bool verify_tls);

// The CA file of the repository's registry address, holding the first trusted
// CA named "proxy" or "imageRepository" (empty content when there is none).
api::File registryCACertFile(std::string_view repository,
                             const std::vector<api::v1alpha1::AdditionalTrustedCA>& trusted_cas);

Status PatchRegistryCACertKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                      const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchRegistryCACertKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchRegistryCACertKCPFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference& holder);
Status PatchRegistryCACertKubeadmConfigFiles(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference& holder);

// ---- containerd restart ----

// True when proxy, trusted CAs, an image repository host or additional
// registries are configured (read in that order, stopping at the first).
Result<bool> needToRestartContainerdService(const VariableMap& vars);

Status PatchRestartContainerdServiceKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchRestartContainerdServiceKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                          const VariableMap& vars,
                                                          const runtime::HolderReference& holder);

}  // namespace orlan::patches::imageregistry
