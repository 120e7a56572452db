// The kube-vip static pod: its manifest, the variables it is built from and the
// switch to the super-admin kubeconfig from v1.29.0.
#include <fmt/format.h>

#include "patches/network/kube_vip.hpp"
#include "patches/network/network.hpp"
#include "support/fixture.hpp"
#include "support/golden.hpp"
#include "support/yaml_reader.hpp"
#include "util/yaml.hpp"

namespace orlan::patches::network_test {
namespace {

using namespace orlan::testing;
using namespace network;

// The sed expression is delimited by '#' because both paths contain slashes. It edits the manifest
// already written on the node, turning the super-admin.conf path back into admin.conf. The tests
// compare this text as a whole, so quoting and spacing count too.
constexpr std::string_view kBackToAdmin =
    "sed -i 's#path: /etc/kubernetes/super-admin.conf#path: /etc/kubernetes/admin.conf#' "
    "/etc/kubernetes/manifests/kube-vip.yaml";

// Builds a DOVAN_DATA value with a single entry. `kube_vip` is pasted in as raw JSON, so a test
// can pass an object that lacks a field or holds a bad tag without the helper objecting.
std::string DovanData(
    std::string_view version,
    std::string_view kube_vip = R"({"imageRepository":"registry.example/orlan","imageTag":"v0.8.0"})") {
  // The doubled braces are fmt escapes for literal ones. With "v1.30.1" the result starts
  // {"v1.30.1":{"kubernetesSpec":{"version":"v1.30.1","kube-vip":..., so the look-up key and the
  // inner version always agree.
  return fmt::format(R"({{"{}":{{"kubernetesSpec":{{"version":"{}","kube-vip":{},"pause":{{"imageTag":"3.9"}}}}}}}})",
                     version, version, kube_vip);
}

// Every variable the pod needs, for control-plane version `version`.
VariableMap KubeVipVars(std::string version = "v1.30.1") {
  // Each value is JSON text, so a string carries its own quotes inside the raw literal.
  // apiServerPort and kubeVipLoadBalancerProvider are left out on purpose for the defaults:
  // without them the port is 6443 and the load balancer is off.
  return {{"apiServerEndpoint", R"("10.0.0.100")"},
          {"vipNetworkInterface", R"("eth0")"},
          {"DOVAN_DATA", DovanData(version)},
          {"builtin", Builtin{.cp_version = version}.Json()}};
}

// The manifest for KubeVipVars() with the port 8443 and the load balancer on.
std::string Manifest() {
  // The kubeconfig is super-admin.conf because KubeVipVars() defaults to v1.30.1, which is past
  // the v1.29.0 switch. The image joins imageRepository, "/kube-vip:" and imageTag from
  // DovanData().
  return testing::FillGolden("kube-vip-pod.yaml", {{"svc_enable", "true"},
                                                   {"address", "10.0.0.100"},
                                                   {"port", "8443"},
                                                   {"interface", "eth0"},
                                                   {"image", "registry.example/orlan/kube-vip:v0.8.0"},
                                                   {"kubeconfig", "/etc/kubernetes/super-admin.conf"}});
}

// Manifests read back by the YAML reader, as JSON values in order.
json::array ReadBack(const std::vector<std::string>& manifests) {
  // Results keep the order of the input, so docs.at(i) belongs to manifests[i]; the callers rely
  // on that to match a document with its inputs.
  json::array out;
  for (const auto& m : manifests) out.push_back(ParseYaml(m));
  return out;
}

// The content of the manifest file entry that the patch appended.
std::string ManifestOf(const json::value& doc) {
  // Returns the first entry with the manifest path, or an empty text if there is none, which then
  // fails the callers' comparisons instead of stopping the test here.
  for (const auto& f : doc.at("spec").at("template").at("spec").at("kubeadmConfigSpec").at("files").as_array()) {
    if (f.at("path") == "/etc/kubernetes/manifests/kube-vip.yaml") return std::string(f.at("content").as_string());
  }
  return {};
}

TEST(KubeVipPatchTest, WholeManifestFilesAndCommand) {
  VariableMap vars = KubeVipVars();
  // The variable is a JSON number, so it has no inner quotes; a quoted port is refused, as
  // ErrorTable shows.
  vars["apiServerPort"] = "8443";
  vars["kubeVipLoadBalancerProvider"] = "true";
  // Existing entries stay first, and a file with the same path is added again.
  json::value doc =
      KcpDoc(R"({"files":[{"path":"/etc/kube-vip.hosts","content":"old"}],"postKubeadmCommands":["echo done"]})");
  // The template works on the object inside `doc`, so the patch's changes are read from `doc`
  // afterwards. `doc` must therefore outlive `tpl`.
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  // The capture has to exist before the patch runs, or the lines checked at the end would not be
  // in it.
  LogCapture log;
  ASSERT_TRUE(PatchKubeVipKCPFile(Context{}, tpl, vars, kHolder));

  const json::object& spec = KcpSpec(doc);
  const std::string manifest = Manifest();
  // The comparison covers key sets as well as order: the manifest entry has no "permissions" key,
  // while the hosts entry has "0644". An empty "permissions" text written out for the manifest
  // would make this fail.
  const json::array expected_files = {
      json::object{{"path", "/etc/kube-vip.hosts"}, {"content", "old"}},
      json::object{{"path", "/etc/kubernetes/manifests/kube-vip.yaml"}, {"owner", "root:root"}, {"content", manifest}},
      json::object{{"path", "/etc/kube-vip.hosts"},
                   {"owner", "root:root"},
                   {"permissions", "0644"},
                   {"content", "127.0.0.1 localhost kubernetes"}},
  };
  EXPECT_EQ(spec.at("files"), expected_files);
  EXPECT_EQ(ManifestOf(doc), manifest);
  // The sed command is expected because the default v1.30.1 uses super-admin.conf. It must come
  // after the existing "echo done", not replace it.
  EXPECT_EQ(spec.at("postKubeadmCommands"), (json::array{"echo done", kBackToAdmin}));
  // The searched text ends in a backslash followed by the letter n, two characters, not in a line
  // break.
  EXPECT_TRUE(log.Has("Patch kube vip static pod yaml\\n")) << log.Text();
  EXPECT_TRUE(log.Has("Patch etc hosts file for kube-vip"));
  EXPECT_TRUE(log.Has("Patch post start hook for kube-vip"));
}

// Checks the manifest text by a round trip: write the pod as YAML, parse it, decode it into a
// KubeVipPod and compare it with the record built directly from the same variables.
TEST(KubeVipPodTest, ManifestReadsBackAsThePodRecord) {
  KubeVipVariables v{.loadBalancer = false,
                     .endpoint = "kube.example",
                     .port = 6443,
                     .vipInterface = "ens192",
                     .image = "registry.example/kube-vip:v0.8.0",
                     .version = "v1.28.9"};
  const KubeVipPod pod = newKubeVipPod(v);
  auto file = kubeVipFile(v);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path, "/etc/kubernetes/manifests/kube-vip.yaml");
  EXPECT_EQ(file->owner, "root:root");
  // Empty permissions and encoding stand for "not set". In WholeManifestFilesAndCommand the same
  // file therefore appears in the template with neither key.
  EXPECT_EQ(file->permissions, "");
  EXPECT_EQ(file->encoding, "");

  const json::array docs = ReadBack({file->content});
  ASSERT_EQ(docs.size(), 1u);
  const json::value& tree = docs.at(0);
  // The parsed tree goes through JSON text so that the ordinary record decoder can read it.
  // Equality is then checked on typed fields, not on the layout of the YAML.
  auto read_back = api::DecodeJson<KubeVipPod>(json::serialize(tree));
  ASSERT_TRUE(read_back) << read_back.error().message() << "\n" << tree;
  EXPECT_TRUE(*read_back == pod) << tree;
  // Every key is there, the empty ones included, as the types they were written as.
  EXPECT_TRUE(tree.at("metadata").at("creationTimestamp").is_null());
  EXPECT_EQ(tree.at("spec").at("hostAliases"), json::array());
  EXPECT_EQ(tree.at("status"), json::object());
  EXPECT_EQ(tree.at("spec").at("hostNetwork"), true);
  // Kubernetes requires environment values to be strings, so the port must be quoted in the YAML.
  // Unquoted, 6443 would read back as a number and differ from "6443" here.
  EXPECT_EQ(tree.at("spec").at("containers").at(0).at("env").at(5).at("value"), "6443");
}

// Plain inputs of a v1.28 control plane.
KubeVipVariables BaseInputs() {
  // v1.28.9 is below v1.29.0, so this base yields a manifest with admin.conf, and a change of
  // version alone can be seen in the output.
  return {.loadBalancer = false,
          .endpoint = "10.0.0.5",
          .port = 6443,
          .vipInterface = "ens192",
          .image = "registry.example/kube-vip:v0.8.0",
          .version = "v1.28.9"};
}

// Each input changed in turn (and changed back) gives the manifest of its
// pod.
TEST(KubeVipPodTest, RepeatedInputsGiveTheManifestOfTheirPod) {
  const KubeVipVariables base = BaseInputs();
  // The base comes twice at the start, so an immediate repeat is covered. Each of the seven
  // changes below adds the changed input and then the base again, which makes 2 + 7 * 2 = 16
  // calls. A result kept from an earlier call and matched on too few fields would show up as a
  // wrong manifest.
  std::vector<KubeVipVariables> inputs = {base, base};
  // Every change starts from a fresh copy of the base, so changes do not add up and a failing
  // index points to one field.
  auto with = [&](auto change) {
    KubeVipVariables v = base;
    change(v);
    inputs.push_back(v);
    inputs.push_back(base);
  };
  with([](KubeVipVariables& v) { v.loadBalancer = true; });
  with([](KubeVipVariables& v) { v.endpoint = "10.0.0.6"; });
  with([](KubeVipVariables& v) { v.port = 8443; });
  with([](KubeVipVariables& v) { v.vipInterface = "eth0"; });
  with([](KubeVipVariables& v) { v.image = "registry.example/kube-vip:v0.9.0"; });
  with([](KubeVipVariables& v) { v.version = "v1.29.0"; });   // super-admin.conf from here
  with([](KubeVipVariables& v) { v.version = "v1.28.10"; });  // same manifest as the base
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto file = kubeVipFile(inputs[i]);
    ASSERT_TRUE(file) << i;
    // The expected text is made by encoding the pod and passing it to the general YAML writer.
    // kubeVipFile must give the same bytes, however it builds its content.
    auto expected = yaml::Emit(api::Encode(newKubeVipPod(inputs[i])));
    ASSERT_TRUE(expected) << i;
    EXPECT_EQ(file->content, *expected) << i;
  }
}

// The manifest is the pod record's YAML whatever the texts are: texts written
// as they are and texts the writer must quote, escape or refuse, at the edges
// of what it writes unquoted, in each text's place, for each load-balancer
// setting and kubeconfig.
TEST(KubeVipPodTest, ManifestIsTheEncodedPodForAnyText) {
  // The list mixes YAML indicators at the start, middle and end of a text, words and numbers that
  // YAML would type, control characters, two-byte UTF-8 letters and "\xff", which is not valid
  // UTF-8. There are 48 texts; with three fields each and the four ports below that makes 148
  // inputs, and 888 manifests over both load-balancer settings and three versions.
  const std::vector<std::string> texts = {
      "10.0.0.5", "fe80::1", "kube.example", "registry.example/kube-vip@sha256:ab12", "_x", "/x", "a+b",
      "a:b", "a:", ":a", "-a", "a-", ".a", "...", "---", "@a", "#a", "a#b", "a b", " a", "a ", "[::1]", "{a}", "a,b",
      "a'b", "a\"b", "a\\b", "a\nb", "a\tb", "\xc3\xa9t\xc3\xa9", "\xff", "1234", "1.5", "true", "off", "null", "~",
      "2024-01-02", "", "*a", "&a", "!a", "|a", ">a", "%a", "`a", "?a", "a?"};
  const KubeVipVariables base = BaseInputs();
  std::vector<KubeVipVariables> inputs;
  for (const std::string& text : texts) {
    // The pointer to member puts each text into one field at a time while the other two keep their
    // base values, so a difference can be traced to a single place in the manifest.
    for (std::string KubeVipVariables::*field :
         {&KubeVipVariables::endpoint, &KubeVipVariables::vipInterface, &KubeVipVariables::image}) {
      KubeVipVariables v = base;
      v.*field = text;
      inputs.push_back(v);
    }
  }
  // Ports are not range-checked at this level: negative, zero and larger than 32 bits must all be
  // written just as the general writer writes them.
  for (int64_t port : {int64_t{1}, int64_t{-5}, int64_t{0}, int64_t{99999999999}}) {
    KubeVipVariables v = base;
    v.port = port;
    inputs.push_back(v);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const bool load_balancer : {false, true}) {
      // One version below the kubeconfig switch, one exactly on it and one above it.
      for (const char* version : {"v1.28.9", "v1.29.0", "v1.31.2"}) {
        KubeVipVariables v = inputs[i];
        v.loadBalancer = load_balancer;
        v.version = version;
        auto file = kubeVipFile(v);
        auto expected = yaml::Emit(api::Encode(newKubeVipPod(v)));
        const std::string what = fmt::format("{} {} {} [{}|{}|{}]", i, load_balancer, version, v.endpoint,
                                             v.vipInterface, v.image);
        // Either both ways succeed or both fail. This is an ASSERT because the code below reads
        // the error or the content of both results and needs them to be in the same state.
        ASSERT_EQ(file.has_value(), expected.has_value()) << what;
        if (!file) {
          // A text that the writer refuses must be reported with the same message by both ways.
          // There is no content to compare then, so the loop moves on.
          EXPECT_EQ(file.error().message(), expected.error().message()) << what;
          continue;
        }
        EXPECT_EQ(file->content, *expected) << what;
      }
    }
  }
}

TEST(KubeVipPodTest, TextsThatWouldReadBackAsOtherTypesAreQuoted) {
  // Endpoint and interface are free text: a value that looks like a number,
  // a boolean or null must still read back as text.
  const std::vector<std::string> texts = {"1234", "true", "null", "1e3", "", "0x1F", "~", "2024-01-02", "a: b"};
  std::vector<KubeVipVariables> inputs;
  std::vector<std::string> manifests;
  for (const auto& text : texts) {
    // The port and the load-balancer flag are not given and keep the record's defaults, since this
    // test is about the two free texts.
    inputs.push_back({.endpoint = text, .vipInterface = text, .image = "i", .version = "v1.30.0"});
    auto file = kubeVipFile(inputs.back());
    ASSERT_TRUE(file);
    manifests.push_back(file->content);
  }
  const json::array docs = ReadBack(manifests);
  ASSERT_EQ(docs.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto read_back = api::DecodeJson<KubeVipPod>(json::serialize(docs.at(i)));
    ASSERT_TRUE(read_back) << texts[i] << ": " << read_back.error().message();
    // Written unquoted, "1e3" would come back as a number, "~" as null and "a: b" as a mapping.
    // None of these equals the original text, so the decoding or this comparison would fail.
    EXPECT_TRUE(*read_back == newKubeVipPod(inputs[i])) << texts[i];
  }
}

TEST(KubeVipVariablesTest, PortDefaultAndLoadBalancerFlag) {
  struct Case {
    std::optional<std::string> port;
    std::optional<std::string> load_balancer;
    int64_t expected_port;
    bool expected_lb;
  };
  // A port of zero or less counts as not given and becomes 6443; 1 is the lowest value that is
  // kept. For the load balancer, JSON null means the same as false or a missing variable.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 6443, false},
      {"0", "false", 6443, false},
      {"-1", "true", 6443, true},
      {"8443", "null", 8443, false},
      {"1", std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    VariableMap vars = KubeVipVars();
    if (c.port) vars["apiServerPort"] = *c.port;
    if (c.load_balancer) vars["kubeVipLoadBalancerProvider"] = *c.load_balancer;
    auto v = prepareKubeVipVariables(vars);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->port, c.expected_port) << c.port.value_or("<absent>");
    EXPECT_EQ(v->loadBalancer, c.expected_lb) << c.load_balancer.value_or("<absent>");
    const KubeVipPod pod = newKubeVipPod(*v);  // kept: env refers into it
    const auto& env = pod.spec.containers.at(0).env;
    // The positions are part of the check: "port" is the sixth environment entry and "svc_enable"
    // the second. The number and the flag both arrive as text, for instance 8443 as "8443".
    EXPECT_EQ(env.at(5), (EnvVar{"port", std::to_string(c.expected_port)}));
    EXPECT_EQ(env.at(1), (EnvVar{"svc_enable", c.expected_lb ? "true" : "false"}));
  }

  // A zero port is reported as not found and yet carries the default, so a caller can use `port`
  // without looking at `found`.
  auto port = parseAPIServerPort({{"apiServerPort", "0"}});
  ASSERT_TRUE(port);
  EXPECT_FALSE(port->found);
  EXPECT_EQ(port->port, 6443);
  auto lb = parseKubeVipLoadBalancerProvider({});
  ASSERT_TRUE(lb);
  EXPECT_FALSE(lb->found);
  EXPECT_FALSE(lb->value);
}

TEST(KubeVipVariablesTest, InputsAreTakenUnchanged) {
  // The build suffix is in both the builtin version and the DOVAN_DATA key. The look-up is by
  // exact text, so dropping "+build.2" on one side would make it fail.
  VariableMap vars = KubeVipVars("v1.30.1+build.2");
  vars["apiServerEndpoint"] = R"("")";  // an empty text is accepted
  vars["vipNetworkInterface"] = R"("bond0 ")";
  auto v = prepareKubeVipVariables(vars);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->endpoint, "");
  EXPECT_EQ(v->vipInterface, "bond0 ");
  EXPECT_EQ(v->image, "registry.example/orlan/kube-vip:v0.8.0");
  EXPECT_EQ(v->version, "v1.30.1+build.2");
}

TEST(KubeVipPatchTest, SuperAdminKubeconfigFromV1_29_0) {
  struct Case {
    std::string version;
    bool super_admin;
  };
  // The order is that of semantic versioning: v1.29.0-rc.1 comes before v1.29.0, while a build
  // suffix such as +build.1 does not change the rank. A version that lacks the "v" or is no
  // version at all is no error here; it simply keeps admin.conf.
  const Case cases[] = {
      {"v1.28.9", false}, {"v1.29.0-rc.1", false},   {"1.29.0", false},         {"latest", false},
      {"v1.29.0", true},  {"v1.29.0+build.1", true}, {"v1.30.1+build.2", true}, {"v1.31.0-rc.1", true},
  };
  for (const Case& c : cases) {
    json::value doc = KcpDoc();
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    LogCapture log;
    ASSERT_TRUE(PatchKubeVipKCPFile(Context{}, tpl, KubeVipVars(c.version), kHolder)) << c.version;
    const json::object& spec = KcpSpec(doc);
    EXPECT_EQ(spec.at("files").as_array().size(), 2u) << c.version;
    const std::string manifest = ManifestOf(doc);
    // The indentation and the line break tie the match to the complete host path line. The bare
    // file name would not do, since admin.conf also stands in the mount line for each version.
    EXPECT_NE(manifest.find(c.super_admin ? "      path: /etc/kubernetes/super-admin.conf\n"
                                          : "      path: /etc/kubernetes/admin.conf\n"),
              std::string::npos)
        << c.version << "\n"
        << manifest;
    // The container always mounts the kubeconfig at admin.conf.
    EXPECT_NE(manifest.find("    - mountPath: /etc/kubernetes/admin.conf\n"), std::string::npos);
    if (c.super_admin) {
      EXPECT_EQ(spec.at("postKubeadmCommands"), (json::array{kBackToAdmin})) << c.version;
    } else {
      // Below the switch the key must be absent, not an empty list, because the patch may not
      // create a section it does not fill.
      EXPECT_FALSE(spec.contains("postKubeadmCommands")) << c.version;
    }
    EXPECT_EQ(log.Has("Patch post start hook for kube-vip"), c.super_admin) << c.version;
  }
}

TEST(KubeVipPatchTest, HalvarLoadBalancerTakesOver) {
  for (const char* halvar : {"true", "false", "null"}) {
    json::value doc = KcpDoc();
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    // Nothing else is needed (or read) when the load balancer serves the API server.
    auto s = PatchKubeVipKCPFile(Context{}, tpl, {{"halvarAPIServerHAProvider", halvar}}, kHolder);
    // With "true" the patch succeeds although no other variable is given. With "false" or null it
    // takes the usual way and stops at the missing apiServerEndpoint, which shows that the
    // provider is looked at before the rest.
    if (std::string_view(halvar) == "true") {
      EXPECT_TRUE(s) << ErrorText(s);
    } else {
      EXPECT_EQ(ErrorText(s), "Failed to get variables to deploy kube vip: could not find apiServerEndpoint variable");
    }
    // The template is unchanged in both outcomes: when the patch has nothing to do and when it
    // fails.
    EXPECT_EQ(doc, KcpDoc()) << halvar;
  }
}

TEST(KubeVipPatchTest, ErrorTable) {
  // Starts from a complete set and spoils one variable: a value replaces it, nullopt removes it.
  // The error can then come from that variable alone.
  auto with = [](std::string key, std::optional<std::string> value) {
    VariableMap vars = KubeVipVars();
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
    return vars;
  };
  const std::string prefix = "Failed to get variables to deploy kube vip: ";
  struct Case {
    VariableMap vars;
    std::string error;  // after the prefix
  };
  // Values are raw JSON, so the quotes decide the type: the endpoint 10 is a number and refused,
  // while the port "6443" is a text and refused for the opposite reason. A fraction such as 6443.5
  // is an error, not rounded.
  const Case cases[] = {
      {with("apiServerEndpoint", std::nullopt), "could not find apiServerEndpoint variable"},
      {with("apiServerEndpoint", "10"), "could not get variable apiServerEndpoint: invalid syntax"},
      {with("vipNetworkInterface", std::nullopt), "could not find vipNetworkInterface variable"},
      {with("vipNetworkInterface", "null"), "could not get variable vipNetworkInterface: invalid syntax"},
      {with("builtin", R"({"cluster":{}})"), "could not find controlPlane version"},
      {with("builtin", R"({"controlPlane":{"version":["v1.30.1"]}})"),
       "could not load controlPlane version variable: invalid syntax"},
      {with("DOVAN_DATA", std::nullopt), "could not find DOVAN_DATA"},
      {with("DOVAN_DATA", R"({"v1.30.1":[]})"),
       "unmarshal DOVAN_DATA variable: json: cannot unmarshal array into Go value of type DOVAN_DATA_Item"},
      // The look-up takes the version text exactly as it arrives.
      {with("DOVAN_DATA", DovanData("1.30.1")), "can not find DOVAN_DATA for control plane version v1.30.1"},
      {with("DOVAN_DATA", DovanData("v1.30.1", R"({"imageRepository":"r"})")),
       "could not find kube vip image path in DOVAN_DATA"},
      {with("DOVAN_DATA", R"({"v1.30.1":{"kubernetesSpec":{"version":"v1.30.1"}}})"),
       "could not find kube vip image path in DOVAN_DATA"},
      {with("DOVAN_DATA", R"({"v1.30.1":{}})"), "could not find kube vip image path in DOVAN_DATA"},
      // kubelet refuses an image reference with such a tag: kube-vip would never start.
      {with("DOVAN_DATA", DovanData("v1.30.1", R"({"imageRepository":"r","imageTag":"v0.8.0\nx: y"})")),
       "invalid DOVAN_DATA variable: v1.30.1.kubernetesSpec.kube-vip.imageTag is not an image tag (1 to 128 "
       "letters, digits, '_', '.' or '-', not starting with '.' or '-')"},
      {with("DOVAN_DATA", DovanData("v1.30.1", R"({"imageRepository":"r","imageTag":""})")),
       "invalid DOVAN_DATA variable: v1.30.1.kubernetesSpec.kube-vip.imageTag is not an image tag (1 to 128 "
       "letters, digits, '_', '.' or '-', not starting with '.' or '-')"},
      {with("kubeVipLoadBalancerProvider", R"("true")"),
       "failed to unmarshal kubeVipLoadBalancerProvider variable: json: cannot unmarshal string into Go value of "
       "type bool"},
      {with("apiServerPort", R"("6443")"),
       "could not load apiServerPort variable: failed to unmarshal apiServerPort variable: json: cannot unmarshal "
       "string into Go value of type int64"},
      {with("apiServerPort", "6443.5"),
       "could not load apiServerPort variable: failed to unmarshal apiServerPort variable: json: cannot unmarshal "
       "number 6443.5 into Go value of type int64"},
  };
  for (const Case& c : cases) {
    json::value doc = KcpDoc();
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    LogCapture log;
    EXPECT_EQ(ErrorText(PatchKubeVipKCPFile(Context{}, tpl, c.vars, kHolder)), prefix + c.error);
    // Variables are read before the template is touched, so a failure must leave no partly added
    // file or command behind.
    EXPECT_EQ(doc, KcpDoc()) << c.error;
    EXPECT_TRUE(log.Has("Failed to patch kube vip static pod")) << log.Text();
  }
}

}  // namespace
}  // namespace orlan::patches::network_test
