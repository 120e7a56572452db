#include "topologymutation/variables.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/codec.hpp"
#include "topologymutation/walker.hpp"
#include "util/json.hpp"

namespace orlan::topologymutation {
namespace {

// The builtin record of the Runtime SDK. Decoding overlays a JSON value onto
// the record; encoding leaves out empty members the way its JSON tags do.
using api::Field;
using api::JsonRecord;
using StringMap = api::OrderedMap<std::string>;

struct ObjectMeta {
  StringMap labels;
  StringMap annotations;
  static constexpr auto JsonFields() {
    return JsonRecord<ObjectMeta>("v1beta1.ObjectMeta", Field("labels", &ObjectMeta::labels),
                                  Field("annotations", &ObjectMeta::annotations));
  }
};

struct NameRef {
  std::string name;
  static constexpr auto JsonFields() { return JsonRecord<NameRef>("NameBuiltins", Field("name", &NameRef::name)); }
};

struct Bootstrap {
  std::optional<NameRef> configRef;
  static constexpr auto JsonFields() {
    return JsonRecord<Bootstrap>("MachineBootstrapBuiltins", Field("configRef", &Bootstrap::configRef));
  }
};

struct Topology {
  std::string version;
  std::string class_;
  std::string classNamespace;
  static constexpr auto JsonFields() {
    return JsonRecord<Topology>("ClusterTopologyBuiltins", Field("version", &Topology::version),
                                Field("class", &Topology::class_), Field("classNamespace", &Topology::classNamespace));
  }
};

struct Network {
  std::optional<std::string> serviceDomain;
  std::vector<std::string> services;
  std::vector<std::string> pods;
  std::string ipFamily;
  static constexpr auto JsonFields() {
    return JsonRecord<Network>("ClusterNetworkBuiltins", Field("serviceDomain", &Network::serviceDomain),
                               Field("services", &Network::services), Field("pods", &Network::pods),
                               Field("ipFamily", &Network::ipFamily));
  }
};

struct Cluster {
  std::string name;
  std::string uid;
  std::string namespace_;
  std::optional<ObjectMeta> metadata;
  std::optional<Topology> topology;
  std::optional<Network> network;
  static constexpr auto JsonFields() {
    return JsonRecord<Cluster>("ClusterBuiltins", Field("name", &Cluster::name), Field("uid", &Cluster::uid),
                               Field("namespace", &Cluster::namespace_), Field("metadata", &Cluster::metadata),
                               Field("topology", &Cluster::topology), Field("network", &Cluster::network));
  }
};

struct ControlPlaneMachineTemplate {
  NameRef infrastructureRef;
  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlaneMachineTemplate>(
        "ControlPlaneMachineTemplateBuiltins",
        Field("infrastructureRef", &ControlPlaneMachineTemplate::infrastructureRef));
  }
};

struct ControlPlane {
  std::string version;
  std::optional<ObjectMeta> metadata;
  std::string name;
  std::optional<int64_t> replicas;
  std::optional<ControlPlaneMachineTemplate> machineTemplate;
  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlane>("ControlPlaneBuiltins", Field("version", &ControlPlane::version),
                                    Field("metadata", &ControlPlane::metadata), Field("name", &ControlPlane::name),
                                    Field("replicas", &ControlPlane::replicas),
                                    Field("machineTemplate", &ControlPlane::machineTemplate));
  }
};

// A machine deployment or a machine pool.
struct MachineSet {
  std::string version;
  std::optional<ObjectMeta> metadata;
  std::string class_;
  std::string name;
  std::string topologyName;
  std::optional<int64_t> replicas;
  std::optional<Bootstrap> bootstrap;
  std::optional<NameRef> infrastructureRef;
  static constexpr auto JsonFields() {
    return JsonRecord<MachineSet>("MachineDeploymentBuiltins", Field("version", &MachineSet::version),
                                  Field("metadata", &MachineSet::metadata), Field("class", &MachineSet::class_),
                                  Field("name", &MachineSet::name), Field("topologyName", &MachineSet::topologyName),
                                  Field("replicas", &MachineSet::replicas), Field("bootstrap", &MachineSet::bootstrap),
                                  Field("infrastructureRef", &MachineSet::infrastructureRef));
  }
};

struct Builtins {
  std::optional<Cluster> cluster;
  std::optional<ControlPlane> controlPlane;
  std::optional<MachineSet> machineDeployment;
  std::optional<MachineSet> machinePool;
  static constexpr auto JsonFields() {
    return JsonRecord<Builtins>(
        "v1alpha1.Builtins", Field("cluster", &Builtins::cluster), Field("controlPlane", &Builtins::controlPlane),
        Field("machineDeployment", &Builtins::machineDeployment), Field("machinePool", &Builtins::machinePool));
  }
};

constexpr std::string_view kMergeFailure = "failed to unmarshal builtin variable";

// Overlays each value in turn onto one builtin record and encodes the result.
template <class Values, class ParsedOf>
Result<json::value> MergeBuiltins(const Values& values, ParsedOf parsed_of) {
  Builtins merged;
  for (const auto& value : values) {
    const Result<json::value>& parsed = parsed_of(value);
    if (!parsed) return FailWrap(kMergeFailure, parsed.error());
    if (auto s = api::DecodeInto(*parsed, merged, api::Dialect::kBuiltin); !s)
      return FailWrap(kMergeFailure, s.error());
  }
  return api::Encode(merged);
}

// Values met in earlier requests on this thread, by their JSON text. What a
// value's memo holds (its parsed form, decoded records, resolved paths, texts
// for log lines) is made from its text alone, so a value sent again, as the
// topology controller does on every reconcile of a cluster, starts with all of
// it already made. Merged builtin values are kept by the texts they were
// merged from. Bounded: the whole cache is dropped when it holds too much,
// and large values are never kept.
class ValueCache {
 public:
  // The kept value with this text, or a new one (kept when small enough).
  VariableValue Value(std::string_view text) {
    if (auto it = values_.find(text); it != values_.end()) return it->second;
    VariableValue value{std::string(text)};
    if (text.size() <= kMaxKeptBytes) Keep(values_, value.Text(), value);
    return value;
  }

  // The merged builtin value of `low` and `high` (the later wins), when kept.
  const VariableValue* Merged(std::string_view low, std::string_view high) {
    MergeKey(low, high);
    auto it = merged_.find(key_);
    return it != merged_.end() ? &it->second : nullptr;
  }
  void Clear() {
    values_.clear();
    merged_.clear();
    bytes_ = 0;
  }
  void KeepMerged(std::string_view low, std::string_view high, const VariableValue& merged) {
    if (low.size() + high.size() > kMaxKeptBytes) return;
    MergeKey(low, high);
    Keep(merged_, key_, merged);
  }

 private:
  static constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 10;
  static constexpr std::size_t kMaxBytes = std::size_t{512} << 10;  // of texts, per handler thread
  static constexpr std::size_t kMaxValues = 1024;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Map = std::unordered_map<std::string, VariableValue, Hash, std::equal_to<>>;

  void MergeKey(std::string_view low, std::string_view high) {
    key_.assign(low);
    key_ += '\0';  // never inside JSON text
    key_ += high;
  }
  void Keep(Map& map, std::string_view key, const VariableValue& value) {
    if (bytes_ + key.size() > kMaxBytes || values_.size() + merged_.size() >= kMaxValues) Clear();
    map.emplace(std::string(key), value);
    bytes_ += key.size();
  }

  Map values_;
  Map merged_;
  std::string key_;
  std::size_t bytes_ = 0;
};

ValueCache& Cache() {
  thread_local ValueCache cache;
  return cache;
}

}  // namespace

VariableMap ToMap(const std::vector<runtime::Variable>& variables) {
  VariableMap m;
  thread_local std::string text;
  for (const auto& v : variables) {
    if (v.raw != nullptr) {
      text.clear();
      AppendJson(text, *v.raw);  // the text json::serialize gives
      m.insert_or_assign(v.name, Cache().Value(text));
    } else {
      m.insert_or_assign(v.name, Cache().Value(v.value));
    }
  }
  return m;
}

namespace {

// A copy of the variables of a request or an item, to know them when they are
// sent again.
struct KeptVariable {
  std::string name;
  std::string text;  // when the variable came as a text
  std::optional<json::value> raw;
};

struct KeptVariables {
  std::vector<KeptVariable> variables;
  std::size_t bytes = 0;
  std::uint64_t hash = 0;

  static std::uint64_t Hash(const std::vector<runtime::Variable>& from) {
    std::uint64_t h = MixHash(0, from.size());
    for (const auto& v : from) {
      h = MixHash(h, TextHash(v.name));
      h = v.raw != nullptr ? JsonTextHash(*v.raw, h) : MixHash(MixHash(h, 1), TextHash(v.value));
    }
    return h;
  }

  KeptVariables(const std::vector<runtime::Variable>& from, std::uint64_t from_hash) : hash(from_hash) {
    variables.reserve(from.size());
    for (const auto& v : from) {
      KeptVariable& k = variables.emplace_back(KeptVariable{v.name, {}, {}});
      if (v.raw != nullptr) {
        k.raw.emplace(*v.raw, json::storage_ptr());  // not the request's storage, which goes with it
        bytes += JsonBytes(*v.raw);
      } else {
        k.text = v.value;
      }
      bytes += sizeof(KeptVariable) + v.name.size() + k.text.size();
    }
  }

  bool Same(const std::vector<runtime::Variable>& other) const {
    if (other.size() != variables.size()) return false;  // the hash was compared first
    for (std::size_t i = 0; i < other.size(); ++i) {
      const runtime::Variable& v = other[i];
      const KeptVariable& k = variables[i];
      if (v.name != k.name || (v.raw != nullptr) != k.raw.has_value()) return false;
      if (v.raw != nullptr ? !SameJsonText(*v.raw, *k.raw) : v.value != k.text) return false;
    }
    return true;
  }
};

// The first of `kept` made from `variables`, whose hash is `hash`; `from`
// gives an entry's KeptVariables. At most kMaxCompared entries of the same
// hash are compared in full. Null when none is found.
template <class Range, class From>
auto FindKept(Range& kept, const std::vector<runtime::Variable>& variables, std::uint64_t hash, From from)
    -> decltype(&*std::begin(kept)) {
  int compared = 0;
  for (auto& entry : kept) {
    const KeptVariables& k = from(entry);
    if (k.hash != hash) continue;
    if (k.Same(variables)) return &entry;
    if (++compared == kMaxCompared) break;
  }
  return nullptr;
}

}  // namespace

// The maps made from one request's variables: theirs and those of the items
// met with them.
struct RequestVariables::Kept {
  Kept(const std::vector<runtime::Variable>& variables, std::uint64_t hash)
      : from(variables, hash), map(ToMap(variables)) {}

  struct Item {
    KeptVariables from;
    std::shared_ptr<const VariableMap> map;
  };
  KeptVariables from;
  VariableMap map;
  std::vector<Item> items;
};

namespace {

// The maps of the requests met on this thread, by the variables they were made
// from: the topology controller sends the same variables on every reconcile of
// a cluster. Bounded like the kept values: dropped as a whole when full.
class MapCache {
 public:
  std::shared_ptr<RequestVariables::Kept> For(const std::vector<runtime::Variable>& variables) {
    const std::uint64_t hash = KeptVariables::Hash(variables);
    const auto request_from = [](const auto& kept) -> const KeptVariables& { return kept->from; };
    if (const auto* found = FindKept(requests_, variables, hash, request_from)) return *found;
    auto kept = std::make_shared<RequestVariables::Kept>(variables, hash);
    if (kept->from.bytes <= kMaxKeptBytes) {
      if (bytes_ + kept->from.bytes > kMaxBytes || requests_.size() >= kMaxRequests) Clear();
      requests_.push_back(kept);
      bytes_ += kept->from.bytes;
    }
    return kept;
  }

  // Whether the item variables `from` may be kept with the request's maps
  // (which must be kept themselves).
  bool MayKeep(const RequestVariables::Kept& request, const KeptVariables& from) {
    if (from.bytes > kMaxKeptBytes || request.items.size() >= kMaxItems || bytes_ + from.bytes > kMaxBytes) {
      return false;
    }
    if (std::ranges::none_of(requests_, [&](const auto& kept) { return kept.get() == &request; })) return false;
    bytes_ += from.bytes;
    return true;
  }

  void Clear() {
    requests_.clear();
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 10;
  static constexpr std::size_t kMaxBytes = std::size_t{2} << 20;  // per handler thread
  static constexpr std::size_t kMaxRequests = 64;
  static constexpr std::size_t kMaxItems = 64;  // per request

  std::vector<std::shared_ptr<RequestVariables::Kept>> requests_;
  std::size_t bytes_ = 0;
};

MapCache& Maps() {
  thread_local MapCache maps;
  return maps;
}

}  // namespace

RequestVariables::RequestVariables(const std::vector<runtime::Variable>& variables) : kept_(Maps().For(variables)) {}

RequestVariables::~RequestVariables() = default;

Result<std::shared_ptr<const VariableMap>> RequestVariables::ForItem(const std::vector<runtime::Variable>& variables) {
  const std::uint64_t hash = KeptVariables::Hash(variables);
  const auto item_from = [](const auto& item) -> const KeptVariables& { return item.from; };
  if (const auto* found = FindKept(kept_->items, variables, hash, item_from)) return found->map;
  const VariableMap own = ToMap(variables);
  ORLAN_ASSIGN_OR_RETURN(VariableMap merged, MergeVariableMaps({&kept_->map, &own}));
  auto map = std::make_shared<const VariableMap>(std::move(merged));
  KeptVariables from(variables, hash);
  if (Maps().MayKeep(*kept_, from)) kept_->items.push_back({std::move(from), map});
  return map;
}

void ForgetKeptValues() {
  Cache().Clear();
  Maps().Clear();
  ForgetKeptItems();
}

Result<std::string> MergeBuiltinVariables(const std::vector<std::string_view>& values) {
  ORLAN_ASSIGN_OR_RETURN(auto merged, MergeBuiltins(values, [](std::string_view raw) { return ParseJson(raw); }));
  return json::serialize(merged);
}

Result<VariableMap> MergeVariableMaps(const std::vector<const VariableMap*>& maps) {
  VariableMap result;
  if (maps.empty()) return result;
  result = *maps.front();  // a plain copy, in order: no lookups
  for (std::size_t i = 1; i < maps.size(); ++i) {
    for (const auto& [name, value] : *maps[i]) {
      if (name == kBuiltinVariable) {
        if (auto it = result.find(name); it != result.end()) {
          if (const VariableValue* kept = Cache().Merged(it->second.Text(), value.Text())) {
            it->second = *kept;
            continue;
          }
          // Each value is parsed once (its memo), however many items share it.
          const VariableValue* pair[] = {&it->second, &value};
          auto merged =
              MergeBuiltins(pair, [](const VariableValue* v) -> const Result<json::value>& { return v->Parsed(); });
          if (!merged) return FailWrap("failed to merge builtin variables", merged.error());
          std::string text = json::serialize(*merged);
          VariableValue merged_value(std::move(text), std::move(*merged));
          Cache().KeepMerged(it->second.Text(), value.Text(), merged_value);
          it->second = std::move(merged_value);
          continue;
        }
      }
      result.insert_or_assign(name, value);
    }
  }
  return result;
}

}  // namespace orlan::topologymutation
