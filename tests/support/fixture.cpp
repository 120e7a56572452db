/*
 * Builds the templates and variables the patch tests start from, runs patches on them and reads
 * the results back. A fixture loads a template into doc_ and keeps an untouched copy in original_;
 * a patch works on doc_, and the checks compare the two or look values up in doc_. Look-ups give
 * null for a missing value instead of failing, so a test can state its expectation in one line.
 * Load has to come before a patch runs.
 */
#include "support/fixture.hpp"

#include "topologymutation/jsonpatch.hpp"
#include "util/gofmt.hpp"

namespace orlan::testing {

// The spec is pasted in as text, so it must be a complete JSON value; the four closing braces end
// spec, template, spec and the document. Text that does not parse fails the test in J.
json::value KcpDoc(std::string_view spec) {
  return J(std::string(R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1",)"
                       R"("kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":{)"
                       R"("kubeadmConfigSpec":)") +
           std::string(spec) + "}}}}");
}

json::value KctDoc(std::string_view spec) {
  return J(std::string(R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1",)"
                       R"("kind":"KubeadmConfigTemplate","spec":{"template":{"spec":)") +
           std::string(spec) + "}}}");
}

json::value KcpTemplate() {
  return J(R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1","kind":"KubeadmControlPlaneTemplate",
    "spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraArgs":{}}}}}}}})");
}

json::value WorkerTemplate() {
  return J(R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate",
    "spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{}}}}}})");
}

// Returns text and not a parsed value, because TemplateTest::Load takes text.
std::string NorvaneTemplate(std::string_view kind, std::string_view spec) {
  return R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta2","kind":")" + std::string(kind) +
         R"(","metadata":{"name":"t","namespace":"default"},"spec":{"template":{"spec":)" + std::string(spec) + "}}}";
}

// The reference points into doc, so it holds only as long as doc lives and this member is not
// replaced. at() and as_object() throw when a level is missing or is no object.
json::object& KcpSpec(json::value& doc) {
  return doc.at("spec").at("template").at("spec").at("kubeadmConfigSpec").as_object();
}
const json::object& KcpSpec(const json::value& doc) {
  return doc.at("spec").at("template").at("spec").at("kubeadmConfigSpec").as_object();
}
json::object& KctSpec(json::value& doc) { return doc.at("spec").at("template").at("spec").as_object(); }

std::string CidrList(const std::vector<std::string>& cidrs) {
  json::array a;
  for (const auto& c : cidrs) a.emplace_back(c);
  return json::serialize(a);
}

std::string Builtin::Json() const {
  json::object b;
  if (cp_version) b["controlPlane"] = json::object{{"version", *cp_version}};
  if (with_cluster) {
    json::object cluster{{"name", "c1"}, {"namespace", "default"}};
    // With neither list set the network member is left out altogether; a list that is set but
    // empty is written as [].
    if (pods || services) {
      json::object network;
      if (pods) network["pods"] = J(CidrList(*pods));
      if (services) network["services"] = J(CidrList(*services));
      cluster["network"] = std::move(network);
    }
    b["cluster"] = std::move(cluster);
  }
  // The worker class borrows the control-plane version, and gets an empty version when there is
  // none.
  if (md_class) b["machineDeployment"] = json::object{{"class", *md_class}, {"version", cp_version.value_or("")}};
  return json::serialize(b);
}

json::value J(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  // The failed expectation is already recorded; null lets the test run on without reading an empty
  // result.
  return v ? *v : json::value();
}

// Walks one step at a time, a name into an object and a number into a list, and stops with null at
// the first step that does not fit. A stored null and a missing value therefore look the same. The
// result is a copy.
json::value At(const json::value& root, std::initializer_list<std::variant<std::string_view, size_t>> path) {
  const json::value* v = &root;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string_view>(&step)) {
      const json::object* o = v->if_object();
      if (o == nullptr || !o->contains(*key)) return nullptr;
      v = &o->at(*key);
    } else {
      const json::array* a = v->if_array();
      size_t i = std::get<size_t>(step);
      if (a == nullptr || i >= a->size()) return nullptr;
      v = &(*a)[i];
    }
  }
  return *v;
}

// Anything but a list gives an empty result; an element that is no string makes as_string() throw.
std::vector<std::string> Strings(const json::value& v) {
  std::vector<std::string> out;
  if (const json::array* a = v.if_array()) {
    for (const auto& s : *a) out.emplace_back(s.as_string());
  }
  return out;
}

std::vector<std::string> FilePaths(const json::value& files) {
  std::vector<std::string> out;
  if (const json::array* a = files.if_array()) {
    for (const auto& f : *a) out.emplace_back(f.at("path").as_string());
  }
  return out;
}

std::vector<std::string> LogLines(std::string_view log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string_view::npos) end = log.size();
    std::string line(log.substr(pos, end - pos));
    // Cuts up to and including the first "] ", so x] "msg" k="v" becomes "msg" k="v"; a line
    // without it is kept whole.
    if (auto h = line.find("] "); h != std::string::npos) line.erase(0, h + 2);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// The quotes make the whole message match and not a part of it. Nothing is escaped here, unlike in
// TemplateTest::Logged, which quotes the message itself.
bool LogCapture::Has(std::string_view message) const { return Contains("\"" + std::string(message) + "\""); }

void TemplateTest::Load(std::string_view tpl) {
  doc_ = testing::J(tpl);
  original_ = doc_;
}

json::value TemplateTest::At(std::string_view pointer) const {
  // The error code overload keeps a missing path from throwing; the code itself is not needed, as
  // the null pointer says the same.
  boost::system::error_code ec;
  const json::value* v = doc_.find_pointer(pointer, ec);
  return v == nullptr ? json::value() : *v;
}

// Unlike At, this tells a member that holds null from one that is missing.
bool TemplateTest::Has(std::string_view pointer) const {
  boost::system::error_code ec;
  return doc_.find_pointer(pointer, ec) != nullptr;
}

// Computes the patch from original_ to doc_, applies it to original_ and expects doc_ back. This
// catches a patch that is refused as well as one that applies but gives another document.
void TemplateTest::ExpectPatchApplies() const {
  const json::array ops = topologymutation::Diff(original_, doc_);
  auto applied = ApplyPatch(original_, ops);
  ASSERT_TRUE(applied.has_value()) << applied.error().message() << "\n" << json::serialize(ops);
  EXPECT_EQ(*applied, doc_);
}

bool TemplateTest::Logged(std::string_view message) const {
  return log_.find(gofmt::Quote(message)) != std::string::npos;
}

Status PatchFixture::Run(KcpPatch patch) {
  // as_object() throws on the null that doc_ holds before the first Load.
  api::KubeadmControlPlaneTemplate tpl(doc_.as_object());
  return patch(ctx_, tpl, vars_, holder_);
}

Status PatchFixture::Run(WorkerPatch patch) {
  api::KubeadmConfigTemplate tpl(doc_.as_object());
  return patch(ctx_, tpl, vars_, holder_);
}

void PatchFixture::ExpectFailures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    // Loading afresh for each case keeps changes of one case out of the next, and gives
    // Unchanged() its reference. The captured log is not cleared between cases.
    Load(c.kcp ? kKcpWithCommandsTemplate : kBareWorkerTemplate);
    vars_ = c.vars;
    Status s = c.kcp ? Run(c.kcp) : Run(c.worker);
    // A patch that succeeds gives "<ok>", which fails the comparison; this needs a non-empty
    // want_prefix, since any text starts with an empty one.
    EXPECT_TRUE(ErrorText(s).starts_with(c.want_prefix)) << c.name << ": " << ErrorText(s);
    EXPECT_TRUE(Unchanged()) << c.name;
  }
}

void NorvaneTest::Load(std::string_view kind, std::string_view spec) {
  TemplateTest::Load(NorvaneTemplate(kind, spec));
  // Drops the lines of earlier patches, so a test that loads several templates sees only what was
  // logged since the last load.
  log_.clear();
}

}  // namespace orlan::testing
