// The image repository on Linux nodes: where containerd takes the pause image
// from, when pause images are re-tagged (the command is in pause_retag.cpp), the TLS
// section and CA file of the repository's registry, and the containerd restart.
#include <fmt/format.h>

#include "helpers/node_values.hpp"
#include "patches/imageregistry/imageregistry.hpp"
#include "patches/imageregistry/internal.hpp"
#include "util/log_format.hpp"
#include "util/semver.hpp"
#include "util/shell.hpp"

namespace orlan::patches::imageregistry {
namespace {

namespace v1 = api::v1alpha1;

// Pause images are re-tagged for nodes from this Kubernetes version on.
const semver::Version kPauseRetagMinVersion{1, 36, 0, {}, {}};

// The repository after the check that it is a plain registry reference.
Result<std::string> CheckedRepository(std::string repository, bool from_variable) {
  // The text later lands inside single-quoted sed and echo commands that run on the node, so each
  // path that builds such a command passes it through this check first. The flag changes nothing
  // but the source named in the error.
  ORLAN_RETURN_IF_ERROR(shell::ValidateRegistryHost(
      repository, from_variable ? "imageRepository.host" : "DOVAN_DATA kubernetesSpec.imageRepository"));
  return repository;
}

// Log texts that differ between control plane and workers, so that one template function can serve
// both kinds. The views point at string literals, which live as long as the program.
struct RepoTexts {
  std::string_view repo_from_variable;
  std::string_view repo_from_release_data;
  std::string_view commands_updated;
  std::string_view skip_ca_commands;
  std::string_view restart;
};
constexpr RepoTexts kKCPRepoTexts{
    "[pauseRetag] set customized image repository (imageRepository var) to: ",
    "[pauseRetag] set customized image repository (DOVAN_DATA var) to: ",
    "[pauseRetag] KCP commands updated",
    "skip patching registry ca cert related preKubeadmCommands since imageRepository nor trust has been configured",
    "patch restart containerd command for KubeadmControlPlaneTemplate",
};
constexpr RepoTexts kWorkerRepoTexts{
    "[pauseRetag] worker: set customized image repository (imageRepository var) to: ",
    "[pauseRetag] worker: set customized image repository (DOVAN_DATA var) to: ",
    "[pauseRetag] worker commands updated",
    "skip patching registry ca cert related preKubeadmCommands since imageRepository is not presented or trust is "
    "not presented",
    "patch restart containerd command for KubeadmConfigTemplate",
};

// Takes the repository from the variable, else from the release data, and turns it into one sed
// command plus, for new enough nodes, the re-tag command.
template <class Template>
Status CustomizedImageRepo(const Context& ctx, Template& tpl, const VariableMap& vars, bool for_worker,
                           const RepoTexts& texts) {
  return OnLinuxNodes(vars, for_worker, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto host, helpers::GetImageRepositoryHost(vars));
    std::string repository;
    bool from_variable = false;
    if (host.has_value()) {
      repository = *host;
      from_variable = true;
      ctx.logger.Info(log::Formatted("{}{}", texts.repo_from_variable, repository));
    } else {
      ORLAN_ASSIGN_OR_RETURN(auto release, helpers::GetDOVANDataImageRepositoryHost(vars, for_worker));
      // Having no repository from either source is not an error here: the template stays as it is,
      // without the re-tag too, because that is appended further down.
      // GetImageRepositoryAndTLSConfig fails in the same situation.
      if (!release.has_value()) return Ok();
      repository = *release;
      ctx.logger.Info(log::Formatted("{}{}", texts.repo_from_release_data, repository));
    }
    ORLAN_ASSIGN_OR_RETURN(auto checked, CheckedRepository(std::move(repository), from_variable));

    // The whole list is read, extended and written back, so commands already in the template keep
    // their place ahead of the new ones.
    std::vector<std::string> commands = CurrentPreKubeadmCommands(tpl);
    // With the repository myreg:5000/k8s, a line holding "old/pause:3.9" ends up holding
    // "myreg:5000/k8s/pause:3.9": the match runs from the first quote to the last /pause, and the
    // tag after it is kept. The delimiter is | because a repository may contain slashes.
    commands.push_back(fmt::format(R"(sed -i 's|".*/pause|"{}/pause|' /etc/containerd/config.toml)", checked));
    // Taken after the sed command is added, so that growth beyond this size can come from nothing
    // but the re-tag; appendPauseRetagIfNeeded does not report otherwise whether it added one.
    const size_t before_retag = commands.size();
    commands = appendPauseRetagIfNeeded(ctx, std::move(commands), vars, for_worker);
    const bool retag_added = commands.size() > before_retag;
    const size_t total = commands.size();
    tpl.MutableSpec().SetPreKubeadmCommands(commands);
    ctx.logger.Info(texts.commands_updated, {{"retagAdded", retag_added}, {"totalCmds", total}});
    return Ok();
  });
}

// Appends the TLS section for the repository's registry. Every check comes before the append, so a
// conflict or a failed read of the configuration returns with the template unchanged.
template <class Template>
Status RegistryCACertCommands(const Context& ctx, Template& tpl, const VariableMap& vars, bool for_worker,
                              const RepoTexts& texts) {
  return OnLinuxNodes(vars, for_worker, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto config, GetImageRepositoryAndTLSConfig(vars, for_worker));
    if (!config.needPatch) {
      ctx.logger.Info(texts.skip_ca_commands);
      return Ok();
    }
    // The additional registries' script leaves this table to these commands,
    // or refuses settings that differ from them.
    ORLAN_ASSIGN_OR_RETURN(auto table, GetRepositoryTLSTable(vars, for_worker));
    auto registries = helpers::GetAdditionalImageRegistries(vars);
    if (registries && registries->has_value() && table) {
      for (size_t i = 0; i < (*registries)->size(); ++i) {
        // containerd refuses a table declared twice, so each additional registry is compared with
        // the repository's table, and the first conflict ends the patch with its error.
        ORLAN_RETURN_IF_ERROR(CheckSharedTable(**registries, i, *table));
      }
    }
    ctx.logger.Info(log::Formatted("Setting registry ca cert related preKubeadmCommands '{}'", config.imageRepoURL));
    tpl.MutableSpec().AppendPreKubeadmCommands(registryCACertCommands(config.imageRepoURL, config.verifyTLS));
    return Ok();
  });
}

// Adds the file that the ca_file line of registryCACertCommands names. It depends on trust alone:
// with verification off and no trusted CA, the commands patch still writes its section, but that
// section names no file and none is added.
template <class Template>
Status RegistryCACertFiles(const Context& ctx, Template& tpl, const VariableMap& vars, bool for_worker) {
  return OnLinuxNodes(vars, for_worker, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto config, GetImageRepositoryAndTLSConfig(vars, for_worker));
    if (!config.trust) {
      ctx.logger.Info(log::Formatted("skip adding CA file for {} since variable.trust is empty", config.imageRepoURL));
      return Ok();
    }
    // Written as a file with encoding base64, which cloud-init decodes.
    if (const v1::AdditionalTrustedCA* ca = RegistryCA(*config.trust)) {
      // Bad data fails the patch here instead of reaching the node. RegistryCA returns a pointer
      // into the trust vector, so subtracting the vector's start gives the index: the third entry
      // is reported as additionalTrustedCAs[2].data.
      if (auto problem = helpers::Base64Problem(ca->data)) {
        return Fail(helpers::InvalidVariable(
            "trust", fmt::format("additionalTrustedCAs[{}].data", ca - config.trust->data()), *problem));
      }
    }
    ctx.logger.Info(log::Formatted("Setting registry ca cert related files for '{}'", config.imageRepoURL));
    tpl.MutableSpec().AppendFiles({registryCACertFile(config.imageRepoURL, *config.trust)});
    return Ok();
  });
}

// The restart goes to the end of the list as it stands when this patch runs. Commands edit
// config.toml in list order, so patches that append such edits have to be applied before this one
// for the restart to pick them up.
template <class Template>
Status RestartContainerd(const Context& ctx, Template& tpl, const VariableMap& vars, bool for_worker,
                         const RepoTexts& texts) {
  return OnLinuxNodes(vars, for_worker, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto restart, needToRestartContainerdService(vars));
    if (!restart) return Ok();
    ctx.logger.Info(texts.restart);
    tpl.MutableSpec().AppendPreKubeadmCommands({std::string(kRestartContainerd)});
    return Ok();
  });
}

}  // namespace

// Takes the list by value and hands it back on every path, with at most one command added.
// Problems with the version are logged and never fail the caller's patch.
std::vector<std::string> appendPauseRetagIfNeeded(const Context& ctx, std::vector<std::string> commands,
                                                  const VariableMap& vars, bool for_worker) {
  const std::string_view key = for_worker ? "builtin.machineDeployment.version" : "builtin.controlPlane.version";
  auto version = helpers::GetStringVariable(vars, key);
  // A failed read, an absent variable and an empty text are all treated alike.
  if (!version || !version->has_value() || (*version)->empty()) {
    ctx.logger.Info("[pauseRetag] version variable not found \u2014 skipping retag", {{"versionKey", key}});
    return commands;
  }
  const std::string_view text = **version;
  auto parsed = semver::ParseTolerant(text);
  if (!parsed) {
    ctx.logger.Error(parsed.error(), "[pauseRetag] failed to parse version \u2014 skipping retag",
                     {{"versionStr", text}});
    return commands;
  }
  // For example, 1.35.9 gives false and leaves the list alone, while 1.36.0 and 1.37.1 give true.
  const bool gte136 = *parsed >= kPauseRetagMinVersion;
  ctx.logger.Info("[pauseRetag] version check", {{"version", text}, {"gte136", gte136}});
  if (gte136) commands.push_back(PauseRetagCommand(ctx.settings));
  return commands;
}

// The commands, the CA file and the shared table check all derive from this one result, so they
// agree on the repository, on verification and on the trusted CAs.
Result<TLSConfig> GetImageRepositoryAndTLSConfig(const VariableMap& vars, bool for_worker) {
  TLSConfig config;
  ORLAN_ASSIGN_OR_RETURN(auto repository, helpers::GetImageRepository(vars));
  bool from_variable = false;
  if (repository.hostSet) {
    // tlsCertificateValidation defaults to true; a host given without it is verified.
    config.imageRepoURL = *repository.host;
    config.verifyTLS = repository.tlsCertificateValidation.value_or(true);
    from_variable = true;
  } else {
    // A repository from the release data keeps verifyTLS at its default of true, since the
    // validation setting is read only together with a host.
    ORLAN_ASSIGN_OR_RETURN(auto release, helpers::GetDOVANDataImageRepositoryHost(vars, for_worker));
    if (!release.has_value()) {
      return Fail(
          "DOVAN_DATA's hasn't been added to variables yet. It might because of ORLAN erroring out so the patch could "
          "be retried");
    }
    config.imageRepoURL = *release;
  }
  // The URL is moved out for the check and put back on the next line; in between,
  // config.imageRepoURL must not be read.
  ORLAN_ASSIGN_OR_RETURN(auto checked, CheckedRepository(std::move(config.imageRepoURL), from_variable));
  config.imageRepoURL = std::move(checked);
  config.fromVariable = from_variable;

  ORLAN_ASSIGN_OR_RETURN(auto&& trust, helpers::GetTrust(vars));
  if (trust.nonEmpty) {
    config.trust = std::move(trust.additionalTrustedCAs);
  } else if (config.verifyTLS) {
    // Verification without a CA of its own is what containerd does by default, so there is nothing
    // to write. The other combinations keep needPatch true: trusted CAs need a ca_file line, and
    // verification turned off needs its skip line.
    config.needPatch = false;
  }
  return config;
}

// Each command appends one line to config.toml. In TOML a key belongs to the last header above it,
// so the header command must come first and nothing that writes to the file may come between the
// two. For myreg:5000/k8s the header is keyed by myreg:5000, without the path, and quoted because
// of its dots and colon.
std::vector<std::string> registryCACertCommands(std::string_view repository, bool verify_tls) {
  const std::string address = helpers::GetRegistryAddressFromHost(repository);
  std::vector<std::string> commands = {
      fmt::format(R"(echo '[plugins."io.containerd.grpc.v1.cri".registry.configs."{}".tls]' >> )"
                  "/etc/containerd/config.toml",
                  address)};
  if (verify_tls) {
    commands.push_back(
        fmt::format(R"(echo '  ca_file = "/etc/containerd/{}.crt"' >> /etc/containerd/config.toml)", address));
  } else {
    commands.emplace_back("echo 'insecure_skip_verify = true' >> /etc/containerd/config.toml");
  }
  return commands;
}

api::File registryCACertFile(std::string_view repository, const std::vector<v1::AdditionalTrustedCA>& trusted_cas) {
  api::File file;
  // Must stay the same path as the ca_file value in registryCACertCommands; both are built from
  // the registry address, so a change to one needs the same change in the other. The content is
  // passed on still encoded.
  file.path = fmt::format("/etc/containerd/{}.crt", helpers::GetRegistryAddressFromHost(repository));
  file.permissions = "0444";
  file.encoding = "base64";
  if (const v1::AdditionalTrustedCA* ca = RegistryCA(trusted_cas)) file.content = ca->data;
  return file;
}

// List order decides, not the name: if "imageRepository" stands before "proxy", it wins. The
// pointer refers to an element of the caller's vector and is valid only while that vector lives
// unchanged.
const v1::AdditionalTrustedCA* RegistryCA(const std::vector<v1::AdditionalTrustedCA>& cas) {
  for (const auto& ca : cas) {
    if (ca.name == "proxy" || ca.name == "imageRepository") return &ca;
  }
  return nullptr;
}

Result<std::optional<RepositoryTLSTable>> GetRepositoryTLSTable(const VariableMap& vars, bool for_worker) {
  ORLAN_ASSIGN_OR_RETURN(auto config, GetImageRepositoryAndTLSConfig(vars, for_worker));
  if (!config.needPatch) return std::nullopt;
  RepositoryTLSTable table;
  table.address = helpers::GetRegistryAddressFromHost(config.imageRepoURL);
  table.repository = config.imageRepoURL;
  table.source = config.fromVariable ? "imageRepository.host" : "DOVAN_DATA kubernetesSpec.imageRepository";
  table.skipVerify = !config.verifyTLS;
  // The CA text is filled in only when registryCACertCommands would write a ca_file line; with
  // verification off it stays empty even if trusted CAs exist.
  if (config.verifyTLS && config.trust) {
    if (const v1::AdditionalTrustedCA* ca = RegistryCA(*config.trust)) table.caData = ca->data;
  }
  return std::optional<RepositoryTLSTable>(std::move(table));
}

// Once one setting is found, the later variables are not read, so an error in them does not
// surface here. An error in a variable read before that point is returned with its name.
Result<bool> needToRestartContainerdService(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto proxy, helpers::GetVariable(vars, "proxy"), "could not load proxy variable");
  if (proxy.has_value()) return true;

  ORLAN_ASSIGN_OR_RETURN(auto trust, helpers::GetTrust(vars), "could not load trust variable");
  if (trust.nonEmpty) return true;

  ORLAN_ASSIGN_OR_RETURN(auto repository, helpers::GetImageRepository(vars), "could not load imageRepository variable");
  if (repository.hostSet) return true;

  auto registries = helpers::GetVariable(vars, "additionalImageRegistries");
  if (!registries) {
    return FailWrap("could not load additionalImageRegistries variable", std::move(registries.error()));
  }
  // Presence is enough; the list's contents are not looked at.
  return registries->has_value();
}

// The flag and the texts must match the template kind in all these entry points: false with the
// control plane texts, true with the worker ones. The flag also selects the Linux worker gate, the
// release data and the version variable.
Status PatchCustomizedImageRepoKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference&) {
  return CustomizedImageRepo(ctx, tpl, vars, false, kKCPRepoTexts);
}

Status PatchCustomizedImageRepoKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                     const VariableMap& vars, const runtime::HolderReference&) {
  return CustomizedImageRepo(ctx, tpl, vars, true, kWorkerRepoTexts);
}

Status PatchRegistryCACertKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                      const VariableMap& vars, const runtime::HolderReference&) {
  return RegistryCACertCommands(ctx, tpl, vars, false, kKCPRepoTexts);
}

Status PatchRegistryCACertKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                const VariableMap& vars, const runtime::HolderReference&) {
  return RegistryCACertCommands(ctx, tpl, vars, true, kWorkerRepoTexts);
}

// Works together with PatchRegistryCACertKCPCommands: that patch writes the ca_file line, this one
// supplies the file it points to.
Status PatchRegistryCACertKCPFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference&) {
  return RegistryCACertFiles(ctx, tpl, vars, false);
}

Status PatchRegistryCACertKubeadmConfigFiles(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference&) {
  return RegistryCACertFiles(ctx, tpl, vars, true);
}

Status PatchRestartContainerdServiceKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                const VariableMap& vars, const runtime::HolderReference&) {
  return RestartContainerd(ctx, tpl, vars, false, kKCPRepoTexts);
}

Status PatchRestartContainerdServiceKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                          const VariableMap& vars, const runtime::HolderReference&) {
  return RestartContainerd(ctx, tpl, vars, true, kWorkerRepoTexts);
}

}  // namespace orlan::patches::imageregistry
