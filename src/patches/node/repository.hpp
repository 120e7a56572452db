// The YELT package repository of Linux nodes: the CA certificate of a private
// repository and the removal of the default repository definitions.
#pragma once

#include <optional>
#include <string_view>

#include "api/orlan_types.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::node {

// The cluster variable records.
namespace v1alpha1 = api::v1alpha1;

inline constexpr std::string_view kCustomYELTRepositoryCAPath = "/etc/ssl/certs/private-yelt-repository-ca.pem";
inline constexpr std::string_view kRemoveYELTRepositoriesCommand = "rm -rf /etc/yum.repos.d/*";
inline constexpr std::string_view kRehashCACertificatesCommand =
    "! which rehash_ca_certificates.sh 2>/dev/null || rehash_ca_certificates.sh";

// The customYELTRepository variable; std::nullopt (logged) when absent.
// Errors: "could not get variable customYELTRepository: <cause>", "failed to
// unmarshal customYELTRepository variable: <cause>".
Result<std::optional<v1alpha1::CustomYELTRepository>> GetCustomYELTRepositoryVar(const Context& ctx,
                                                                                 const VariableMap& vars);
// The removeDefaultYELTRepositoryFolder variable; std::nullopt (logged) when
// absent or null. Errors: "could not get variable
// removeDefaultYELTRepositoryFolder: <cause>", "failed to unmarshal
// removeDefaultYELTRepositoryFolder variable: <cause>".
Result<std::optional<bool>> GetRemoveDefaultYELTRepositoryFolderVar(const Context& ctx, const VariableMap& vars);

// Control plane: with a non-empty certificate, appends the certificate hash
// rebuild and the removal of the default repository folder.
Status PatchAddCustomYELTRepositoryForKCPPreKubeadmCommand(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                           const VariableMap& vars,
                                                           const runtime::HolderReference& holder);
// Control plane: with a non-empty certificate, appends the certificate file.
Status PatchAddCustomYELTRepositoryForKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                              const VariableMap& vars, const runtime::HolderReference& holder);
// Control plane: when removeDefaultYELTRepositoryFolder is true, appends the
// removal of the default repository folder.
Status PatchRemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand(const Context& ctx,
                                                                     api::KubeadmControlPlaneTemplate& tpl,
                                                                     const VariableMap& vars,
                                                                     const runtime::HolderReference& holder);

// The same three for Linux worker templates; other classes are left alone.
Status PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand(const Context& ctx,
                                                                     api::KubeadmConfigTemplate& tpl,
                                                                     const VariableMap& vars,
                                                                     const runtime::HolderReference& holder);
Status PatchAddCustomYELTRepositoryForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                        const VariableMap& vars,
                                                        const runtime::HolderReference& holder);
Status PatchRemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand(const Context& ctx,
                                                                               api::KubeadmConfigTemplate& tpl,
                                                                               const VariableMap& vars,
                                                                               const runtime::HolderReference& holder);

}  // namespace orlan::patches::node
