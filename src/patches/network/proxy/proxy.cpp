/*
 * Carries the cluster's proxy settings and the trusted CAs named kProxyCAName into the kubeadm
 * templates of control-plane and Linux worker nodes, as files and as pre-kubeadm commands. Each
 * patch first prepares its input from the variables, then hands it to a body templated on the
 * template type, so both node kinds receive the same content. Proxy data passes through LoadProxy,
 * which checks the values before text is built from them. CA data takes a separate route through
 * the trust variable: one patch adds the certificate file, another the commands that install it
 * into the node's trust store, so the two belong together.
 */
#include "patches/network/proxy/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "util/log_format.hpp"
#include "util/shell.hpp"

namespace orlan::patches::network::proxy {
namespace {

// Loopback and in-cluster service names, which bypass the proxy even when the user gives no
// noProxy list. The IPv6 loopback is not here because PrepareNoProxyString adds it by IP family.
constexpr std::array<std::string_view, 4> kFixedNoProxy = {"localhost", "127.0.0.1", ".svc", ".svc.cluster.local"};

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool HasControlCharacter(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up (non-ASCII UTF-8) would be negative where char is
    // signed, and would pass for control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Proxy values go into systemd drop-ins, shell commands and /etc/environment,
// none of which can carry a line break safely: a line feed in a value would
// start a new directive or variable there. They also land unencoded in the
// user data, which cloud-init renders with jinja. With `system_wide` they are
// also written to /etc/environment, which pam_env reads without shell rules.
Status CheckProxyValues(const v1alpha1::Proxy& proxy, bool system_wide) {
  // The member name goes into the error text, so a bad list entry is reported by its position,
  // such as noProxy[2] for the third one. The first problem found ends the check.
  auto check = [system_wide](std::string_view member, std::string_view value) -> Status {
    if (HasControlCharacter(value)) {
      return Fail(fmt::format("invalid proxy variable: {} holds a control character", member));
    }
    if (auto problem = helpers::JinjaMarkupProblem(value)) {
      return Fail(helpers::InvalidVariable("proxy", member, *problem));
    }
    // The rules of /etc/environment apply only when the value will be written there; otherwise a
    // value that breaks them is still accepted.
    if (auto problem = system_wide ? helpers::EnvironmentFileProblem(value) : std::nullopt) {
      return Fail(helpers::InvalidVariable("proxy", member, *problem));
    }
    return Ok();
  };
  ORLAN_RETURN_IF_ERROR(check("httpProxy", proxy.httpProxy));
  ORLAN_RETURN_IF_ERROR(check("httpsProxy", proxy.httpsProxy));
  if (proxy.noProxy) {
    for (size_t i = 0; i < proxy.noProxy->size(); ++i) {
      ORLAN_RETURN_IF_ERROR(check(fmt::format("noProxy[{}]", i), (*proxy.noProxy)[i]));
    }
  }
  return Ok();
}

// A value as one shell word. The empty value stays empty: "export X=" already
// assigns the empty text.
std::string ShellWord(std::string_view value) { return value.empty() ? std::string() : shell::ShellQuote(value); }

// A value inside the double quotes of a systemd assignment: backslash and
// double quote are escaped, and % is doubled so that systemd does not read it
// as a specifier (percent-encoded proxy credentials).
std::string SystemdQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Each special character gets its prefix and is then copied itself: p%40"x becomes p%%40\"x,
    // which systemd reads back as p%40"x.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The command that appends "export NAME=value" to `file`. Plain values use
// echo inside double quotes; any other value is shell-quoted for the line and
// written with printf, which neither expands nor interprets it.
std::string AppendExportLine(std::string_view name, std::string_view value, std::string_view file) {
  std::string word = ShellWord(value);
  // An unchanged word means the value needs no quoting. The empty value also takes this branch,
  // because ShellWord leaves it empty, and gives echo "export HTTP_PROXY=" for that name.
  if (word == value) return fmt::format("echo \"export {}={}\" >> {}", name, value, file);
  // Two layers of quoting: the outer one is removed by the shell that runs printf, the inner one
  // (word) stays in the file for the shell that later reads it. Dropping the inner layer would let
  // that shell split or expand the value.
  return fmt::format("printf '%s\\n' {} >> {}", shell::ShellQuote(fmt::format("export {}={}", name, word)), file);
}

// The command that appends "export NAME=value" to /etc/environment. pam_env
// reads that file without shell rules (quotes would stay part of the value), so
// the value is written as it is; plain values keep the echo form.
std::string AppendEnvironmentLine(std::string_view name, std::string_view value) {
  constexpr std::string_view kFile = "/etc/environment";
  if (ShellWord(value) == value) return fmt::format("echo \"export {}={}\" >> {}", name, value, kFile);
  // Only the outer layer here, unlike AppendExportLine: the raw value goes into the line, and the
  // quotes around the whole line are gone once printf has run.
  return fmt::format("printf '%s\\n' {} >> {}", shell::ShellQuote(fmt::format("export {}={}", name, value)), kFile);
}

// The input of the proxy patches. With no proxy variable, or with system_wide_only and systemWide
// absent or false, the default record is returned before the checks, so invalid values do not fail
// a patch that has nothing to write.
Result<ProxyVariables> LoadProxy(const VariableMap& vars, bool system_wide_only) {
  ORLAN_ASSIGN_OR_RETURN(const auto& proxy, helpers::GetProxy(vars), "could not load proxy variable");
  ProxyVariables out;
  if (!proxy.has_value()) return out;
  if (system_wide_only && !proxy->systemWide.value_or(false)) return out;
  ORLAN_RETURN_IF_ERROR(CheckProxyValues(*proxy, proxy->systemWide.value_or(false)));
  // Loaded last, so that a cluster without a proxy does not depend on the builtin network
  // variable.
  ORLAN_ASSIGN_OR_RETURN(const auto& network, helpers::GetBuildInNetworkFromTemplateVariables(vars),
                         "could not load builtin.cluster.network variable");
  // These are addresses, not copies: the record must not outlive the values the helpers handed
  // back. Both pointers are set together with apply, which is what the Append functions test
  // before they dereference them.
  out.proxy = &*proxy;
  out.network = &network;
  out.apply = true;
  return out;
}

// "[{data name} ...]", the natural text form of the trusted CA list.
std::string FormatTrustedCAs(const std::vector<v1alpha1::AdditionalTrustedCA>& cas) {
  std::string out = "[";
  for (size_t i = 0; i < cas.size(); ++i) {
    if (i > 0) out += ' ';
    // The doubled braces print as literal ones. Entries (data A, name x) and (data B, name y) give
    // [{A x} {B y}]; an empty list gives [].
    out += fmt::format("{{{} {}}}", cas[i].data, cas[i].name);
  }
  out += ']';
  return out;
}

// An absent additionalTrustedCAs counts as an empty list. The whole list is logged, whatever the
// names; the choice by name comes later, in the Append functions.
Result<std::vector<v1alpha1::AdditionalTrustedCA>> LoadTrustForControlPlane(const Context& ctx,
                                                                            const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto trust, helpers::GetTrust(vars), "could not load trust variable");
  std::vector<v1alpha1::AdditionalTrustedCA> cas =
      trust.additionalTrustedCAs.value_or(std::vector<v1alpha1::AdditionalTrustedCA>{});
  ctx.logger.Info(log::Formatted("Processing trust {}", FormatTrustedCAs(cas)));
  return cas;
}

// The Linux worker condition is applied inside PreparePatchHTTPProxyCACertVariables, so it is not
// repeated here.
Result<std::vector<v1alpha1::AdditionalTrustedCA>> LoadTrustForWorker(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto cas, PreparePatchHTTPProxyCACertVariables(vars), "could not load trust variable");
  return cas;
}

Result<ProxyVariables> PrepareSystemWideProxyVariablesForWorker(const VariableMap& vars) {
  return common::ForLinuxWorker(vars, [&] { return PreparePatchSystemWideProxyVariables(vars); });
}

// The bodies shared by the control-plane and worker patches. Each takes what
// its patch prepared; the template's MutableSpec() is taken only when writing, so
// that a template left alone gains no empty sections.

template <class Template>
Status AppendProxyFiles(const Context& ctx, Template& tpl, const ProxyVariables& v) {
  // Must stay ahead of the dereferences below, as proxy and network are set only when apply is.
  if (!v.apply) return Ok();
  ctx.logger.Info("Setting proxy related file content\n");
  tpl.MutableSpec().AppendFiles(ProxyFiles(*v.proxy, *v.network));
  return Ok();
}

template <class Template>
Status AppendProxyCommands(const Context& ctx, Template& tpl, const ProxyVariables& v) {
  if (!v.apply) return Ok();
  ctx.logger.Info("Setting proxy related preKubeadmCommands");
  tpl.MutableSpec().AppendPreKubeadmCommands(ProxyCommands(*v.proxy, *v.network));
  return Ok();
}

// Here apply also depends on systemWide, through LoadProxy. The log text is a parameter because
// the control-plane and worker patches word it differently.
template <class Template>
Status AppendSystemWideProxyCommands(const Context& ctx, Template& tpl, const ProxyVariables& v,
                                     std::string_view message) {
  if (!v.apply) return Ok();
  ctx.logger.Info(message);
  tpl.MutableSpec().AppendPreKubeadmCommands(SystemWideProxyCommands(*v.proxy, *v.network));
  return Ok();
}

// The index is found by pointer subtraction, so ca must be a reference to an element of cas and
// not a copy. For the third element the member reads additionalTrustedCAs[2].data.
Error TrustDataProblem(const std::vector<v1alpha1::AdditionalTrustedCA>& cas, const v1alpha1::AdditionalTrustedCA& ca,
                       std::string_view problem) {
  return helpers::InvalidVariable("trust", fmt::format("additionalTrustedCAs[{}].data", &ca - cas.data()), problem);
}

// One proxy CA file per trusted CA named "proxy", each logged.
template <class Template>
Status AppendProxyCACertFiles(const Context& ctx, Template& tpl,
                              const std::vector<v1alpha1::AdditionalTrustedCA>& cas) {
  for (const auto& ca : cas) {
    // Skipped before the base64 check, so bad data under another name does not fail this patch.
    if (ca.name != kProxyCAName) continue;
    // Written as a file with encoding base64, which cloud-init decodes.
    if (auto problem = helpers::Base64Problem(ca.data)) return Fail(TrustDataProblem(cas, ca, *problem));
    ctx.logger.Info(log::Formatted("patch proxy certificate:\n{}", ca.data));
    // The data is passed on still encoded. Mode 0444 makes the certificate readable to every user
    // of the node.
    tpl.MutableSpec().AppendFiles(
        {{.path = std::string(kProxyCACertPath), .permissions = "0444", .encoding = "base64", .content = ca.data}});
  }
  return Ok();
}

// The trust-store commands once per trusted CA named "proxy", each logged.
template <class Template>
Status AppendProxyCACertCommands(const Context& ctx, Template& tpl,
                                 const std::vector<v1alpha1::AdditionalTrustedCA>& cas) {
  for (const auto& ca : cas) {
    if (ca.name != kProxyCAName) continue;
    ctx.logger.Info("patch proxy certificate related preKubeadmCommands");
    tpl.MutableSpec().AppendPreKubeadmCommands(ProxyCACertCommands());
  }
  return Ok();
}

}  // namespace

// Passing false makes these proxy settings apply whether or not systemWide is set.
Result<ProxyVariables> PreparePatchHTTPProxyVariables(const VariableMap& vars) { return LoadProxy(vars, false); }

Result<ProxyVariables> PreparePatchHTTPProxyVariablesForWorker(const VariableMap& vars) {
  return common::ForLinuxWorker(vars, [&] { return PreparePatchHTTPProxyVariables(vars); });
}

// Passing true leaves the result unapplied unless systemWide is present and true.
Result<ProxyVariables> PreparePatchSystemWideProxyVariables(const VariableMap& vars) { return LoadProxy(vars, true); }

Result<std::vector<v1alpha1::AdditionalTrustedCA>> PreparePatchHTTPProxyCACertVariables(const VariableMap& vars) {
  return common::ForLinuxWorker(vars, [&]() -> Result<std::vector<v1alpha1::AdditionalTrustedCA>> {
    ORLAN_ASSIGN_OR_RETURN(auto trust, helpers::GetTrust(vars), "could not load trust variable");
    return trust.additionalTrustedCAs.value_or(std::vector<v1alpha1::AdditionalTrustedCA>{});
  });
}

std::string PrepareNoProxyString(const v1alpha1::Proxy& proxy,
                                 const std::optional<v1alpha1::ClusterNetworkBuiltins>& network) {
  std::vector<std::string> entries(kFixedNoProxy.begin(), kFixedNoProxy.end());
  if (proxy.noProxy) entries.insert(entries.end(), proxy.noProxy->begin(), proxy.noProxy->end());
  if (network) {
    Result<std::optional<v1alpha1::IPFamilyType>> family = helpers::GetIPFamilyFromBuiltinClusterNetwork(*network);
    // When the family cannot be determined, the result is the fixed and user entries in insertion
    // order, neither sorted nor freed of duplicates, and without the cluster's ranges.
    if (!family) return Join(entries, ",");
    // A family that is present but empty equals neither value, so the loopback entry is left out
    // and the ranges are still added.
    if (*family == v1alpha1::IPFamilyType::kIPv6 || *family == v1alpha1::IPFamilyType::kDualStack)
      entries.emplace_back("::1");
    entries.insert(entries.end(), network->pods.begin(), network->pods.end());
    entries.insert(entries.end(), network->services.begin(), network->services.end());
  }
  std::sort(entries.begin(), entries.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first. Sorting also
  // makes the text independent of the order in which entries were given.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return Join(entries, ",");
}

// One drop-in text that fits any service unit. An empty proxy address still gets its line and sets
// the variable to the empty text.
std::string PrepareProxyFileContent(const v1alpha1::Proxy& proxy,
                                    const std::optional<v1alpha1::ClusterNetworkBuiltins>& network) {
  return fmt::format(
      "[Service]\nEnvironment=\"HTTP_PROXY={}\"\nEnvironment=\"HTTPS_PROXY={}\"\nEnvironment=\"NO_PROXY={}\"",
      SystemdQuoted(proxy.httpProxy), SystemdQuoted(proxy.httpsProxy),
      SystemdQuoted(PrepareNoProxyString(proxy, network)));
}

// Both services get identical content, computed once. Mode 0640 with root:root keeps the file from
// other users, as a proxy address may hold credentials.
std::vector<api::File> ProxyFiles(const v1alpha1::Proxy& proxy,
                                  const std::optional<v1alpha1::ClusterNetworkBuiltins>& network) {
  std::string content = PrepareProxyFileContent(proxy, network);
  return {
      {.path = std::string(kContainerdDropInPath), .owner = "root:root", .permissions = "0640", .content = content},
      {.path = std::string(kKubeletDropInPath), .owner = "root:root", .permissions = "0640", .content = content},
  };
}

// The reload makes systemd reread its unit files, including drop-ins written earlier. The exports
// are stored in no file, so they reach only what the same shell runs after them.
std::vector<std::string> ProxyCommands(const v1alpha1::Proxy& proxy,
                                       const std::optional<v1alpha1::ClusterNetworkBuiltins>& network) {
  return {
      "systemctl daemon-reload",
      "export HTTP_PROXY=" + ShellWord(proxy.httpProxy),
      "export HTTPS_PROXY=" + ShellWord(proxy.httpsProxy),
      "export NO_PROXY=" + ShellWord(PrepareNoProxyString(proxy, network)),
  };
}

// Writes the same three variables to /etc/profile for login shells and to /etc/environment for
// pam_env. The lines are appended, so running the commands again adds them again.
std::vector<std::string> SystemWideProxyCommands(const v1alpha1::Proxy& proxy,
                                                 const std::optional<v1alpha1::ClusterNetworkBuiltins>& network) {
  std::string no_proxy = PrepareNoProxyString(proxy, network);
  std::vector<std::string> commands;
  commands.push_back(AppendExportLine("HTTP_PROXY", proxy.httpProxy, "/etc/profile"));
  commands.push_back(AppendExportLine("HTTPS_PROXY", proxy.httpsProxy, "/etc/profile"));
  commands.push_back(AppendExportLine("NO_PROXY", no_proxy, "/etc/profile"));
  commands.push_back(AppendEnvironmentLine("HTTP_PROXY", proxy.httpProxy));
  commands.push_back(AppendEnvironmentLine("HTTPS_PROXY", proxy.httpsProxy));
  commands.push_back(AppendEnvironmentLine("NO_PROXY", no_proxy));
  return commands;
}

const std::vector<std::string>& ProxyCACertCommands() {
  // The leading ! inverts the lookup: where a tool is missing the left side succeeds and the
  // command ends there with success; where it exists the right side runs. One list thus serves
  // different distributions. The rehash comes before the commands that move the certificate. The
  // new name ends in .crt because update-ca-certificates picks up only such files. The paths are
  // spelled out, so a change of kProxyCACertPath does not reach them.
  static const std::vector<std::string> commands = {
      "! which rehash_ca_certificates.sh 2>/dev/null || rehash_ca_certificates.sh",
      "! which update-ca-certificates 2>/dev/null || (mv /etc/ssl/certs/orlan-custom-ca.pem "
      "/usr/local/share/ca-certificates/orlan-custom-ca.crt && update-ca-certificates)",
      "! which update-ca-trust 2>/dev/null || (update-ca-trust force-enable && mv /etc/ssl/certs/orlan-custom-ca.pem "
      "/etc/pki/ca-trust/source/anchors/orlan-custom-ca.crt && update-ca-trust extract)",
  };
  return commands;
}

// ---- Control-plane template ----

Status PatchHTTPProxyKCPFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                              const runtime::HolderReference&) {
  // An error in the variables returns here, before the template is touched; the other patches keep
  // this order too.
  ORLAN_ASSIGN_OR_RETURN(const auto proxy, PreparePatchHTTPProxyVariables(vars));
  return AppendProxyFiles(ctx, tpl, proxy);
}

Status PatchHTTPProxyCACertKCPFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                    const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto cas, LoadTrustForControlPlane(ctx, vars));
  return AppendProxyCACertFiles(ctx, tpl, cas);
}

Status PatchHTTPProxyKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                 const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto proxy, PreparePatchHTTPProxyVariables(vars));
  return AppendProxyCommands(ctx, tpl, proxy);
}

Status PatchHTTPProxyCACertKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                       const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto cas, LoadTrustForControlPlane(ctx, vars));
  return AppendProxyCACertCommands(ctx, tpl, cas);
}

Status PatchSystemWideProxyKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                       const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto proxy, PreparePatchSystemWideProxyVariables(vars));
  return AppendSystemWideProxyCommands(ctx, tpl, proxy,
                                       "Setting system wide proxy related preKubeadmCommands");
}

// ---- Linux worker template ----

Status PatchHTTPProxyKubeadmConfigFiles(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference&) {
  // The worker variant puts the Linux condition in front of the same loading, so the body needs no
  // check of its own.
  ORLAN_ASSIGN_OR_RETURN(const auto proxy, PreparePatchHTTPProxyVariablesForWorker(vars));
  return AppendProxyFiles(ctx, tpl, proxy);
}

Status PatchHTTPProxyCACertKubeadmConfigFiles(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                              const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto cas, LoadTrustForWorker(vars));
  return AppendProxyCACertFiles(ctx, tpl, cas);
}

Status PatchHTTPProxyKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                           const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto proxy, PreparePatchHTTPProxyVariablesForWorker(vars));
  return AppendProxyCommands(ctx, tpl, proxy);
}

Status PatchHTTPProxyCACertKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto cas, LoadTrustForWorker(vars));
  return AppendProxyCACertCommands(ctx, tpl, cas);
}

Status PatchSystemWideProxyKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference&) {
  // Two conditions have to hold before anything is written: a Linux worker, and systemWide set to
  // true.
  ORLAN_ASSIGN_OR_RETURN(const auto proxy, PrepareSystemWideProxyVariablesForWorker(vars));
  return AppendSystemWideProxyCommands(ctx, tpl, proxy,
                                       "Setting proxy related preKubeadmCommands");
}

}  // namespace orlan::patches::network::proxy
