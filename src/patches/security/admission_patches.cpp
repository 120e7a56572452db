// The control-plane patches of admission control: API server arguments,
// volumes and node files of the admission and event rate limit configuration.
#include <fmt/format.h>

#include "api/codec.hpp"
#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/security/internal.hpp"
#include "patches/security/masking.hpp"
#include "patches/security/security.hpp"
#include "util/gofmt.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::security {
namespace {

namespace v1 = api::v1alpha1;

// The outer braces are literal. Empty fields keep their separating spaces, so the position of a
// field in the text still tells which one it is.
std::string HolderText(const runtime::HolderReference& h) {
  return fmt::format("{{{} {} {} {} {}}}", h.apiVersion, h.kind, h.namespace_, h.name, h.fieldPath);
}

// Host and container use the same path, so a path written into an API server argument or
// configuration file holds inside the container too. The Kubernetes host path type "File" requires
// the file to exist already, which is why each mount here needs a patch that puts the file on the
// node.
api::HostPathMount ReadOnlyFileMount(std::string_view name, std::string_view path) {
  return api::HostPathMount{std::string(name), std::string(path), std::string(path), true, "File"};
}

std::string VolumesJson(const std::vector<api::HostPathMount>& volumes) {
  json::array a;
  for (const auto& v : volumes) a.emplace_back(v.ToJson());
  return ToJson(a);
}

// The common start of the three pod security patches: the decision, with its
// error logged and wrapped under the patch's name, and the skip log. The
// record where the decision is kept, or nullptr when the patch is skipped.
Result<const PodSecurityStandardObject*> PodSecurityDecision(const Context& ctx, const VariableMap& vars,
                                                                     std::string_view failure,
                                                                     std::string_view skip_prefix) {
  // Comes from the memo after the first call for an item map, but the checks further down run
  // again for each patch.
  auto decision = IsPodSecurityStandardPatchEnabled(ctx, vars);
  if (!decision) {
    ctx.logger.Error(decision.error(), fmt::format("{}.", failure));
    return FailWrap(failure, std::move(decision.error()));
  }
  // Being disabled is a success with a null pointer, so callers must test for null after the error
  // check and before using the object.
  if (!decision->first) {
    ctx.logger.Info(log::Formatted("[{}] podSecurityStandard patch not enable, so skip", skip_prefix));
    return nullptr;
  }
  // kube-apiserver refuses an admission configuration with any other version.
  const v1::PodSecurityStandard& pss = decision->second.podSecurityStandard;
  // Holds pointers to the optionals to avoid copying the strings. The members are checked in this
  // order and the first bad one is the one reported.
  for (const auto& [member, version] :
       {std::pair{"enforceVersion", &pss.enforceVersion}, std::pair{"auditVersion", &pss.auditVersion},
        std::pair{"warnVersion", &pss.warnVersion}}) {
    // Unset and empty versions pass, because PutIfSet leaves both out of the document. These
    // checks come after the skip above, so a bad version in a disabled standard is not reported.
    if (!*version || (*version)->empty()) continue;
    if (auto problem = helpers::PodSecurityVersionProblem(**version)) {
      return Fail(helpers::InvalidVariable("podSecurityStandard", fmt::format("{} {}", member, gofmt::Quote(**version)),
                                           *problem));
    }
  }
  // Written into the admission configuration, which kube-apiserver reads as
  // YAML and whose namespaces it matches against namespace names.
  if (pss.exemptions && pss.exemptions->namespaces) {
    // The index in the error counts from zero, so a bad second entry is reported as
    // exemptions.namespaces[1].
    const std::vector<std::string>& namespaces = *pss.exemptions->namespaces;
    for (size_t i = 0; i < namespaces.size(); ++i) {
      if (auto problem = helpers::NamespaceNameProblem(namespaces[i])) {
        return Fail(
            helpers::InvalidVariable("podSecurityStandard", fmt::format("exemptions.namespaces[{}]", i), *problem));
      }
    }
  }
  // Points into the record memoised in `vars`, not into the local `decision`, so it stays valid
  // after this function returns.
  return &decision->second;
}

// The common flow of the two event rate limit patches: `add` runs with the
// event rate limit text when one is set.
template <class Add>
Status WithEventRateLimit(const Context& ctx, const VariableMap& vars, const runtime::HolderReference& holder,
                          Add add) {
  // An unreadable variable is an error here, whereas DecidePodSecurity treats the same failure as
  // absence.
  auto raw = helpers::GetVariable(vars, "eventRateLimitConf");
  if (!raw) {
    return FailWrap(fmt::format("could not set eventRateLimitConf, holderRef: {}", HolderText(holder)),
                    std::move(raw.error()));
  }
  if (!raw->has_value()) {
    ctx.logger.Info("variable eventRateLimitConf not found, holderRef: ", {{"holderRef", HolderText(holder)}});
    return Ok();
  }
  const std::string text = EventRateLimitText(**raw);
  // A value made only of quotes arrives here as empty text and counts as switched off, just like
  // in the pod security decision.
  if (text.empty()) {
    ctx.logger.Info("variable eventRateLimitConf not enabled");
    return Ok();
  }
  // Written as a file with encoding base64, which cloud-init decodes.
  if (auto problem = helpers::Base64Problem(text)) {
    return Fail(helpers::InvalidVariable("eventRateLimitConf", "", *problem));
  }
  // Called only after the text has passed the check, so an invalid value leaves the template
  // unchanged. The call happens before this function returns, which lets the callers' lambdas
  // capture their locals by reference.
  add(text);
  return Ok();
}

}  // namespace

// Points the API server at the admission configuration. PatchPodSecurityStandardKubeadmConfigFiles
// writes that file and PatchPodSecurityStandardAPIServerVolumes mounts it; all three rest on the
// same memoised decision, so that they apply or skip together. With the argument but without the
// file or the mount, the API server would not find its configuration.
Status PatchPodSecurityStandardAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto object,
                         PodSecurityDecision(ctx, vars,
                                             "PatchPodSecurityStandardApiServerExtraArgs, check if PodSecurityStandard "
                                             "enabled failed",
                                             "PatchPodSecurityStandardApiServerExtraArgs"));
  if (object == nullptr) return Ok();

  api::ControlPlaneComponent api_server = tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer();
  api_server.SetExtraArg("admission-control-config-file", kAdmissionControlConfigPath);
  ctx.logger.Info(
      "[PatchPodSecurityStandardApiServerExtraArgs] patch extraArgs for kcpTemplate "
      "clusterConfig.APIServer.ExtraArgs",
      {{"data", gofmt::Map(api_server.ExtraArgs())}});
  return Ok();
}

namespace {

// What the admission plug-in list is computed from: the event rate limit
// text, the security variable and the API server arguments, each decoded with
// the patch's own error texts.
struct AdmissionInputs {
  // Already stripped of outer quotes; empty means no rate limit, whether the variable is absent or
  // blank.
  std::string event_rate_limit;
  // Stays a default record when the variable is absent, which makes both WebhookEnabled and
  // PullAlways false.
  v1::Security security;
  // Supplies only the starting plug-in list; its other arguments are logged by this patch but not
  // written to the template.
  std::optional<v1::APIServerExtraArgs> extra_args;
};

// Absent variables leave their defaults, while a read or decode failure stops at once. The
// variables are taken in the order rate limit, security, arguments, which settles the error that
// shows when several are bad.
Result<AdmissionInputs> LoadAdmissionInputs(const Context& ctx, const VariableMap& vars) {
  AdmissionInputs in;
  auto erl = helpers::GetVariable(vars, "eventRateLimitConf");
  if (!erl) return FailWrap("[PatchAdmissionPluginsApiServerExtraArgs] failed to get eventRateLimitConf", erl.error());
  if (erl->has_value()) in.event_rate_limit = EventRateLimitText(**erl);

  auto raw_security = helpers::GetVariable(vars, "security");
  if (!raw_security) {
    return FailWrap("[PatchAdmissionPluginsApiServerExtraArgs] failed to get variable security",
                    std::move(raw_security.error()));
  }
  if (raw_security->has_value()) {
    auto decoded = helpers::DecodeVariableText<v1::Security>(vars, "security", **raw_security);
    if (!decoded) {
      // Masked once for both the log and the returned error, because the raw text can include the
      // webhook's client key.
      const std::string masked = MaskedRawSecurity(**raw_security);
      ctx.logger.Error(decoded.error(),
                       "[PatchAdmissionPluginsApiServerExtraArgs] failed to unmarshal variable security",
                       {{"raw", masked}});
      return FailWrap(fmt::format("unmarshal security variable, raws :{}", masked), std::move(decoded.error()));
    }
    in.security = std::move(*decoded);
  }

  auto raw_args = helpers::GetVariable(vars, "apiServerExtraArgs");
  if (!raw_args) {
    ctx.logger.Error(raw_args.error(),
                     "[PatchAdmissionPluginsApiServerExtraArgs] failed to get variable apiServerExtraArgs");
    return FailWrap("could not patch AdmissionPlugin", std::move(raw_args.error()));
  }
  if (raw_args->has_value()) {
    auto decoded = helpers::DecodeVariableText<v1::APIServerExtraArgs>(vars, "apiServerExtraArgs", **raw_args);
    if (!decoded) {
      return FailWrap(fmt::format("unmarshal apiServerExtraArgs variable, raws :{}", **raw_args),
                      std::move(decoded.error()));
    }
    in.extra_args = std::move(*decoded);
  }
  return in;
}

// The API server's enable-admission-plugins argument as the template holds it
// ("" when absent).
std::string EnabledAdmissionPlugins(const api::KubeadmControlPlaneTemplate& tpl, std::string_view key) {
  // Walks down with the Find calls and stops at the first missing level, so reading the value for
  // a log line doesn't go through the Mutable accessors.
  auto spec = tpl.FindSpec();
  auto cluster = spec ? spec->FindClusterConfiguration() : std::nullopt;
  auto api_server = cluster ? cluster->FindAPIServer() : std::nullopt;
  if (!api_server) return {};
  // A named copy, because the iterator found below has to point into a map that is still alive
  // when its value is returned.
  const api::StringMap args = api_server->ExtraArgs();
  auto it = args.find(key);
  return it != args.end() ? it->second : std::string();
}

}  // namespace

// Sets the plug-in list when at least one plug-in is wanted. The list starts from the
// apiServerExtraArgs variable, not from what the template already holds under this key, so a
// plug-in named only in the template doesn't carry over into the computed value.
Status PatchAdmissionPluginsAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                               const VariableMap& vars, const runtime::HolderReference&) {
  // Loaded before the template is examined, so a malformed variable is reported even where the
  // patch would be skipped.
  ORLAN_ASSIGN_OR_RETURN(const AdmissionInputs in, LoadAdmissionInputs(ctx, vars));
  // Uses Find so that the test itself doesn't touch the template. The patches that add volumes or
  // the configuration file argument make no such test and go straight to the Mutable accessors.
  if (auto spec = tpl.FindSpec(); !spec || !spec->FindClusterConfiguration()) {
    ctx.logger.Info(
        "[PatchAdmissionPluginsApiServerExtraArgs] ClusterConfiguration is nil, skipping admission "
        "plugin patch");
    return Ok();
  }

  static constexpr std::string_view kKey = "enable-admission-plugins";
  // With none of the three wanted, the argument is left as it is, even if the variable brings its
  // own plug-in list.
  if (!in.event_rate_limit.empty() || PullAlways(in.security) || WebhookEnabled(in.security)) {
    tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer().SetExtraArg(
        kKey, calculateAdmissionPlugins(in.security, in.extra_args, in.event_rate_limit));
  }
  // The value is read back from the template, so the line shows what is in effect whether or not
  // this patch set it.
  ctx.logger.Info("[PatchAdmissionPluginsApiServerExtraArgs] Setting AdmissionPlugins for kcpTemplate apiServer ",
                  {{"enableAdmissionPluginsExtraArgsKey", kKey},
                   {"enableAdmissionPluginsExtraArgsValue", EnabledAdmissionPlugins(tpl, kKey)},
                   {"apiServerExtraArgs", gofmt::Map(in.extra_args.value_or(v1::APIServerExtraArgs{}))},
                   {"eventRateLimitConfVariable", in.event_rate_limit},
                   {"security", MaskedSecurityJson(in.security)}});
  return Ok();
}

// Mounts the file that PatchEventRateLimitConfKubeadmConfigFiles writes. Both go through
// WithEventRateLimit and so act under the same conditions; the text itself is not needed here,
// only the fact that there is one.
Status PatchEventRateLimitConfAPIServerVolumes(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                               const VariableMap& vars, const runtime::HolderReference& holder) {
  return WithEventRateLimit(ctx, vars, holder, [&](const std::string&) {
    tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer().AppendExtraVolumes(
        {ReadOnlyFileMount("event-conf", kEventRateLimitConfigPath)});
    ctx.logger.Info("[PatchEventRateLimitConfApiServerVolumes] Setting eventRateLimitConf holderRef: ",
                    {{"holderRef", HolderText(holder)}});
  });
}

// Mounts the files named by the configuration argument and by the webhook plug-in's settings. The
// rate limit file is not among them; it has its own patch.
Status PatchPodSecurityStandardAPIServerVolumes(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(
      auto object, PodSecurityDecision(ctx, vars,
                                       "PatchPodSecurityStandardAPIServerVolumes, check if PodSecurityStandard enabled "
                                       "failed",
                                       "PatchPodSecurityStandardAPIServerVolumes"));
  if (object == nullptr) return Ok();

  std::vector<api::HostPathMount> volumes = {ReadOnlyFileMount("admin-control-conf", kAdmissionControlConfigPath)};
  // The admission document names this kubeconfig only if the webhook is enabled, so the mount
  // follows the same test. Mounting it regardless would ask for a file that
  // PatchImagePolicyWebhookKubeAdmConfigFiles doesn't write when the webhook is off.
  if (WebhookEnabled(object->security)) {
    volumes.push_back(ReadOnlyFileMount("image-policy-webhook-kube-config", kImagePolicyWebhookKubeConfigPath));
  }
  tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer().AppendExtraVolumes(volumes);
  ctx.logger.Info(
      "[PatchPodSecurityStandardApiServerVolumes] patch hostMount for kcpTemplate "
      "clusterConfig.APIServer.ExtraVolumes",
      {{"hostPathMounts", VolumesJson(volumes)}});
  return Ok();
}

Status PatchEventRateLimitConfKubeadmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference& holder) {
  return WithEventRateLimit(ctx, vars, holder, [&](const std::string& text) {
    api::File file;
    file.path = kEventRateLimitConfigPath;
    file.encoding = "base64";
    // Passed on exactly as the variable holds it, already in base64; encoding it again here would
    // leave base64 text on the node after decoding.
    file.content = text;
    tpl.MutableSpec().AppendFiles({file});
    ctx.logger.Info("[PatchEventRateLimitConfKubeadmConfigFiles] Setting eventRateLimitConf holderRef: ",
                    {{"holderRef", HolderText(holder)}});
  });
}

// Writes the admission document that the argument patch refers to and the volume patch mounts.
Status PatchPodSecurityStandardKubeadmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(
      auto object,
      PodSecurityDecision(ctx, vars,
                          "PatchPodSecurityStandardKubeadmConfigFiles, check if PodSecurityStandard enabled "
                          "failed",
                          "PatchPodSecurityStandardKubeadmConfigFiles"));
  if (object == nullptr) return Ok();

  auto config = calculateAdmissionControlConfig(ctx, *object);
  if (!config) {
    // Logs the whole input object, rendered with its security part masked.
    ctx.logger.Error(config.error(),
                     "[PatchPodSecurityStandardKubeadmConfigFiles] calculateAdmissionControlConfig error.",
                     {{"podSecurityStandObject", PodSecurityObjectJson(*object)}});
    // Returned without another wrapping, since calculateAdmissionControlConfig already puts its
    // own name in front of its errors.
    return Fail(std::move(config.error()));
  }
  api::File file;
  file.path = kAdmissionControlConfigPath;
  // Plain YAML, so no encoding is set, unlike the rate limit file.
  file.content = std::move(*config);
  tpl.MutableSpec().AppendFiles({file});
  ctx.logger.Info(
      "[PatchPodSecurityStandardKubeadmConfigFiles]  patches podSecurityStandard for kcpTemplate "
      "KubeadmConfigFiles.",
      {{"path", kAdmissionControlConfigPath}});
  return Ok();
}

}  // namespace orlan::patches::security
