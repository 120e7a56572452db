// The pod security decision, the admission plug-in list and the admission
// configuration document.
#include <fmt/format.h>

#include "api/codec.hpp"
#include "helpers/variables.hpp"
#include "patches/security/internal.hpp"
#include "patches/security/masking.hpp"
#include "patches/security/security.hpp"
#include "util/semver.hpp"
#include "util/yaml.hpp"

namespace orlan::patches::security {
namespace {

namespace v1 = api::v1alpha1;

// Pod security admission is configured for control planes from this version on.
const semver::Version kPodSecurityMinVersion{1, 24, 0, {}, {}};

// Applies to audit and warn only; enforce has no default, so a variable without an enforce level
// gives a document without an enforce key.
constexpr std::string_view kDefaultPodSecurityLevel = "restricted";

// Decodes an optional variable with the decode rule; absence gives an empty
// record. `decode_error` formats the wrapping text of a decode failure from
// the raw text.
template <class T, class DecodeError>
Result<T> DecodeOrEmpty(const VariableMap& vars, std::string_view name, std::string_view read_error,
                        DecodeError decode_error) {
  // A variable that can't be read is an error under `read_error`, unlike one that is merely
  // absent.
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, name), read_error);
  // Absence is a success, so callers can't tell a missing variable from one that decodes to an
  // empty record.
  if (!raw.has_value()) return T{};
  // The callback gets the raw text so that each caller decides how much of it the error may show:
  // the security caller masks it, the podSecurityStandard caller prints it whole.
  ORLAN_ASSIGN_OR_RETURN(const auto& decoded, helpers::DecodeVariableText<T>(vars, name, *raw), decode_error(*raw));
  return decoded;
}

// Drops the key instead of writing an empty string, so an empty setting looks the same in the
// document as a missing one.
void PutIfSet(json::object& o, std::string_view key, std::string_view value) {
  if (!value.empty()) o[key] = value;
}

// Tests whether a value is present, not what it is, so a set 0 or false is written as such and
// only an unset value becomes null.
template <class T>
json::value OptionalValue(const std::optional<T>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

}  // namespace

// Strips every double quote at either end, not just one matching pair: `""abc"` gives `abc`, and
// text made only of quotes gives "", which callers treat as no rate limit. Quotes in the middle
// stay, and escapes are not resolved.
std::string EventRateLimitText(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

// An `enabled` that is left out counts as off. A true result also proves that `imagePolicy` and
// `webhook` are set, and callers dereference both on the strength of it; `spec` may still be
// missing.
bool WebhookEnabled(const v1::Security& security) {
  return security.imagePolicy && security.imagePolicy->webhook && security.imagePolicy->webhook->enabled &&
         *security.imagePolicy->webhook->enabled;
}

// Only an explicit true turns this on; a missing image policy or a missing `pullAlways` is false.
bool PullAlways(const v1::Security& security) {
  return security.imagePolicy && security.imagePolicy->pullAlways && *security.imagePolicy->pullAlways;
}

// Renders the object for an error log. The doubled braces are literal ones in fmt, the security
// part goes through masking, and the two plain strings are encoded as JSON so that quotes in them
// can't break the text.
std::string PodSecurityObjectJson(const PodSecurityStandardObject& object) {
  return fmt::format(R"({{"security":{},"podSecurityStandard":{},"eventRatelimit":{},"cpVersion":{}}})",
                     MaskedSecurityJson(object.security), api::EncodeJson(object.podSecurityStandard),
                     ToJson(json::string(object.eventRatelimit)), ToJson(json::string(object.cpVersion)));
}

namespace {

// The pod security decision with the texts of its log line.
struct PodSecurityDecisionRecord {
  // The answer, and the decoded inputs it was drawn from. The patches reuse these inputs, so they
  // don't decode the variables again.
  std::pair<bool, PodSecurityStandardObject> decision;
  // Kept apart from the answer because the two can differ: a version that qualifies doesn't enable
  // the patch by itself, and an old one doesn't rule it out.
  bool version_ok = false;
  // Both texts are rendered once with the decision, since the log line is written again on every
  // call.
  std::string pss_json;
  std::string security_json;
};

// Gathers the four inputs and then decides. A podSecurityStandard or security variable that can't
// be read or decoded ends in an error, while an unreadable rate limit or version leaves its field
// empty and the work goes on.
Result<PodSecurityDecisionRecord> DecidePodSecurity(const VariableMap& vars) {
  PodSecurityDecisionRecord record;
  // Refers into the record, so filling `object` fills the second half of the decision in place.
  PodSecurityStandardObject& object = record.decision.second;

  ORLAN_ASSIGN_OR_RETURN(
      auto pss,
      DecodeOrEmpty<v1::PodSecurityStandard>(
          vars, "podSecurityStandard", "[IsPodSecurityStandardPatchEnabled]failed to get podSecurityStandard variable",
          [](std::string_view raw) {
            return fmt::format("[IsPodSecurityStandardPatchEnabled] unmarshal PodSecurityStandard variable, raw :{}",
                               raw);
          }));
  object.podSecurityStandard = std::move(pss);

  // The raw text is masked before it enters the error, because this variable can carry the
  // webhook's client key.
  ORLAN_ASSIGN_OR_RETURN(auto security,
                         DecodeOrEmpty<v1::Security>(
                             vars, "security", "[IsPodSecurityStandardPatchEnabled] failed to get security variable",
                             [](std::string_view raw) {
                               return fmt::format(
                                   "[IsPodSecurityStandardPatchEnabled] unmarshal security variable,  raw :{}",
                                   MaskedRawSecurity(raw));
                             }));
  object.security = std::move(security);

  // Unreadable values count as absent here.
  if (auto erl = helpers::GetVariable(vars, "eventRateLimitConf"); erl && erl->has_value()) {
    object.eventRatelimit = EventRateLimitText(**erl);
  }
  if (auto version = helpers::GetStringVariable(vars, "builtin.controlPlane.version");
      version && version->has_value()) {
    object.cpVersion = **version;
  }

  // Parsed before any trigger is looked at, so a version that doesn't parse fails the decision
  // even when the rate limit or the webhook alone would have enabled it.
  auto parsed = semver::ParseTolerant(object.cpVersion);
  if (!parsed) {
    return FailWrap(
        fmt::format("[IsPodSecurityStandardPatchEnabled] parse control plane version cpVersion :{}", object.cpVersion),
        std::move(parsed.error()));
  }
  // The bound is inclusive: 1.24.0 qualifies, 1.23.9 does not.
  record.version_ok = *parsed >= kPodSecurityMinVersion;
  const auto& deactivated = object.podSecurityStandard.deactivated;
  // Any of three triggers is enough, since all three plug-ins are configured in the same admission
  // document. `deactivated` must be present and false; leaving it out doesn't activate pod
  // security. The version gates this first trigger only: on 1.22.0 with `deactivated` false the
  // first term is false, yet a non-empty rate limit text still gives true.
  record.decision.first = (deactivated && !*deactivated && record.version_ok) || !object.eventRatelimit.empty() ||
                          WebhookEnabled(object.security);
  record.pss_json = api::EncodeJson(object.podSecurityStandard);
  record.security_json = MaskedSecurityJson(object.security);
  return record;
}

}  // namespace

// The result refers to the record memoised in `vars` instead of copying it. PodSecurityDecision
// passes on a pointer into that record, so the variable map has to outlive its users.
ResultRef<std::pair<bool, PodSecurityStandardObject>> IsPodSecurityStandardPatchEnabled(const Context& ctx,
                                                                                        const VariableMap& vars) {
  // Three patches of a control-plane template ask: decided once per item map.
  const Result<PodSecurityDecisionRecord>& record =
      vars.Memo<Result<PodSecurityDecisionRecord>>("pod security decision", [&] { return DecidePodSecurity(vars); });
  // The memo holds the whole Result, so a failure is remembered too and each patch that asks gets
  // the same error.
  if (!record) return Fail(record.error());
  const auto& [enabled, object] = record->decision;
  // Runs on every call, also when the decision comes from the memo, so one item map can log this
  // line several times.
  ctx.logger.Info("IsPodSecurityStandardPatchEnabled", {{"enabled", enabled},
                                                        {"cpVersion", object.cpVersion},
                                                        {"isCpVersionMetRequirements", record->version_ok},
                                                        {"eventRateLimitConfVariable", object.eventRatelimit},
                                                        {"podSecurifyStand", record->pss_json},
                                                        {"security ", record->security_json},
                                                        {"podSecurifyStand", record->pss_json}});
  return record->decision;
}

// Builds the plug-in entry from the settings alone. It doesn't look at `deactivated` or at the
// decision; whether the entry is needed is for the caller to settle.
Result<AdmissionPluginConfiguration> podSecurityStandardAdmissionPlugin(const Context&, std::string_view cp_version,
                                                                        const v1::PodSecurityStandard& pss) {
  // The version is needed only to choose the built-in exemptions, but text that doesn't parse
  // still fails the whole entry.
  auto parsed = semver::ParseTolerant(cp_version);
  if (!parsed) {
    return FailWrap(
        fmt::format("[podSecurityStandardAdmissionPlugin] parse control plane version cpVersion :{}", cp_version),
        std::move(parsed.error()));
  }

  // The system namespaces come first, and only from the minimum version on; below it the list
  // holds just the namespaces the variable names.
  json::array namespaces;
  if (*parsed >= kPodSecurityMinVersion) {
    namespaces.emplace_back("kube-system");
    namespaces.emplace_back("orlan-system");
  }
  if (pss.exemptions && pss.exemptions->namespaces) {
    // Added without a check for duplicates: on 1.25.0 an exemption for kube-system gives
    // kube-system, orlan-system, kube-system.
    for (const auto& ns : *pss.exemptions->namespaces) namespaces.emplace_back(ns);
  }

  // audit and warn default to "restricted" only when not given at all.
  json::object defaults;
  // An enforce level that is missing or empty ends up as "" and is left out.
  PutIfSet(defaults, "enforce", pss.enforce.value_or(""));
  PutIfSet(defaults, "enforce-version", pss.enforceVersion.value_or(""));
  // A missing audit becomes "restricted". An audit given as "" bypasses the default and is then
  // dropped by PutIfSet, so no audit key is written; warn follows the same path.
  PutIfSet(defaults, "audit", pss.audit.value_or(std::string(kDefaultPodSecurityLevel)));
  PutIfSet(defaults, "audit-version", pss.auditVersion.value_or(""));
  PutIfSet(defaults, "warn", pss.warn.value_or(std::string(kDefaultPodSecurityLevel)));
  PutIfSet(defaults, "warn-version", pss.warnVersion.value_or(""));

  json::object exemptions;
  // With no names the exemptions object stays empty instead of holding an empty list.
  if (!namespaces.empty()) exemptions["namespaces"] = std::move(namespaces);

  json::object configuration{{"kind", "PodSecurityConfiguration"},
                             {"apiVersion", "pod-security.admission.config.k8s.io/v1beta1"},
                             {"defaults", std::move(defaults)},
                             {"exemptions", std::move(exemptions)}};
  // The path is empty because the configuration is embedded. The EventRateLimit entry is the other
  // way round, with a path and no embedded configuration.
  return AdmissionPluginConfiguration{"PodSecurity", "", json::value(std::move(configuration))};
}

// An empty result means that the plug-in gets no entry in the admission configuration.
std::optional<AdmissionPluginConfiguration> imagePolicyWebhookAdmissionPlugin(const Context&,
                                                                              const v1::Security& security) {
  // Must come before the dereferences of `imagePolicy` and `webhook` below, which rely on this
  // check.
  if (!WebhookEnabled(security)) return std::nullopt;
  // Used when the webhook is enabled without a spec, which makes the four optional settings null.
  // It is static so that `spec` can refer to either object without a copy.
  static const v1::WebhookSpec kNoSpec;
  const v1::WebhookSpec& spec = security.imagePolicy->webhook->spec ? *security.imagePolicy->webhook->spec : kNoSpec;

  // Every key is written; a value the webhook settings leave out is null.
  json::object configuration{{"imagePolicy", json::object{{"kubeConfigFile", kImagePolicyWebhookKubeConfigPath},
                                                          {"allowTTL", OptionalValue(spec.allowTTL)},
                                                          {"denyTTL", OptionalValue(spec.denyTTL)},
                                                          {"retryBackoff", OptionalValue(spec.retryBackoff)},
                                                          {"defaultAllow", OptionalValue(spec.defaultAllow)}}}};
  return AdmissionPluginConfiguration{"ImagePolicyWebhook", "", json::value(std::move(configuration))};
}

// Lists PodSecurity first and without condition, then the other two plug-ins if they are on.
Result<std::string> calculateAdmissionControlConfig(const Context& ctx, const PodSecurityStandardObject& object) {
  auto pod_security = podSecurityStandardAdmissionPlugin(ctx, object.cpVersion, object.podSecurityStandard);
  if (!pod_security) {
    return FailWrap(fmt::format("[calculateAdmissionControlConfig] failed to calcute "
                                "podSecurityStandardAdmissionPlugin, object.cpVersion {} "
                                "object.podSecurityStandard :{}",
                                object.cpVersion, api::EncodeJson(object.podSecurityStandard)),
                    std::move(pod_security.error()));
  }

  json::array plugins;
  // Present even when another trigger enabled the patch. With only a rate limit set, the entry
  // still carries "restricted" for audit and warn, because an empty podSecurityStandard takes
  // those defaults.
  plugins.emplace_back(pod_security->ToJson());
  if (!object.eventRatelimit.empty()) {
    // The path is resolved against the admission configuration's directory.
    plugins.emplace_back(AdmissionPluginConfiguration{"EventRateLimit", "eventConfig.yaml", std::nullopt}.ToJson());
  }
  if (auto webhook = imagePolicyWebhookAdmissionPlugin(ctx, object.security)) {
    plugins.emplace_back(webhook->ToJson());
  }

  const json::object doc{{"kind", "AdmissionConfiguration"},
                         {"apiVersion", "apiserver.config.k8s.io/v1"},
                         {"plugins", std::move(plugins)}};
  auto text = yaml::Emit(doc, {.indent = 4});
  if (!text) {
    return FailWrap("[calculateAdmissionControlConfig] failed to marshal the admission configuration",
                    std::move(text.error()));
  }
  return std::move(*text);
}

// Gives the complete value of the argument, not an addition to it. For example,
// "NodeRestriction,EventRateLimit" with a rate limit and `pullAlways` set becomes
// "NodeRestriction,EventRateLimit,AlwaysPullImages".
std::string calculateAdmissionPlugins(const v1::Security& security,
                                      const std::optional<v1::APIServerExtraArgs>& api_server_extra_args,
                                      std::string_view event_rate_limit) {
  std::string plugins = "NodeRestriction";
  if (api_server_extra_args) {
    if (auto it = api_server_extra_args->find("enable-admission-plugins"); it != api_server_extra_args->end()) {
      // A list from the variable replaces the default altogether, so NodeRestriction is then in
      // the result only if that list names it.
      plugins = it->second;
    }
  }
  // "Already there" is a plain substring test on the whole list text.
  auto append_unless_present = [&plugins](bool wanted, std::string_view plugin) {
    if (wanted && plugins.find(plugin) == std::string::npos) plugins.append(",").append(plugin);
  };
  // The order of these calls is the order of the added names, which keeps the text the same for
  // the same input.
  append_unless_present(!event_rate_limit.empty(), "EventRateLimit");
  append_unless_present(PullAlways(security), "AlwaysPullImages");
  append_unless_present(WebhookEnabled(security), "ImagePolicyWebhook");
  return plugins;
}

}  // namespace orlan::patches::security
