// Additional image registries: a script, written to the node and run before
// kubeadm, that adds each registry's TLS settings to containerd's configuration.
#include <fmt/format.h>

#include <map>

#include "helpers/node_values.hpp"
#include "patches/imageregistry/imageregistry.hpp"
#include "patches/imageregistry/internal.hpp"
#include "util/gofmt.hpp"
#include "util/log_format.hpp"
#include "util/shell.hpp"

namespace orlan::patches::imageregistry {
namespace {

namespace v1 = api::v1alpha1;

// The value as one single-quoted shell word: 'value' for ordinary texts, the
// quoted form of ShellQuote for anything else.
std::string SingleQuotedWord(std::string_view value) {
  std::string quoted = shell::ShellQuote(value);
  // Quotes are added by hand only when ShellQuote returned the text unchanged. A changed text
  // already carries its quoting, and a second pair would break it.
  return quoted == value ? fmt::format("'{}'", value) : quoted;
}

// Builds the shell line that opens a registry's TLS table in config.toml; the settings echoed next
// belong to that table, so they must follow directly. The address is a quoted TOML key because it
// can hold dots and a colon. It is inserted without escaping, so it must come from a host that
// passed ValidateRegistryHost.
std::string TLSSectionLine(std::string_view address) {
  return fmt::format(R"(echo '[plugins."io.containerd.grpc.v1.cri".registry.configs."{}".tls]' >> )"
                     "/etc/containerd/config.toml",
                     address);
}

// The same certificate (the same bytes once decoded), or none on either side.
bool SameCA(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return helpers::SameBase64Content(*a, *b);
}

bool SameTLSSettings(const v1::AdditionalImageRegistry& a, const v1::AdditionalImageRegistry& b) {
  const bool skip_a = a.skipTlsVerify.value_or(false);
  const bool skip_b = b.skipTlsVerify.value_or(false);
  // With verification skipped on both sides the certificates play no part, so two such entries
  // match even if their caCert differs. One skipping and one verifying entry never match.
  return skip_a == skip_b && (skip_a || SameCA(a.caCert, b.caCert));
}

// The log openings in which the control-plane and worker variants of the shared templates below
// differ.
struct Texts {
  std::string_view file_log;     // followed by a line feed and the script
  std::string_view command_log;  // followed by the command list before the change
};
constexpr Texts kKCPTexts{"[KCP]Setting additionalImageRegistries file:",
                          "[KCP]Setting additionalImageRegistries preKubeadmCommands: "};
constexpr Texts kWorkerTexts{"[KubeadmConfig]Setting additionalImageRegistries File:",
                             "[KubeadmConfig]Setting additionalImageRegistries preKubeadmCommands: "};

Result<std::optional<v1::AdditionalImageRegistries>> Registries(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(const auto& registries, helpers::GetAdditionalImageRegistries(vars),
                         "could not get variable additionalImageRegistries");
  return registries;
}

// Serves both template types; OnLinuxNodes decides whether the body runs. The script is built
// completely before the template is touched, so one bad registry entry means that no file is
// added.
template <class Template>
Status AddScriptFile(const Context& ctx, Template& tpl, const VariableMap& vars, bool for_worker, const Texts& texts) {
  return OnLinuxNodes(vars, for_worker, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto registries, Registries(vars));
    // Present also as an empty list: the script then only sets itself up.
    if (!registries.has_value()) return Ok();

    // Errors of the image repository's settings are reported by the registry
    // CA patches; here they only mean that no table is shared.
    auto table = GetRepositoryTLSTable(vars, for_worker);
    // Null when the lookup failed or found no table. Otherwise it points at what table holds, so
    // table must stay alive until prepareFileContent has returned.
    const RepositoryTLSTable* repository = table && *table ? &**table : nullptr;
    ORLAN_ASSIGN_OR_RETURN(auto script, prepareFileContent(*registries, repository));
    ctx.logger.Info(log::Formatted("{}\n{}", texts.file_log, script));
    api::File file;
    file.path = kAdditionalRegistriesScriptPath;
    file.permissions = "0755";
    file.content = std::move(script);
    tpl.MutableSpec().AppendFiles({file});
    return Ok();
  });
}

// Makes the same node and presence tests as AddScriptFile, so the command is not added where no
// script is asked for. Keep the two in step: an empty registry list counts as present in both.
template <class Template>
Status AddScriptCommand(const Context& ctx, Template& tpl, const VariableMap& vars, bool for_worker,
                        const Texts& texts) {
  return OnLinuxNodes(vars, for_worker, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto registries, Registries(vars));
    if (!registries.has_value()) return Ok();

    ctx.logger.Info(log::Formatted("{}{}", texts.command_log, gofmt::List(CurrentPreKubeadmCommands(tpl))));
    tpl.MutableSpec().AppendPreKubeadmCommands({std::string(kRunAdditionalRegistriesScript)});
    return Ok();
  });
}

}  // namespace

// Compares one list entry with the image repository's own TLS table. An entry for another address
// passes; one for the same address must agree with the table, since an address can have just one.
// The index must be within the list: it is not checked here, and it also names the entry in the
// error.
Status CheckSharedTable(const v1::AdditionalImageRegistries& registries, size_t index,
                        const RepositoryTLSTable& repository) {
  const v1::AdditionalImageRegistry& registry = registries[index];
  if (helpers::GetRegistryAddressFromHost(registry.host) != repository.address) return Ok();
  const bool skip_verify = registry.skipTlsVerify.value_or(false);
  if (skip_verify == repository.skipVerify && (skip_verify || SameCA(registry.caCert, repository.caData))) return Ok();
  return Fail(fmt::format("additionalImageRegistries[{}] ({}) and {} ({}) give the registry {} different TLS settings",
                          index, gofmt::Quote(registry.host), repository.source, gofmt::Quote(repository.repository),
                          gofmt::Quote(repository.address)));
}

// Each entry is validated, then checked against the repository's table and earlier entries, and
// only then adds its lines. The first problem ends the whole build with an error, so no partial
// script is returned. An empty list gives just the two opening lines.
Result<std::string> prepareFileContent(const v1::AdditionalImageRegistries& registries,
                                       const RepositoryTLSTable* repository) {
  std::string script = "#!/bin/bash\nset -e";
  // The line feed goes before the text, so the script ends without one.
  auto line = [&script](const std::string& text) { script.append("\n").append(text); };

  // containerd keys registry settings by host[:port]: one section per address.
  std::map<std::string, size_t> written;
  for (size_t i = 0; i < registries.size(); ++i) {
    const v1::AdditionalImageRegistry& registry = registries[i];
    // Comes first because the host ends up in file paths and inside quoted shell and TOML text
    // below.
    if (auto valid = shell::ValidateRegistryHost(registry.host, fmt::format("additionalImageRegistries[{}].host", i));
        !valid) {
      return Fail(std::move(valid.error()));
    }
    const bool skip_verify = registry.skipTlsVerify.value_or(false);
    // Also guards the dereferences of caCert below, which happen only when verification is on.
    if (!skip_verify && !registry.caCert) {
      return Fail(fmt::format("additionalImageRegistries[{}] ({}) has no caCert and does not set skipTlsVerify", i,
                              gofmt::Quote(registry.host)));
    }
    if (!skip_verify) {
      // Decoded with base64 -d by the script, which stops under set -e.
      if (auto problem = helpers::Base64Problem(*registry.caCert)) {
        return Fail(helpers::InvalidVariable("additionalImageRegistries",
                                             fmt::format("additionalImageRegistries[{}].caCert", i), *problem));
      }
    }
    const std::string address = helpers::GetRegistryAddressFromHost(registry.host);
    // The repository's table already covers this address, and TOML does not allow a table to be
    // defined twice. An agreeing entry is left out, a differing one is an error.
    if (repository != nullptr && repository->address == address) {
      ORLAN_RETURN_IF_ERROR(CheckSharedTable(registries, i, *repository));
      continue;
    }
    // emplace keeps the first index for an address. If entries 0 and 2 share one address, entry 2
    // finds index 0: with equal settings it adds nothing, with different ones the error names both
    // entries.
    if (auto [it, inserted] = written.emplace(address, i); !inserted) {
      if (SameTLSSettings(registries[it->second], registry)) continue;
      return Fail(
          fmt::format("additionalImageRegistries[{}] ({}) and additionalImageRegistries[{}] ({}) give the "
                      "registry {} different TLS settings",
                      it->second, gofmt::Quote(registries[it->second].host), i, gofmt::Quote(registry.host),
                      gofmt::Quote(address)));
    }

    if (skip_verify) {
      line(TLSSectionLine(address));
      line(R"(echo "  insecure_skip_verify = true" >> /etc/containerd/config.toml)");
    } else {
      // The file is overwritten with > while config.toml is appended to. A pipeline's status is
      // that of its last command, so a failing base64 stops the script under set -e before
      // config.toml names the certificate.
      line(fmt::format("echo {} | base64 -d > {}", SingleQuotedWord(*registry.caCert),
                       shell::ShellQuote(fmt::format("/etc/containerd/{}.crt", address))));
      line(TLSSectionLine(address));
      // The path must match the file written above; for "host:5000" both are
      // /etc/containerd/host:5000.crt. It needs no ShellQuote here, as it stands inside echo's
      // single quotes.
      line(fmt::format(R"(echo '  ca_file = "/etc/containerd/{}.crt"' >> /etc/containerd/config.toml)", address));
    }
  }
  return script;
}

// Only adds the script to the control-plane template; the command patch that follows makes the
// node run it, so the two belong together.
Status PatchAdditionalRegistriesCACertsForKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference&) {
  return AddScriptFile(ctx, tpl, vars, false, kKCPTexts);
}

Status PatchAdditionalRegistriesCACertsForKCPPreKubeadmCommand(const Context& ctx,
                                                               api::KubeadmControlPlaneTemplate& tpl,
                                                               const VariableMap& vars,
                                                               const runtime::HolderReference&) {
  return AddScriptCommand(ctx, tpl, vars, false, kKCPTexts);
}

// The worker counterpart of the pair above: the same script builder, with for_worker true for both
// the node test and the repository table lookup.
Status PatchAdditionalRegistriesCACertsForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                            const VariableMap& vars, const runtime::HolderReference&) {
  return AddScriptFile(ctx, tpl, vars, true, kWorkerTexts);
}

Status PatchAdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand(const Context& ctx,
                                                                         api::KubeadmConfigTemplate& tpl,
                                                                         const VariableMap& vars,
                                                                         const runtime::HolderReference&) {
  return AddScriptCommand(ctx, tpl, vars, true, kWorkerTexts);
}

}  // namespace orlan::patches::imageregistry
