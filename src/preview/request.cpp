/*
 * Turns a list of manifests into one request by following references: from the single Cluster to
 * its ClusterClass, from the class to the external patch and the templates, and from each template
 * in use to a request item. Collect must run first, because it sorts the manifests into lists and
 * later steps keep raw pointers into those lists and into the caller's documents. Errors gather in
 * the shared result while work goes on, so one run reports as many as it can; only a failure that
 * leaves nothing to follow ends it early. Names and uids are hashed from their purpose, which
 * keeps repeated runs identical.
 */
#include "preview/request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "api/registry.hpp"
#include "api/runtime.hpp"
#include "handlers/handlers.hpp"
#include "preview/variables.hpp"
#include "util/gofmt.hpp"

namespace orlan::preview {
namespace {

// Compared against the group part of an apiVersion only, so both v1beta1 and v1beta2 manifests are
// recognised.
constexpr std::string_view kClusterGroup = "cluster.x-k8s.io";
constexpr std::string_view kHooksApiVersion = "hooks.runtime.cluster.x-k8s.io/v1alpha1";
// Kubernetes object names: at most 63 characters where they end in a label.
constexpr std::size_t kMaxGeneratedBase = 58;  // 63 less the 5 random characters

// "cluster.x-k8s.io/v1beta1" gives "cluster.x-k8s.io"; a core version such as "v1" has no slash
// and gives an empty group. The result is a view into the argument and must not outlive it.
std::string_view GroupOf(std::string_view api_version) {
  const std::size_t slash = api_version.find('/');
  return slash == std::string_view::npos ? std::string_view{} : api_version.substr(0, slash);
}

// The counterpart of GroupOf: without a slash the whole text is the version, so "v1" stays "v1".
// This too is a view into the argument.
std::string_view VersionOf(std::string_view api_version) {
  const std::size_t slash = api_version.find('/');
  return slash == std::string_view::npos ? api_version : api_version.substr(slash + 1);
}

// A missing field and a field of another type both read as empty, so callers only test empty(). A
// numeric name is therefore reported as a missing one.
std::string TextAt(const json::value& root, std::initializer_list<std::string_view> path) {
  const json::value* v = At(root, path);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The identifying fields of one manifest, copied out for lookups. The doc pointer refers to the
// caller's document, and ns may be empty until Collect fills it in.
struct Object {
  const Document* doc = nullptr;
  std::string api_version;
  std::string kind;
  std::string ns;
  std::string name;

  // Goes into the uid seed in Run, so a change of this format changes the generated uids.
  std::string Id() const { return fmt::format("{} {}/{}", kind, ns, name); }
};

// A template reference of the class: where it is written and what it names.
struct Ref {
  std::string path;  // field path in the ClusterClass
  std::string api_version;
  std::string kind;
  std::string ns;
  std::string name;
};

// Five characters as Kubernetes' name generator draws them, taken from a hash
// of what the object is for, so that the same manifests give the same names.
std::string Suffix(std::string_view seed) {
  // 27 characters without vowels or the digits 0, 1 and 3, so that a random suffix does not spell
  // words.
  constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::uint64_t h = TextHash(seed);
  std::string out;
  // Reads the hash as base-27 digits, lowest first. A hash of 30 gives index 3, 'f', and leaves 1;
  // that gives 'c' and leaves 0, and the hash is then mixed again with the position so the
  // remaining characters are not all 'b'.
  for (int i = 0; i < 5; ++i) {
    out += kAlphabet[h % kAlphabet.size()];
    h /= kAlphabet.size();
    if (h == 0) h = MixHash(TextHash(seed), static_cast<std::uint64_t>(i));
  }
  return out;
}

// A uid in the form of a UUID (version 4 bits set), from the same kind of hash.
std::string Uid(std::string_view seed) {
  // The two hashes print as 32 hex digits, cut into groups of 8, 4, 4, 4 and 12. Digit 12 is
  // replaced by the version, 4, and digit 16 by the variant, which the top two bits of b pick: if
  // b starts with hex c, those bits are 3 and the variant is 'b'.
  const std::uint64_t a = TextHash(seed);
  const std::uint64_t b = MixHash(a, TextHash("uid"));
  const std::string hex = fmt::format("{:016x}{:016x}", a, b);
  return fmt::format("{}-{}-4{}-{}{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3), "89ab"[b >> 62],
                     hex.substr(17, 3), hex.substr(20, 12));
}

// Good for one Run only, since every return there moves the result out. It holds references to the
// documents and options, which must outlive it.
class Builder {
 public:
  Builder(const std::vector<Document>& documents, const BuildOptions& options)
      : documents_(documents), options_(options) {}

  BuildResult Run();

 private:
  // Recording an error does not stop anything by itself; the callers decide whether to go on, and
  // Run withholds the request at the end if the list is not empty.
  void Error(std::string text) { result_.errors.push_back(std::move(text)); }
  void Note(std::string text) { result_.notes.push_back(std::move(text)); }
  bool Collect();
  std::optional<Ref> ReadRef(const json::value& holder, std::initializer_list<std::string_view> v1beta1,
                             std::initializer_list<std::string_view> v1beta2, const std::string& path, bool required);
  const Object* FindTemplate(const Ref& ref);
  std::string GenerateName(const json::value* strategy, std::string_view strategy_path, std::string_view topology,
                           std::string_view role);
  const json::value* SelectPatch();

  const std::vector<Document>& documents_;
  const BuildOptions& options_;
  BuildResult result_;
  // cluster_, class_ and the pointers FindTemplate returns point into these vectors, so nothing
  // may be added to them once Collect has returned.
  std::vector<Object> clusters_;
  std::vector<Object> classes_;
  std::vector<Object> templates_;
  // Null until Run has resolved them. ReadRef, FindTemplate and SelectPatch use class_ without a
  // check, and GenerateName uses both.
  const Object* cluster_ = nullptr;
  const Object* class_ = nullptr;
  // Chooses between the two field layouts of a ClusterClass. It must be set before SelectPatch or
  // ReadRef runs, or they look under the v1beta1 names.
  bool class_v1beta2_ = false;
};

// Returns false if any manifest was faulty, not only when the Cluster is missing. The loop carries
// on past a bad manifest so that all of them are reported together.
bool Builder::Collect() {
  std::size_t others = 0;
  for (const Document& doc : documents_) {
    if (!doc.value.is_object()) {
      Error(fmt::format("{}: not a Kubernetes object", doc.source));
      continue;
    }
    Object o{&doc, TextAt(doc.value, {"apiVersion"}), TextAt(doc.value, {"kind"}),
             TextAt(doc.value, {"metadata", "namespace"}), TextAt(doc.value, {"metadata", "name"})};
    if (o.api_version.empty() || o.kind.empty()) {
      Error(fmt::format("{}: not a Kubernetes object: apiVersion and kind are required", doc.source));
      continue;
    }
    if (o.name.empty()) {
      Error(fmt::format("{}: {} {}: metadata.name: Required value", doc.source, o.api_version, o.kind));
      continue;
    }
    // Cluster and ClusterClass count only in the Cluster API group, since another API may have a
    // kind of the same name. Such a manifest falls through to the others.
    const bool capi = GroupOf(o.api_version) == kClusterGroup;
    if (capi && o.kind == "Cluster") {
      clusters_.push_back(std::move(o));
    } else if (capi && o.kind == "ClusterClass") {
      classes_.push_back(std::move(o));
    } else if (o.kind.ends_with("Template")) {
      // Templates are taken from any group, because infrastructure providers define their own;
      // FindTemplate compares the group later. The suffix test also guarantees that a template's
      // kind ends in "Template", which Run relies on when it cuts that ending off.
      templates_.push_back(std::move(o));
    } else {
      ++others;
    }
  }
  if (others > 0) Note(fmt::format("{} manifest(s) of other kinds are not used", others));
  if (clusters_.empty()) {
    Error("no Cluster (cluster.x-k8s.io) among the manifests");
    return false;
  }
  if (clusters_.size() > 1) {
    std::vector<std::string> names;
    // This runs before empty namespaces are filled in, so a Cluster without one is listed by its
    // bare name.
    for (const auto& c : clusters_) names.push_back(c.ns.empty() ? c.name : c.ns + "/" + c.name);
    Error(fmt::format("{} Clusters among the manifests ({}): the preview takes one at a time", clusters_.size(),
                      fmt::join(names, ", ")));
    return false;
  }
  // Manifests without a namespace are in the Cluster's, as `kubectl apply -n` would put them.
  const std::string ns = clusters_[0].ns.empty() ? "default" : clusters_[0].ns;
  // Lookups of classes and templates compare namespaces exactly, so the gaps have to be filled
  // before the first lookup. With no namespace on the Cluster either, everything without one lands
  // in "default"; a namespace that is written stays.
  for (auto* list : {&clusters_, &classes_, &templates_}) {
    for (auto& o : *list) {
      if (o.ns.empty()) o.ns = ns;
    }
  }
  return result_.errors.empty();
}

// Follows the path that fits the class's version from holder down to the reference. The path
// argument only prefixes error texts: "spec.workers.machineDeployments[0]" with the steps
// bootstrap and templateRef is reported as
// "spec.workers.machineDeployments[0].bootstrap.templateRef".
std::optional<Ref> Builder::ReadRef(const json::value& holder, std::initializer_list<std::string_view> v1beta1,
                                    std::initializer_list<std::string_view> v1beta2, const std::string& path,
                                    bool required) {
  const json::value* ref = At(holder, class_v1beta2_ ? v1beta2 : v1beta1);
  std::string where = path;
  for (std::string_view step : class_v1beta2_ ? v1beta2 : v1beta1) {
    if (!where.empty()) where += '.';
    where += step;
  }
  if (ref == nullptr || !ref->is_object()) {
    // An optional reference that is absent gives nullopt without an error, while one that is
    // present but incomplete is an error further down even if it is optional.
    if (required) Error(fmt::format("ClusterClass {}/{}: {}: Required value", class_->ns, class_->name, where));
    return std::nullopt;
  }
  Ref out{where, TextAt(*ref, {"apiVersion"}), TextAt(*ref, {"kind"}), TextAt(*ref, {"namespace"}),
          TextAt(*ref, {"name"})};
  // A reference without a namespace means the class's own namespace, which need not be the
  // Cluster's.
  if (out.ns.empty()) out.ns = class_->ns;
  if (out.kind.empty() || out.name.empty() || out.api_version.empty()) {
    Error(fmt::format("ClusterClass {}/{}: {}: Invalid value: {}: apiVersion, kind and name are required", class_->ns,
                      class_->name, where, ShownValue(*ref)));
    return std::nullopt;
  }
  return out;
}

// Only the group of the apiVersion has to match, so a reference that says v1beta1 finds a manifest
// written as v1beta2. The first match in manifest order is returned.
const Object* Builder::FindTemplate(const Ref& ref) {
  for (const Object& t : templates_) {
    if (t.kind == ref.kind && t.name == ref.name && t.ns == ref.ns &&
        GroupOf(t.api_version) == GroupOf(ref.api_version)) {
      return &t;
    }
  }
  Error(fmt::format("ClusterClass {}/{}: {}: Not found: {} {} {}/{} is not among the manifests", class_->ns,
                    class_->name, ref.path, ref.api_version, ref.kind, ref.ns, ref.name));
  return nullptr;
}

// The name the controller gives a new object: the class's naming template, or
// the default one, with "{{ .random }}" drawn as Suffix does.
std::string Builder::GenerateName(const json::value* strategy, std::string_view strategy_path,
                                  std::string_view topology, std::string_view role) {
  // The role in the seed keeps the control plane and the pools of one Cluster apart. No position
  // enters it, so reordering the pools leaves their names alone.
  const std::string random = Suffix(fmt::format("{}/{}/{}", cluster_->ns, cluster_->name, role));
  const json::value* tpl = strategy != nullptr ? At(*strategy, {"template"}) : nullptr;
  // Without a naming template the base is "<cluster>-" for the control plane, where topology is
  // empty, and "<cluster>-<topology>-" for a worker pool.
  if (tpl == nullptr || !tpl->is_string()) {
    std::string base =
        topology.empty() ? fmt::format("{}-", cluster_->name) : fmt::format("{}-{}-", cluster_->name, topology);
    // Cuts the base, not the suffix, so the random part survives whole. A base of 60 characters
    // loses its last 2, the trailing dash among them, and the name comes to 58 + 5 = 63.
    if (base.size() > kMaxGeneratedBase) base.resize(kMaxGeneratedBase);
    return base + random;
  }
  const std::string_view text = tpl->get_string();
  std::string out;
  std::size_t i = 0;
  // Copies literal text and replaces each action. For a cluster c1, "{{ .cluster.name }}-cp-{{
  // .random }}" becomes "c1-cp-" and the five characters.
  while (i < text.size()) {
    const std::size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::size_t close = text.find("}}", open);
    if (close == std::string_view::npos) {
      Error(fmt::format("ClusterClass {}/{}: {}.template: Invalid value: {}: unterminated action", class_->ns,
                        class_->name, strategy_path, gofmt::Quote(text)));
      // The empty name is never sent: the error just recorded keeps Run from building the request,
      // and Run meanwhile goes on to look for other faults.
      return {};
    }
    // The closing braces are searched from the opening ones, and those two characters are '{', so
    // close is at least open + 2 and the length cannot wrap. An empty action "{{}}" gives an empty
    // field, which is refused below.
    std::string_view field = text.substr(open + 2, close - open - 2);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    if (field == ".cluster.name") {
      out += cluster_->name;
    } else if (field == ".random") {
      out += random;
    } else if (field == ".machineDeployment.topologyName" && !topology.empty()) {
      // Reached only with a topology name, so a control plane strategy that uses this field ends
      // in the error below.
      out += topology;
    } else {
      Error(
          fmt::format("ClusterClass {}/{}: {}.template: Invalid value: {}: the preview knows .cluster.name, "
                      ".random and .machineDeployment.topologyName only",
                      class_->ns, class_->name, strategy_path, gofmt::Quote(text)));
      return {};
    }
    i = close + 2;
  }
  return out;
}

// The class's external patch this request is for.
const json::value* Builder::SelectPatch() {
  // The patches are sorted into inline and external ones first, so that the notes and errors can
  // list them by name. The returned pointer refers into the class's document.
  const json::value* patches = At(class_->doc->value, {"spec", "patches"});
  const std::string where = fmt::format("ClusterClass {}/{}: spec.patches", class_->ns, class_->name);
  std::vector<const json::value*> ours;
  std::vector<std::string> inline_names;
  std::vector<std::string> all_external;
  if (patches != nullptr && patches->is_array()) {
    for (const auto& p : patches->get_array()) {
      const std::string name = TextAt(p, {"name"});
      const json::value* external = At(p, {"external"});
      // A patch without an external section counts as inline.
      if (external == nullptr) {
        inline_names.push_back(name);
        continue;
      }
      all_external.push_back(name);
      // The field was renamed between the two class versions; reading the wrong one would give an
      // empty handler name and no match.
      const std::string extension =
          TextAt(*external, {class_v1beta2_ ? "generatePatchesExtension" : "generateExtension"});
      // A patch name given in the options decides alone, whatever handler that patch calls.
      // Otherwise the part before the first dot must be the handler: "generate-patches.example"
      // matches, "generate-patches-v2.example" does not.
      const bool named = !options_.patch.empty() ? name == options_.patch
                                                 : extension.substr(0, extension.find('.')) == kGeneratePatchesHandler;
      if (named) ours.push_back(&p);
    }
  }
  if (!inline_names.empty()) {
    Note(fmt::format("the class's inline patches are not applied: {}", fmt::join(inline_names, ", ")));
  }
  if (ours.empty()) {
    if (!options_.patch.empty()) {
      Error(fmt::format("{}: Not found: no external patch named {} (external patches: {})", where,
                        gofmt::Quote(options_.patch),
                        all_external.empty() ? std::string("none") : fmt::format("{}", fmt::join(all_external, ", "))));
    } else {
      Error(fmt::format("{}: Not found: no external patch calls a {}.<extension> handler", where,
                        kGeneratePatchesHandler));
    }
    return nullptr;
  }
  // There is no order of preference among several matches, as each may carry its own settings.
  if (ours.size() > 1) {
    std::vector<std::string> names;
    for (const auto* p : ours) names.push_back(TextAt(*p, {"name"}));
    Error(fmt::format("{}: several external patches call this extension ({}): pick one with --patch", where,
                      fmt::join(names, ", ")));
    return nullptr;
  }
  for (const auto& name : all_external) {
    if (name != TextAt(*ours[0], {"name"})) Note(fmt::format("external patch {} is not applied", name));
  }
  return ours[0];
}

// The builtin object becomes one more variable, put last under the name "builtin", and is left out
// when empty. Cluster values travel in the request's list, while the items carry only their
// controlPlane or machineDeployment part.
json::value ToVariables(const std::vector<NamedValue>& values, json::object builtin) {
  json::array out;
  for (const auto& v : values) out.push_back(json::object{{"name", v.name}, {"value", v.value}});
  if (!builtin.empty()) out.push_back(json::object{{"name", "builtin"}, {"value", std::move(builtin)}});
  return out;
}

// Describes the object that refers to a template. The field path tells apart two templates held by
// one object, such as a MachineDeployment's bootstrap and infrastructure templates.
json::object Holder(std::string_view api_version, std::string_view kind, std::string_view ns, std::string_view name,
                    std::string_view field_path) {
  return json::object{
      {"apiVersion", api_version}, {"kind", kind}, {"namespace", ns}, {"name", name}, {"fieldPath", field_path}};
}

// The order matters: Collect, the Cluster, its class, the class's version, the patch and its
// settings, the variable definitions, and only then the templates and names. The result is a
// member, so each return has to move it explicitly to avoid a copy.
BuildResult Builder::Run() {
  if (!Collect()) return std::move(result_);
  cluster_ = &clusters_[0];
  const json::value& cluster = cluster_->doc->value;
  const std::string cluster_version(VersionOf(cluster_->api_version));
  // The version decides which topology fields are read below, so one with an unknown layout is
  // refused instead of read as empty.
  if (cluster_version != "v1beta1" && cluster_version != "v1beta2") {
    Error(
        fmt::format("Cluster {}/{}: apiVersion: Unsupported value: {}: supported values: \"cluster.x-k8s.io/v1beta1\", "
                    "\"cluster.x-k8s.io/v1beta2\"",
                    cluster_->ns, cluster_->name, gofmt::Quote(cluster_->api_version)));
    return std::move(result_);
  }
  const std::string cluster_id = fmt::format("Cluster {}/{}", cluster_->ns, cluster_->name);
  const json::value* topology = At(cluster, {"spec", "topology"});
  if (topology == nullptr || !topology->is_object()) {
    Error(fmt::format("{}: spec.topology: Required value: the preview takes a Cluster with a managed topology",
                      cluster_id));
    return std::move(result_);
  }
  const bool v1beta2 = cluster_version == "v1beta2";
  const std::string class_field = v1beta2 ? "spec.topology.classRef.name" : "spec.topology.class";
  const std::string class_name = v1beta2 ? TextAt(*topology, {"classRef", "name"}) : TextAt(*topology, {"class"});
  std::string class_ns = v1beta2 ? TextAt(*topology, {"classRef", "namespace"}) : TextAt(*topology, {"classNamespace"});
  if (class_ns.empty()) class_ns = cluster_->ns;
  const std::string version = TextAt(*topology, {"version"});
  if (class_name.empty()) {
    Error(fmt::format("{}: {}: Required value", cluster_id, class_field));
    return std::move(result_);
  }
  // Does not return, unlike the missing class name above: the class can still be resolved and its
  // faults reported in the same run.
  if (version.empty()) Error(fmt::format("{}: spec.topology.version: Required value", cluster_id));
  // Name and namespace must both match. There is no break, so if two manifests define the same
  // class, the later one is used.
  for (const Object& c : classes_) {
    if (c.name == class_name && c.ns == class_ns) class_ = &c;
  }
  if (class_ == nullptr) {
    std::vector<std::string> present;
    for (const Object& c : classes_) present.push_back(c.ns + "/" + c.name);
    Error(fmt::format("{}: {}: Invalid value: {}: no ClusterClass {}/{} among the manifests (found: {})", cluster_id,
                      class_field, gofmt::Quote(class_name), class_ns, class_name,
                      present.empty() ? std::string("none") : fmt::format("{}", fmt::join(present, ", "))));
    return std::move(result_);
  }
  // Read from the class and not from the Cluster, since the two manifests may be written in
  // different versions.
  class_v1beta2_ = VersionOf(class_->api_version) == "v1beta2";
  const json::value& cc = class_->doc->value;

  // The settings and the definitions the extension publishes for them.
  const json::value* patch = SelectPatch();
  if (patch == nullptr) return std::move(result_);
  result_.patch = TextAt(*patch, {"name"});
  json::object settings;
  if (const json::value* s = At(*patch, {"external", "settings"}); s != nullptr && s->is_object()) {
    for (const auto& kv : s->get_object()) {
      // Settings are handed to the discovery call as strings, so values of other types are dropped
      // here, from the request as well.
      if (kv.value().is_string()) settings[kv.key()] = kv.value();
    }
  }
  // Discovery gets the same settings as the request will carry, so the variables are checked
  // against the definitions published for exactly these settings.
  runtime::DiscoverVariablesRequest discover;
  for (const auto& kv : settings) discover.settings.emplace(kv.key(), kv.value().get_string());
  const handlers::ExtensionHandlers handlers = handlers::NewExtensionHandlers(api::Registry::Default());
  runtime::DiscoverVariablesResponse discovered;
  handlers.DiscoverVariables(Context{log::Logger{}.WithName("render")}, discover, discovered);
  std::vector<VariableDefinition> definitions;
  if (!discovered.variables.empty()) {
    // The handler returns the definitions as JSON text. Text that does not parse and JSON that is
    // not an array both end in the same "not a list" error.
    auto parsed = ParseJson(discovered.variables);
    auto defs = parsed && parsed->is_array() ? DefinitionsFrom(parsed->get_array())
                                             : Result<std::vector<VariableDefinition>>(Fail("not a list"));
    if (!defs) {
      Error(fmt::format("the extension's variable definitions: {}", defs.error().message()));
      return std::move(result_);
    }
    definitions = std::move(*defs);
  }

  if (definitions.empty()) {
    // Only a note, because a Cluster that sets no variables can still be previewed; those it does
    // set fail below as not defined.
    Note(fmt::format("the extension publishes no variable definitions for these settings (flavor {}): every "
                     "variable is refused",
                     gofmt::Quote(settings.contains("flavor") ? std::string_view(settings.at("flavor").get_string())
                                                               : std::string_view())));
  }
  // The flag true means the full set is built: defaults are created for absent variables and
  // missing required ones are errors. The pools' overrides pass false.
  std::vector<NamedValue> globals =
      DefaultAndCheck(definitions, At(*topology, {"variables"}), "spec.topology.variables", true, result_.errors);

  // Templates of the class.
  const std::optional<Ref> infra_ref =
      ReadRef(cc, {"spec", "infrastructure", "ref"}, {"spec", "infrastructure", "templateRef"}, "", true);
  const std::optional<Ref> cp_ref =
      ReadRef(cc, {"spec", "controlPlane", "ref"}, {"spec", "controlPlane", "templateRef"}, "", true);
  const std::optional<Ref> cp_machine_ref =
      ReadRef(cc, {"spec", "controlPlane", "machineInfrastructure", "ref"},
              {"spec", "controlPlane", "machineInfrastructure", "templateRef"}, "", false);
  // A null here was either reported already or is the optional machine template being absent, and
  // add_item passes over it.
  const Object* infra = infra_ref ? FindTemplate(*infra_ref) : nullptr;
  const Object* cp = cp_ref ? FindTemplate(*cp_ref) : nullptr;
  const Object* cp_machine = cp_machine_ref ? FindTemplate(*cp_machine_ref) : nullptr;

  // Builtin values.
  json::object cluster_builtin{{"name", cluster_->name}, {"namespace", cluster_->ns}};
  cluster_builtin["topology"] = json::object{{"version", version}, {"class", class_name}};
  // Only the network fields that the Cluster sets are copied, so an unset one stays absent and
  // does not appear as an empty value.
  if (const json::value* network = At(cluster, {"spec", "clusterNetwork"});
      network != nullptr && network->is_object()) {
    json::object n;
    if (const std::string domain = TextAt(*network, {"serviceDomain"}); !domain.empty()) n["serviceDomain"] = domain;
    if (const json::value* b = At(*network, {"services", "cidrBlocks"}); b != nullptr && b->is_array())
      n["services"] = *b;
    if (const json::value* b = At(*network, {"pods", "cidrBlocks"}); b != nullptr && b->is_array()) n["pods"] = *b;
    cluster_builtin["network"] = std::move(n);
  }

  // A Cluster read back from a server already names its control plane, and that name wins. One is
  // generated only for a Cluster that has none yet.
  std::string cp_name = TextAt(cluster, {"spec", "controlPlaneRef", "name"});
  if (cp_name.empty()) {
    cp_name = GenerateName(At(cc, {"spec", "controlPlane", "namingStrategy"}), "spec.controlPlane.namingStrategy", "",
                           "control-plane");
  }
  json::object cp_builtin{{"version", version}, {"name", cp_name}};
  // Replicas are left out when unset, so that a template can tell "not given" from zero.
  if (const json::value* r = At(*topology, {"controlPlane", "replicas"}); r != nullptr && r->is_number()) {
    cp_builtin["replicas"] = *r;
  }

  json::array items;
  // Adds one item for one use of a template, so a template shared by two pools appears twice, each
  // time with its own variables and holder.
  auto add_item = [&](const Object* tpl, json::object holder, json::value variables) {
    if (tpl == nullptr) return;
    // The seed has to be built before holder is moved into the item. It includes the holder's name
    // and field path, which gives a shared template a different uid for each use.
    const std::string seed = fmt::format("{}/{}|{}|{}|{}", cluster_->ns, cluster_->name, StringOr(holder, "name"),
                                         StringOr(holder, "fieldPath"), tpl->Id());
    items.push_back(json::object{{"uid", Uid(seed)},
                                 {"object", tpl->doc->value},
                                 {"variables", std::move(variables)},
                                 {"holderReference", std::move(holder)}});
  };
  const std::string capi_version = fmt::format("{}/{}", kClusterGroup, cluster_version);
  add_item(infra, Holder(capi_version, "Cluster", cluster_->ns, cluster_->name, "spec.infrastructureRef"),
           json::array());
  add_item(cp, Holder(capi_version, "Cluster", cluster_->ns, cluster_->name, "spec.controlPlaneRef"),
           ToVariables({}, json::object{{"controlPlane", cp_builtin}}));
  // The holder of this item is the control plane object, so without its template there is no kind
  // or version to name.
  if (cp != nullptr && cp_machine != nullptr) {
    // The control plane is made from its template: same group and version, kind without "Template".
    const std::string cp_kind = cp->kind.substr(0, cp->kind.size() - std::string_view("Template").size());
    // The control plane's own version decides the field path, not that of the class or the
    // Cluster.
    const bool cp_v1beta2 = VersionOf(cp->api_version) == "v1beta2";
    add_item(
        cp_machine,
        Holder(cp->api_version, cp_kind, cluster_->ns, cp_name,
               cp_v1beta2 ? "spec.machineTemplate.spec.infrastructureRef" : "spec.machineTemplate.infrastructureRef"),
        ToVariables({}, json::object{{"controlPlane", cp_builtin}}));
  }

  // Worker pools, in the Cluster's order.
  const json::value* classes = At(cc, {"spec", "workers", "machineDeployments"});
  const json::value* pools = At(*topology, {"workers", "machineDeployments"});
  if (pools != nullptr && pools->is_array()) {
    for (const auto& pool : pools->get_array()) {
      const std::string topology_name = TextAt(pool, {"name"});
      const std::string pool_class = TextAt(pool, {"class"});
      const std::string at = fmt::format("spec.topology.workers.machineDeployments[{}]", topology_name);
      if (topology_name.empty()) {
        Error(fmt::format("{}: spec.topology.workers.machineDeployments: name: Required value", cluster_id));
        continue;
      }
      const json::value* md_class = nullptr;
      std::size_t md_index = 0;
      if (classes != nullptr && classes->is_array()) {
        const json::array& list = classes->get_array();
        // The position found is used only to write the field path in errors. As with the classes,
        // the last of several equal names is taken.
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (TextAt(list[i], {"class"}) == pool_class) {
            md_class = &list[i];
            md_index = i;
          }
        }
      }
      if (md_class == nullptr) {
        Error(fmt::format("{}: {}.class: Invalid value: {}: MachineDeploymentClass not found in ClusterClass {}/{}",
                          cluster_id, at, gofmt::Quote(pool_class), class_->ns, class_->name));
        // Skips only this pool, so faults in the following ones are still reported.
        continue;
      }
      const std::string class_path = fmt::format("spec.workers.machineDeployments[{}]", md_index);
      // In v1beta1 both references sit under an extra "template" level, which v1beta2 does not
      // have.
      std::optional<Ref> bootstrap_ref =
          ReadRef(*md_class, {"template", "bootstrap", "ref"}, {"bootstrap", "templateRef"}, class_path, true);
      std::optional<Ref> machine_ref = ReadRef(*md_class, {"template", "infrastructure", "ref"},
                                               {"infrastructure", "templateRef"}, class_path, true);
      const Object* bootstrap = bootstrap_ref ? FindTemplate(*bootstrap_ref) : nullptr;
      const Object* machine = machine_ref ? FindTemplate(*machine_ref) : nullptr;

      // With false, only the variables that the pool overrides come back, with defaults filled in
      // inside them. An absent required variable is no fault here, since it is checked in the
      // Cluster's own list.
      std::vector<NamedValue> overrides = DefaultAndCheck(definitions, At(pool, {"variables", "overrides"}),
                                                          at + ".variables.overrides", false, result_.errors);
      const std::string md_name = GenerateName(At(*md_class, {"namingStrategy"}), class_path + ".namingStrategy",
                                               topology_name, "machineDeployment/" + topology_name);
      json::object md_builtin{
          {"version", version}, {"class", pool_class}, {"name", md_name}, {"topologyName", topology_name}};
      if (const json::value* r = At(pool, {"replicas"}); r != nullptr && r->is_number()) md_builtin["replicas"] = *r;
      // Both items of the pool get a copy of the same list, so it is built once and not moved.
      const json::value variables = ToVariables(overrides, json::object{{"machineDeployment", md_builtin}});
      add_item(
          bootstrap,
          Holder(capi_version, "MachineDeployment", cluster_->ns, md_name, "spec.template.spec.bootstrap.configRef"),
          variables);
      add_item(machine,
               Holder(capi_version, "MachineDeployment", cluster_->ns, md_name, "spec.template.spec.infrastructureRef"),
               variables);
    }
  }
  if (const json::value* mp = At(*topology, {"workers", "machinePools"});
      mp != nullptr && mp->is_array() && !mp->get_array().empty()) {
    Note(fmt::format("{} machine pool(s) are not previewed", mp->get_array().size()));
  }
  // Everything above may have added errors and carried on. From here on the request is complete,
  // so a non-null request and a non-empty error list never occur together.
  if (!result_.errors.empty()) return std::move(result_);

  json::object request{{"apiVersion", kHooksApiVersion}, {"kind", "GeneratePatchesRequest"}};
  request["settings"] = std::move(settings);
  request["variables"] = ToVariables(globals, json::object{{"cluster", std::move(cluster_builtin)}});
  request["items"] = std::move(items);
  result_.request = std::move(request);
  return std::move(result_);
}

}  // namespace

// The result owns copies of all that it needs and may outlive the documents.
BuildResult BuildRequest(const std::vector<Document>& documents, const BuildOptions& options) {
  return Builder(documents, options).Run();
}

}  // namespace orlan::preview
