/*
 * Works out kubelet arguments from the template variables and writes them into node registrations.
 * For control planes, DecideControlPlaneKubeletArgs decodes, adds defaults and checks;
 * ComputeControlPlaneKubeletExtraArgs keeps that result with the variable map, so the init and
 * join patches share it; PatchControlPlaneKubeletExtraArgs then merges it key by key. The worker
 * patch does its steps in one function and replaces the map as a whole. Both paths drop
 * pod-infra-container-image according to the Kubernetes version of their own kind of node.
 */
#include "patches/kubelet/kubelet.hpp"

#include <fmt/format.h>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/controlplane/component_args.hpp"
#include "util/gofmt.hpp"
#include "util/semver.hpp"

namespace orlan::patches::kubelet {
namespace {

namespace v1 = api::v1alpha1;
using controlplane::SetDefault;

// Keys of kubeletExtraArgs are flag names without the leading dashes, so the lookup uses this
// form.
constexpr std::string_view kPodInfraContainerImage = "pod-infra-container-image";
// The kubelet dropped --pod-infra-container-image in this minor version.
constexpr std::string_view kPodInfraRemovedIn = "v1.35";
// Control plane and workers are looked up separately because their versions can differ during an
// upgrade: with the control plane at v1.35 and workers still at v1.34, the argument goes from the
// former and stays on the latter.
constexpr std::string_view kControlPlaneVersionPath = "builtin.controlPlane.version";
constexpr std::string_view kWorkerVersionPath = "builtin.machineDeployment.version";

// A constexpr view because the same text serves two reads in DecideControlPlaneKubeletArgs.
constexpr std::string_view kComputeVariableError =
    "could not ComputeControlPlaneKubeletExtraArgs because enable get variable tlsCipherSuites";

// kubeadm hands the arguments to kubelet on one line that systemd splits at
// blanks. The cipher suites come from their own variable; every other
// argument is named after `variable`.
Status CheckKubeletArguments(const api::StringMap& args, std::string_view variable, std::string_view cipher_suites) {
  // The first problem ends the check, so one error reports one argument even if several are bad.
  for (const auto& [name, value] : args) {
    // Both name and value must match before tlsCipherSuites is blamed. If the user's own map sets
    // tls-cipher-suites to "A B" while the variable holds "C", the error names the map's variable,
    // since the bad text came from there.
    const std::string_view source =
        name == "tls-cipher-suites" && value == cipher_suites ? "tlsCipherSuites" : variable;
    // Names are checked like values, because a blank inside a name would split the line just as
    // well. Doing it first also means that the message about a value only quotes a name that has
    // passed.
    if (auto problem = helpers::KubeletArgumentProblem(name)) {
      return Fail(helpers::InvalidVariable(source, "a kubelet argument name", *problem));
    }
    if (auto problem = helpers::KubeletArgumentProblem(value)) {
      return Fail(helpers::InvalidVariable(source, fmt::format("the value of kubelet argument {}", name), *problem));
    }
  }
  return Ok();
}

// The node registration of the init or join configuration, when the template has it.
std::optional<api::NodeRegistration> FindNodeRegistration(const api::KubeadmConfigSpec& spec, bool init) {
  // Only looks, never creates: a missing section and a missing registration inside it both give
  // nullopt, so a template without them stays as it is.
  if (init) {
    auto config = spec.FindInitConfiguration();
    return config ? config->FindNodeRegistration() : std::nullopt;
  }
  auto config = spec.FindJoinConfiguration();
  return config ? config->FindNodeRegistration() : std::nullopt;
}

// The init (init = true) or join patch of the control-plane kubelet arguments.
Status PatchControlPlaneKubeletExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                         const VariableMap& vars, bool init) {
  auto computed = ComputeControlPlaneKubeletExtraArgs(ctx, vars);
  // A failed computation returns before the template is touched.
  if (!computed) {
    ctx.logger.Error(computed.error(), "[PatchControlPlaneKubeletExtraArgsInitConfig] compute kubelet extra error.");
    return Fail(std::move(computed.error()));
  }
  ctx.logger.Info(init ? "[PatchControlPlaneKubeletExtraArgsInitConfig] Setting kubeletExtraArgs forKcp template "
                         "kubeadmConfigSpec/initConfiguration/nodeRegistration"
                       : "[PatchControlPlaneKubeletExtraArgsJoinConfiguration] Setting kubeletExtraArgs forKcp "
                         "template kubeadmConfigSpec/initConfiguration/nodeRegistration",
                  {{"controlPlaneKubeletExtraArgs", gofmt::Map(*computed)}});

  // Looked up even when there is nothing to merge, because the removal further down also applies
  // to arguments the template brought along.
  std::optional<api::NodeRegistration> registration;
  if (auto spec = tpl.FindSpec()) registration = FindNodeRegistration(*spec, init);
  if (!computed->empty()) {
    // Sections are created only when there is something to write into them.
    const api::KubeadmConfigSpec spec = tpl.MutableSpec();
    registration = init ? spec.MutableInitConfiguration().MutableNodeRegistration()
                        : spec.MutableJoinConfiguration().MutableNodeRegistration();
    // Setting key by key keeps the template's other arguments. With v=4 and cloud-provider=aws in
    // the template and cloud-provider=external computed, the result is v=4 and
    // cloud-provider=external.
    for (const auto& [name, value] : *computed) registration->SetKubeletExtraArg(name, value);
  }
  // Reached with nothing computed and no registration in the template: there is no argument to
  // remove either.
  if (!registration) return Ok();
  // The template's own arguments count too: an unsupported one is dropped
  // whoever set it.
  api::StringMap args = registration->KubeletExtraArgs();
  // The removal works on a separate map, so the registration has to be written back, and this
  // happens only if a key was really dropped. It runs after the merge so that it sees the computed
  // arguments as well.
  if (removePodInfraContainerImageIfUnsupported(ctx, vars, kControlPlaneVersionPath, args)) {
    registration->SetKubeletExtraArgs(args);
  }
  return Ok();
}

}  // namespace

namespace {

// The control-plane kubelet arguments with what their log lines show.
struct ControlPlaneKubeletArgs {
  bool found = false;  // the controlPlaneKubeletExtraArgs variable is set
  // The final map with defaults filled in; stays empty while found is false.
  api::StringMap args;
  // Empty when tlsCipherSuites is absent.
  std::string suites;
  // Rendered once here, so that the log line of each later call needs no new formatting.
  std::string args_text;
};

// Takes no Context on purpose of its caching: it runs once per variable map, so a log line written
// here would be missing from the second patch. The caller logs from the returned fields instead.
Result<ControlPlaneKubeletArgs> DecideControlPlaneKubeletArgs(const VariableMap& vars) {
  ControlPlaneKubeletArgs out;
  auto raw = helpers::GetVariable(vars, "controlPlaneKubeletExtraArgs");
  if (!raw) {
    return FailWrap(
        "could not ComputeControlPlaneKubeletExtraArgs bacause unable get variable controlPlaneKubeletExtraArgs",
        std::move(raw.error()));
  }
  // Without the variable, tlsCipherSuites and security are not even read, so a bad value in either
  // cannot fail this computation.
  if (!raw->has_value()) return out;
  out.found = true;
  auto args = helpers::DecodeVariableText<api::StringMap>(vars, "controlPlaneKubeletExtraArgs", **raw);
  if (!args) {
    return FailWrap(fmt::format("[ComputeControlPlaneKubeletExtraArgs] unmarshal "
                                "controlPlaneKubeletExtraArgsVariable.Raw error, raw :{}",
                                **raw),
                    std::move(args.error()));
  }

  ORLAN_ASSIGN_OR_RETURN(auto cipher_suites, helpers::GetStringVariable(vars, "tlsCipherSuites"),
                         kComputeVariableError);

  ORLAN_ASSIGN_OR_RETURN(
      const auto& found, common::SecurityVariable(vars, kComputeVariableError, [](std::string_view raw) {
        // The raw text may hold the image policy webhook's client key.
        return fmt::format(
            "could not ComputeControlPlaneKubeletExtraArgs because unable unmarshal variable security raw: {}",
            helpers::MaskSecurityClientKey(raw));
      }));
  // A named object, since the reference below must stay bound to something when the security
  // variable is absent.
  const v1::Security none;
  const v1::Security& security = found.has_value() ? *found : none;

  out.suites = std::string(cipher_suites.value_or(""));
  out.args = *args;  // a copy: the defaults are added to it
  PrepareControlPlaneKubeletExtraArgs(out.args, out.suites, security);
  // Checked after the defaults went in, so that the cipher suites and the values taken from
  // security are covered too.
  if (auto s = CheckKubeletArguments(out.args, "controlPlaneKubeletExtraArgs", out.suites); !s) {
    return Fail(std::move(s.error()));
  }
  out.args_text = gofmt::Map(out.args);
  return out;
}

}  // namespace

ResultRef<api::StringMap> ComputeControlPlaneKubeletExtraArgs(const Context& ctx, const VariableMap& vars) {
  // The init and join patches both ask: computed once per item map, logged
  // on each call.
  const Result<ControlPlaneKubeletArgs>& computed = vars.Memo<Result<ControlPlaneKubeletArgs>>(
      "control-plane kubelet arguments", [&] { return DecideControlPlaneKubeletArgs(vars); });
  // Failures are remembered like results, so init and join report the same error; it is copied
  // because the stored one must remain for the next call.
  if (!computed) return Fail(computed.error());
  // Tests found and not emptiness: a variable set to {} is present and still gets the defaults,
  // while an absent one yields no arguments at all.
  if (!computed->found) {
    ctx.logger.Info(
        "[ComputeControlPlaneKubeletExtraArgs] not found variable controlPlaneKubeletExtraArgs so return empty "
        "ControlPlaneKubeletExtraArgs");
    return computed->args;
  }
  ctx.logger.Info("[ComputeControlPlaneKubeletExtraArgs]",
                  {{"tlsCipherSuites", computed->suites}, {"controlPlaneKubeletExtraArgs", computed->args_text}});
  return computed->args;
}

void PrepareControlPlaneKubeletExtraArgs(api::StringMap& args, std::string_view cipher_suites,
                                         const v1::Security& security) {
  SetDefault(args, "tls-cipher-suites", cipher_suites);
  SetDefault(args, "cloud-provider", "external");
  SetDefault(args, "make-iptables-util-chains", "true");
  SetDefault(args, "tls-min-version", controlplane::TLSMinVersionFor(security));
  const auto& options = security.kubeletOptions;
  // Needs both settings: an idle timeout given without minimumTLSProtocol is ignored.
  if (security.minimumTLSProtocol && options && options->streamConnectionIdleTimeout) {
    SetDefault(args, "streaming-connection-idle-timeout", *options->streamConnectionIdleTimeout);
  }
  // Tests whether eventQPS is set, not its value, so an explicit 0 is written as "0".
  if (options && options->eventQPS) SetDefault(args, "event-qps", std::to_string(*options->eventQPS));
}

Status PatchControlPlaneKubeletExtraArgsInitConfig(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                   const VariableMap& vars, const runtime::HolderReference&) {
  // kubeadm uses the init configuration for the first control-plane node and the join
  // configuration for those added later, so both sections need the same arguments.
  return PatchControlPlaneKubeletExtraArgs(ctx, tpl, vars, /*init=*/true);
}

Status PatchControlPlaneKubeletExtraArgsJoinConfiguration(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                          const VariableMap& vars, const runtime::HolderReference&) {
  return PatchControlPlaneKubeletExtraArgs(ctx, tpl, vars, /*init=*/false);
}

Status PatchWorkerKubeletExtraArgs(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto loaded, controlplane::LoadArgsVariable(ctx, vars, "workerKubeletExtraArgs",
                                                                     "could not set workerKubeletExtraArgs"));
  if (!loaded.has_value()) return Ok();
  api::StringMap args = std::move(*loaded);

  ORLAN_ASSIGN_OR_RETURN(auto cipher_suites, helpers::GetStringVariable(vars, "tlsCipherSuites"),
                         "could not load tlsCipherSuites variable");
  // Unlike on the control plane, absent cipher suites leave the argument out instead of writing an
  // empty one.
  if (cipher_suites.has_value()) SetDefault(args, "tls-cipher-suites", *cipher_suites);
  SetDefault(args, "cloud-provider", "external");
  // The return value can be ignored, as the whole map is written below in any case. Removing
  // before the check means that a dropped argument cannot fail it.
  removePodInfraContainerImageIfUnsupported(ctx, vars, kWorkerVersionPath, args);
  if (auto s = CheckKubeletArguments(args, "workerKubeletExtraArgs", cipher_suites.value_or("")); !s) {
    return Fail(std::move(s.error()));
  }

  // The only change to the template, made after every step that can fail.
  tpl.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration().SetKubeletExtraArgs(args);
  return Ok();
}

bool removePodInfraContainerImageIfUnsupported(const Context& ctx, const VariableMap& vars,
                                               std::string_view version_path, api::StringMap& args) {
  // The key is looked up first, so the version is read only when there is something to remove. The
  // iterator stays valid until the erase because nothing changes the map in between.
  auto it = args.find(kPodInfraContainerImage);
  if (it == args.end()) return false;
  const std::string version = kubernetesVersionFromVariables(vars, version_path);
  // An absent or unreadable version arrives as empty text, which is not a valid version, so the
  // argument is kept.
  if (!shouldStripPodInfraContainerImage(version)) return false;
  args.erase(it);
  ctx.logger.InfoV(4, "Stripped pod-infra-container-image from kubelet extraArgs",
                   {{"k8sVersion", version}, {"versionPath", version_path}});
  return true;
}

bool shouldStripPodInfraContainerImage(std::string_view version) {
  // Guards the parsing below, which relies on a leading "v" followed by digits.
  if (!semver::IsValidKube(version)) return false;
  // vMAJOR[.MINOR[...]]: compare the major.minor form only, so that the
  // pre-releases of v1.35.0 count as v1.35.
  std::string_view rest = version.substr(1);
  // "v1.35.0-rc.1" gives major 1 and minor 35, compared as v1.35: true. "v1.34.9" becomes v1.34:
  // false. "v2" has nothing after the major, so the minor stays 0 and v2.0 is compared: true.
  const size_t major_end = rest.find_first_not_of("0123456789");
  const std::string_view major = rest.substr(0, major_end);
  std::string_view minor = "0";
  if (major_end != std::string_view::npos && rest[major_end] == '.') {
    rest.remove_prefix(major_end + 1);
    minor = rest.substr(0, rest.find_first_not_of("0123456789"));
  }
  return semver::CompareKube(fmt::format("v{}.{}", major, minor), kPodInfraRemovedIn) >= 0;
}

// Folds a read error and an absent variable into one empty text, so a version problem never fails
// a patch. The result is an owned string and does not depend on the map's lifetime.
std::string kubernetesVersionFromVariables(const VariableMap& vars, std::string_view version_path) {
  auto version = helpers::GetStringVariable(vars, version_path);
  if (!version || !version->has_value()) return {};
  return std::string(**version);
}

}  // namespace orlan::patches::kubelet
