/*
 * Builds the comma-separated text of the kubelet's node-labels argument and writes it into kubeadm
 * templates. Both compute functions find the release labels in DOVAN_DATA under the node's
 * version, check them, then put the operator's labels, checked and sorted, behind them. A patch
 * asks for the finished text first and touches the template only afterwards, so a failed check
 * leaves the template as it was. The control-plane result is memoized in the variable map and
 * shared by the init and join patches, while the worker text is computed on each call.
 */
#include <fmt/format.h>

#include <algorithm>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/node/node.hpp"
#include "util/gofmt.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::node {
namespace {

constexpr std::string_view kNodeLabelsArg = "node-labels";

// Commas go between items only, so an empty list gives "" and {"a=1", "b=2"} gives "a=1,b=2".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// An empty value keeps the equals sign: key a without a value becomes "a=".
std::string Label(std::string_view key, std::string_view value) { return fmt::format("{}={}", key, value); }

// Every label must be one that kubelet accepts in --node-labels: kubelet
// refuses to start on any other, and the node never joins.
Status CheckNodeLabels(const std::vector<std::string>& labels, std::string_view variable) {
  // Stops at the first refused label, so a list with two bad labels reports only the earlier one;
  // `variable` tells the operator which input it came from.
  for (const std::string& label : labels) {
    if (auto problem = helpers::NodeLabelProblem(label)) {
      return Fail(helpers::InvalidVariable(variable, fmt::format("label {}", gofmt::Quote(label)), *problem));
    }
  }
  return Ok();
}

// The release labels text of one DOVAN_DATA entry.
std::string ReleaseLabels(const v1alpha1::DOVAN_DATA_Item& item) {
  // A missing label map and an empty one both give "", which WithOperatorLabels reads as no
  // release part.
  return item.labels ? Join(SortLabels(*item.labels)) : std::string();
}

// DOVAN_DATA, whose text is `raw`, decoded by the common decode rule.
// The record is read where the value's memo keeps it.
ResultRef<v1alpha1::DOVANData> DecodeDovanData(const VariableMap& vars, std::string_view raw) {
  auto data = helpers::DecodeVariableText<v1alpha1::DOVANData>(vars, "DOVAN_DATA", raw);
  if (!data) return FailWrap("unmarshal DOVAN_DATA variable", std::move(data.error()));
  return data;
}

// `release` then "," and the sorted operator labels; `release` alone when
// there are none.
std::string WithOperatorLabels(const std::string& release, std::vector<std::string> labels) {
  // Whole texts are sorted, not keys: "a-b=1" comes before "a=1" because '-' sorts below '='. The
  // release part stays in front in its own order and duplicates are kept, so release "z=1" with
  // {"c=3", "b=2"} gives "z=1,b=2,c=3".
  std::sort(labels.begin(), labels.end());
  std::string out = release;
  // Without a release part there is no separator, or the text would begin with a comma.
  if (!out.empty()) out += ',';
  return out + Join(labels);
}

// One key/value entry of a label list, as its members were given.
struct KeyValue {
  std::string key;
  std::string value;
};

// "{Key:<key> Value:<value>}", an entry with its member names.
std::string Describe(const KeyValue& kv) { return fmt::format("{{Key:{} Value:{}}}", kv.key, kv.value); }

// Label texts of key/value entries; every entry without a key is reported, in
// one combined error.
Result<std::vector<std::string>> LabelsFromEntries(const std::vector<KeyValue>& entries, std::string_view variable) {
  std::vector<std::string> labels;
  std::vector<Error> errors;
  // The loop goes on after a bad entry so that one error can name them all: empty keys at indexes
  // 0 and 2 give two messages, with positions counted from 0.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key.empty()) {
      errors.emplace_back(fmt::format("found empty {} key at position {}: {}", variable, i, Describe(entries[i])));
      continue;
    }
    labels.push_back(Label(entries[i].key, entries[i].value));
  }
  // One bad entry discards the labels already collected; a partial list is never returned.
  if (!errors.empty()) return Fail(Combine(errors));
  return labels;
}

// Folds only the ASCII letters A to Z, whatever the locale. The size test must come first, since
// std::equal takes its length from `a` and would otherwise read past the end of a shorter `b`.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// nodePoolLabels as a list of objects with key and value members, whose names
// match in any letter case (the last matching member wins). null elements and
// null members read as empty.
Result<std::vector<KeyValue>> DecodeKeyValueList(const json::value& v) {
  std::vector<KeyValue> out;
  // A null variable value stands for an empty list and is not an error.
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return Fail(api::CannotUnmarshal(v, "", "[]NodePoolLabel"));
  }
  for (const json::value& e : v.get_array()) {
    // The entry is added before the null test so that a null element keeps its place: [null]
    // yields one entry with an empty key, which LabelsFromEntries then reports at position 0.
    KeyValue& kv = out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      return Fail(api::CannotUnmarshal(e, "", "NodePoolLabel"));
    }
    for (const auto& member : e.get_object()) {
      // Selects the field to fill; members with other names are skipped whatever their type.
      std::string* target = EqualsIgnoringCase(member.key(), "key")     ? &kv.key
                            : EqualsIgnoringCase(member.key(), "value") ? &kv.value
                                                                        : nullptr;
      // A null member is skipped, not written, so it does not clear an earlier match:
      // {"key":"a","Key":null} keeps "a", while {"key":"a","Key":"b"} ends with "b".
      if (target == nullptr || member.value().is_null()) continue;
      if (!member.value().is_string()) {
        const std::string_view field = target == &kv.key ? "NodePoolLabel.key" : "NodePoolLabel.value";
        return Fail(api::CannotUnmarshal(member.value(), field, "string"));
      }
      target->assign(member.value().get_string().data(), member.value().get_string().size());
    }
  }
  return out;
}

// The label texts of nodePoolLabels in either of its two forms.
Result<std::vector<std::string>> DecodeNodePoolLabels(std::string_view raw) {
  Result<json::value> parsed = ParseJson(raw);
  if (parsed) {
    std::vector<std::string> texts;
    // The list of texts is tried first and returned unchanged; its error is dropped, and the value
    // goes on to the object form. ["a=1"] ends here, while [{"key":"a","value":"1"}] becomes "a=1"
    // below.
    if (api::DecodeInto(*parsed, texts)) return texts;
  }
  // Text that does not parse skips the object form and carries its parse error into the same
  // wrapped message.
  Result<std::vector<KeyValue>> entries = parsed ? DecodeKeyValueList(*parsed) : Fail(std::move(parsed.error()));
  if (!entries) {
    return FailWrap(
        "failed to unmarshal the nodePoolLabels variable in a slice of key/value objects or in a slice of strings",
        std::move(entries.error()));
  }
  return LabelsFromEntries(*entries, "nodePoolLabels");
}

// The label texts of controlPlane.nodeLabels.
Result<std::vector<std::string>> ControlPlaneLabels(const std::vector<v1alpha1::Labels>& node_labels) {
  std::vector<KeyValue> entries;
  entries.reserve(node_labels.size());
  // A missing key becomes "" and is then reported as an empty key; a missing value becomes "" and
  // gives "key=".
  for (const auto& l : node_labels) entries.push_back({l.key.value_or(""), l.value.value_or("")});
  return LabelsFromEntries(entries, "controlPlane.nodeLabels");
}

// Sets node-labels, appending to a value already there.
void AppendNodeLabels(const api::NodeRegistration& registration, const std::string& labels) {
  api::StringMap args = registration.KubeletExtraArgs();
  auto it = args.find(kNodeLabelsArg);
  // An existing "x=1" with labels "a=1" becomes "x=1,a=1". Nothing is deduplicated, so running a
  // patch twice on one template adds its labels twice.
  registration.SetKubeletExtraArg(kNodeLabelsArg, it == args.end() ? labels : fmt::format("{},{}", it->second, labels));
}

// The computed text as the line's one extra value.
log::Field LabelsField(const std::string& labels) { return log::Field(labels, "(MISSING)"); }

// Computes the control-plane labels and, when there are any, logs and hands
// them to `write`; `patch` names the patch in its log lines.
template <class Write>
Status WithControlPlaneNodeLabels(const Context& ctx, const VariableMap& vars, std::string_view patch,
                                  std::string_view message, Write write) {
  // The init and join patches both ask: computed once per item map.
  const Result<std::string>& labels = vars.Memo<Result<std::string>>(
      "control-plane node labels", [&] { return ComputeControlPlaneNodeLabels(ctx, vars); });
  if (!labels) {
    ctx.logger.Error(labels.error(), fmt::format("[{}] compute control plane node labels error.", patch));
    // The result belongs to the memo, so its error is copied; moving it out would spoil it for the
    // other patch.
    return Fail(labels.error());
  }
  // Returning before `write` leaves the template untouched, without empty sections made by the
  // Mutable calls.
  if (labels->empty()) {
    ctx.logger.Info("controlPlaneNodeLabels is empty");
    return Ok();
  }
  ctx.logger.Info(log::Formatted("[{}] {}", patch, message), {LabelsField(*labels)});
  write(*labels);
  return Ok();
}

}  // namespace

// Serves both the check of single labels and the joined text, so the two see the same texts.
std::vector<std::string> SortLabels(const v1alpha1::StringMap& labels) {
  // std::map iterates in ascending key order.
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& [key, value] : labels) out.push_back(Label(key, value));
  return out;
}

// Returns at the first failure. The release labels are checked before controlPlane is read, so a
// bad release label hides any problem in the operator's labels.
Result<std::string> ComputeControlPlaneNodeLabels(const Context&, const VariableMap& vars) {
  Result<std::optional<std::string_view>> version = helpers::GetStringVariable(vars, "builtin.controlPlane.version");
  // A lookup error and an absent variable end in the same message, and the cause is not passed on.
  // The same holds for DOVAN_DATA below.
  if (!version || !version->has_value()) return Fail("could not load controlPlane version variable");

  Result<std::optional<std::string_view>> raw_data = helpers::GetVariable(vars, "DOVAN_DATA");
  if (!raw_data || !raw_data->has_value()) return Fail("could not load DOVAN_DATA variable");
  ORLAN_ASSIGN_OR_RETURN(const auto& data, DecodeDovanData(vars, **raw_data));
  // The version must match an entry as whole text: "v1.2.3" does not find "v1.2.3+x".
  auto item = data.find(std::string(**version));
  if (item == data.end()) return Fail(fmt::format("cannot find DOVAN_DATA for control plane version {}", **version));
  // Labels are checked one by one before they are joined, so that the error can quote the one
  // refused.
  if (item->second.labels) {
    ORLAN_RETURN_IF_ERROR(CheckNodeLabels(SortLabels(*item->second.labels), "DOVAN_DATA"));
  }
  std::string release = ReleaseLabels(item->second);

  ORLAN_ASSIGN_OR_RETURN(auto raw_cp, helpers::GetVariable(vars, "controlPlane"),
                         "could not get variable controlPlane");
  if (!raw_cp.has_value()) return release;
  ORLAN_ASSIGN_OR_RETURN(const auto& cp,
                         helpers::DecodeVariableText<v1alpha1::ControlPlane>(vars, "controlPlane", *raw_cp, false),
                         "failed to unmarshal controlPlane variable");

  // With controlPlane set but no nodeLabels the separator stays: release "a=1" gives "a=1,". An
  // empty release stays "", which makes the patches skip writing.
  if (!cp.nodeLabels) return release.empty() ? release : release + ",";
  ORLAN_ASSIGN_OR_RETURN(auto labels, ControlPlaneLabels(*cp.nodeLabels));
  ORLAN_RETURN_IF_ERROR(CheckNodeLabels(labels, "controlPlane"));
  return WithOperatorLabels(release, std::move(labels));
}

// Unlike the control-plane variant, this accepts a missing DOVAN_DATA and leaves the release part
// empty. The version is demanded first all the same, even when there is no data to look it up in.
Result<std::string> ComputeWorkerNodeLabels(const Context&, const VariableMap& vars) {
  Result<std::optional<std::string_view>> version = helpers::GetStringVariable(vars, "builtin.machineDeployment.version");
  if (!version || !version->has_value()) return Fail("could not load machineDeployment version variable");

  std::string release;
  ORLAN_ASSIGN_OR_RETURN(auto raw_data, helpers::GetVariable(vars, "DOVAN_DATA"), "could not load DOVAN_DATA variable");
  if (raw_data.has_value()) {
    ORLAN_ASSIGN_OR_RETURN(const auto& data, DecodeDovanData(vars, *raw_data));
    auto item = data.find(std::string(**version));
    if (item == data.end()) {
      return Fail(fmt::format("cannot find DOVAN_DATA for machineDeployment version {}", **version));
    }
    if (item->second.labels) {
      if (auto s = CheckNodeLabels(SortLabels(*item->second.labels), "DOVAN_DATA"); !s) {
        return Fail(std::move(s.error()));
      }
    }
    release = ReleaseLabels(item->second);
  }

  ORLAN_ASSIGN_OR_RETURN(auto raw_labels, helpers::GetVariable(vars, "nodePoolLabels"),
                         "could not get variable nodePoolLabels");
  if (!raw_labels.has_value()) return release;
  ORLAN_ASSIGN_OR_RETURN(auto labels, DecodeNodePoolLabels(*raw_labels));
  ORLAN_RETURN_IF_ERROR(CheckNodeLabels(labels, "nodePoolLabels"));
  // Returned here because WithOperatorLabels adds its comma whenever the release part is not
  // empty: "a=1" with no labels would become "a=1,".
  if (labels.empty()) return release;
  return WithOperatorLabels(release, std::move(labels));
}

// The Mutable calls sit inside the callback, so they run only when there is text to write.
Status PatchControlPlaneNodeLabelsInitConfig(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference&) {
  return WithControlPlaneNodeLabels(
      ctx, vars, "PatchControlPlaneNodeLabelsInitConfig",
      "Setting controlPlaneNodeLabels for Kcp template "
      "kubeadmConfigSpec/initConfiguration/nodeRegistration/kubeletExtraArgs",
      [&](const std::string& labels) {
        tpl.MutableSpec().MutableInitConfiguration().MutableNodeRegistration().SetKubeletExtraArg(kNodeLabelsArg,
                                                                                                  labels);
      });
}

// Uses the same memoized text as the init patch, so the two can run in either order; only the way
// of writing differs.
Status PatchControlPlaneNodeLabelsJoinConfig(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference&) {
  return WithControlPlaneNodeLabels(
      ctx, vars, "PatchControlPlaneNodeLabelsJoinConfig",
      "Patch controlPlaneNodeLabels for Kcp template "
      "kubeadmConfigSpec/joinConfiguration/nodeRegistration/kubeletExtraArgs",
      [&](const std::string& labels) {
        AppendNodeLabels(tpl.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration(), labels);
      });
}

// The class check comes first so that templates of other classes return Ok without needing the
// worker's version or label variables.
Status PatchWorkerNodeLabels(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                             const runtime::HolderReference&) {
  Result<bool> linux_worker = helpers::IsLinuxWorkerFromTemplateVariable(vars);
  if (!linux_worker) {
    ctx.logger.Error(linux_worker.error(), "[PatchWorkerNodeLabels] failed to check if it is Linux worker.");
    return Fail(std::move(linux_worker.error()));
  }
  if (!*linux_worker) return Ok();
  Result<std::string> labels = ComputeWorkerNodeLabels(ctx, vars);
  if (!labels) {
    ctx.logger.Error(labels.error(), "[PatchWorkerNodeLabels] compute worker node labels error.");
    return Fail(std::move(labels.error()));
  }
  ctx.logger.Info(
      "[PatchWorkerNodeLabels] Patch workerNodeLabels for KubeadmConfigTemplate "
      "/spec/template/spec/joinConfiguration/nodeRegistration/kubeletExtraArgs",
      {LabelsField(*labels)});
  // Unlike the control-plane path there is no exit for an empty text: the argument is set even
  // then, to "" if it was absent.
  AppendNodeLabels(tpl.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration(), *labels);
  return Ok();
}

}  // namespace orlan::patches::node
