// The record codec: presence of optional members, null, unknown members, type
// mismatches, overlaying a filled record, encoding rules, and that every JSON
// name of the variable model survives a decode/encode round trip.
#include "api/codec.hpp"

#include <gtest/gtest.h>

#include "api/orlan_types.hpp"
#include "support/fixture.hpp"

namespace orlan::api::v1alpha1 {
namespace {

using orlan::testing::J;

// Members held in std::optional tell an empty list or false from a member that was not given;
// plain strings cannot and read as empty in both cases.
TEST(CodecTest, OptionalMembersKeepAbsenceApartFromEmptyValues) {
  // "other" belongs to no field and holds a nested object, so the decoder has to skip a whole
  // value, not just a scalar.
  auto proxy = DecodeJson<Proxy>(R"({"httpProxy":"http://p:3128","noProxy":[],"systemWide":false,"other":{"x":1}})");
  ASSERT_TRUE(proxy) << proxy.error().message();
  EXPECT_EQ(proxy->httpProxy, "http://p:3128");
  EXPECT_EQ(proxy->httpsProxy, "");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(proxy->noProxy.has_value());
  EXPECT_TRUE(proxy->noProxy->empty());
  EXPECT_EQ(proxy->systemWide, std::optional<bool>(false));

  auto empty = DecodeJson<Proxy>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->noProxy.has_value());
  EXPECT_FALSE(empty->systemWide.has_value());
}

// The decoder takes maps, lists, scalars and raw JSON values as the outermost target, not only
// records with a field table.
TEST(CodecTest, PlainTypesDecodeWithoutARecord) {
  auto map = DecodeJson<StringMap>(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (StringMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(DecodeJson<std::vector<std::string>>(R"(["x","y"])").value(), (std::vector<std::string>{"x", "y"}));
  // The lowest int64 has no positive counterpart, so a decoder that read the digits first and
  // negated afterwards would overflow on it.
  EXPECT_EQ(DecodeJson<int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(DecodeJson<bool>("true").value(), true);
  // The JSON escape for é must come out as its two UTF-8 bytes, c3 a9.
  EXPECT_EQ(DecodeJson<std::string>(R"("a\"b\u00e9")").value(), "a\"b\xc3\xa9");
  EXPECT_EQ(DecodeJson<double>("1.5").value(), 1.5);
  EXPECT_EQ(DecodeJson<json::value>(R"({"k":[1,null]})").value(), J(R"({"k":[1,null]})"));
}

// JSON null empties records, lists, maps and optionals and leaves scalars as
// they were, both at the top and for members of a filled record.
TEST(CodecTest, NullEmptiesContainersAndKeepsScalars) {
  EXPECT_TRUE(DecodeJson<Proxy>("null").value().httpProxy.empty());
  EXPECT_EQ(DecodeJson<std::string>("null").value(), "");

  // One filled member for each kind of type, so that each null below has something to clear or to
  // keep.
  OrlanVariablesSpec spec;
  spec.cni = "calico";
  spec.apiServerPort = 6443;
  spec.controlPlaneTaint = true;
  spec.ntpServers = {"ntp1"};
  spec.apiServerExtraArgs = {{"a", "1"}};
  spec.proxy = Proxy{.httpProxy = "p"};
  spec.domara.datacenter = "dc";
  ASSERT_TRUE(DecodeInto(J(R"({"cni":null,"apiServerPort":null,"controlPlaneTaint":null,"ntpServers":null,
                                   "apiServerExtraArgs":null,"proxy":null,"domara":null})"),
                         spec));
  EXPECT_EQ(spec.cni, "calico");
  EXPECT_EQ(spec.apiServerPort, 6443);
  // A boolean, yet it is emptied: the member is an optional, and that rule comes before the one
  // for scalars.
  EXPECT_FALSE(spec.controlPlaneTaint.has_value());
  EXPECT_TRUE(spec.ntpServers.empty());
  EXPECT_TRUE(spec.apiServerExtraArgs.empty());
  EXPECT_FALSE(spec.proxy.has_value());
  // A record held directly, without an optional, cannot become absent; null sets its members back
  // to empty.
  EXPECT_EQ(spec.domara.datacenter, "");
}

// Decoding into a filled record: scalars and lists are replaced, records merge
// member by member, maps gain or replace keys, absent members stay.
TEST(CodecTest, DecodingIntoAFilledRecordOverlaysIt) {
  // Each member is prepared for one rule: apiServerPort is absent from the JSON, the lists differ
  // in length, the map has one key to keep and one to replace, and v1 has labels that the JSON
  // leaves out.
  OrlanVariablesSpec spec;
  spec.cni = "calico";
  spec.apiServerPort = 6443;
  spec.ntpServers = {"ntp1", "ntp2"};
  spec.apiServerExtraArgs = {{"keep", "1"}, {"replace", "old"}};
  spec.proxy =
      Proxy{.httpProxy = "http://old", .httpsProxy = "https://kept", .noProxy = std::vector<std::string>{"a", "b"}};
  spec.DOVAN_DATA["v1"].labels = StringMap{{"old", "x"}};

  ASSERT_TRUE(DecodeJsonInto(R"({"cni":"antrea","ntpServers":["ntp3"],
      "apiServerExtraArgs":{"replace":"new","add":"2"},
      "proxy":{"httpProxy":"http://new","noProxy":["c"]},
      "DOVAN_DATA":{"v1":{"osImageRef":{"template":"t"}}}})",
                             spec));
  EXPECT_EQ(spec.cni, "antrea");
  EXPECT_EQ(spec.apiServerPort, 6443);
  // Two entries become one: the new list takes the place of the old one and is not appended or
  // written over it index by index.
  EXPECT_EQ(spec.ntpServers, (std::vector<std::string>{"ntp3"}));
  EXPECT_EQ(spec.apiServerExtraArgs, (StringMap{{"add", "2"}, {"keep", "1"}, {"replace", "new"}}));
  ASSERT_TRUE(spec.proxy);
  EXPECT_EQ(spec.proxy->httpProxy, "http://new");
  // The proxy was already present, so the optional's record is merged into instead of being built
  // anew; otherwise this value would be lost.
  EXPECT_EQ(spec.proxy->httpsProxy, "https://kept");
  EXPECT_EQ(spec.proxy->noProxy, (std::vector<std::string>{"c"}));
  // A map value is replaced whole, not merged.
  EXPECT_FALSE(spec.DOVAN_DATA["v1"].labels.has_value());
  EXPECT_EQ(spec.DOVAN_DATA["v1"].osImageRef, (StringMap{{"template", "t"}}));
}

// Each instantiation has the same signature whatever T is, so the case table can hold them as
// plain function pointers.
template <class T>
std::string DecodeError(std::string_view text) {
  auto r = DecodeJson<T>(text);
  // A decode that succeeds by mistake yields a text that matches no expected message, so the case
  // fails with a readable difference.
  return r ? "<decoded>" : r.error().message();
}

// The messages follow the wording of Go's encoding/json, so exact text matters here, including the
// type names.
TEST(CodecTest, TypeMismatchNamesTheJsonTypeAndTheTarget) {
  struct Case {
    std::string json;
    std::string (*decode)(std::string_view);
    std::string want;
  };
  // The record named is the innermost one, while the path starts at the outermost:
  // Webhook.imagePolicy.webhook.enabled. List indexes and map keys are left out of the path, as
  // with devices and v1.30.1. A number is quoted only when the target is an integer that cannot
  // hold it: 3000000000 is above the int32 limit of 2147483647, -2147483649 is one below its
  // minimum, and 1.5 has a fraction. A mismatch outside any record says "Go value" instead of a
  // field.
  const Case cases[] = {
      {R"({"httpProxy":5})", DecodeError<Proxy>,
       "json: cannot unmarshal number into Go struct field Proxy.httpProxy of type string"},
      {R"({"noProxy":"a,b"})", DecodeError<Proxy>,
       "json: cannot unmarshal string into Go struct field Proxy.noProxy of type []string"},
      {R"({"imagePolicy":{"webhook":{"enabled":"yes"}}})", DecodeError<Security>,
       "json: cannot unmarshal string into Go struct field Webhook.imagePolicy.webhook.enabled of type bool"},
      {R"({"controlPlane":{"devices":[{"deviceId":3000000000}]}})", DecodeError<PCI>,
       "json: cannot unmarshal number 3000000000 into Go struct field PCIDevice.controlPlane.devices.deviceId of "
       "type int32"},
      {R"({"daysBefore":-2147483649})", DecodeError<ControlPlaneCertificateRotation>,
       "json: cannot unmarshal number -2147483649 into Go struct field "
       "ControlPlaneCertificateRotation.daysBefore of type int32"},
      {R"({"diskGiB":1.5})", DecodeError<ControlPlaneMachine>,
       "json: cannot unmarshal number 1.5 into Go struct field ControlPlaneMachine.diskGiB of type int64"},
      {R"({"diskGiB":18446744073709551615})", DecodeError<ControlPlaneMachine>,
       "json: cannot unmarshal number 18446744073709551615 into Go struct field ControlPlaneMachine.diskGiB of "
       "type int64"},
      {R"({"customHYXKeys":{"k":true}})", DecodeError<WorkerMachine>,
       "json: cannot unmarshal bool into Go struct field WorkerMachine.customHYXKeys of type string"},
      {R"({"v1.30.1":{"kubernetesSpec":{"imageRepository":7}}})", DecodeError<DOVANData>,
       "json: cannot unmarshal number into Go struct field KubernetesSpec.kubernetesSpec.imageRepository of type "
       "string"},
      {"[]", DecodeError<ImageRepository>, "json: cannot unmarshal array into Go value of type ImageRepository"},
      {R"({"a":1})", DecodeError<StringMap>, "json: cannot unmarshal number into Go value of type string"},
      {"{}", DecodeError<AdditionalImageRegistries>,
       "json: cannot unmarshal object into Go value of type []AdditionalImageRegistry"},
      {R"("true")", DecodeError<bool>, "json: cannot unmarshal string into Go value of type bool"},
  };
  // The input is printed on failure because the loop gives no other hint which case broke.
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.json), c.want) << c.json;
}

TEST(CodecTest, MalformedJsonFailsWithTheParserMessage) {
  // The text stops where a value is due. Only a non-empty message is required, so the parser's
  // wording may change.
  auto r = DecodeJson<Proxy>(R"({"httpProxy":)");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(CodecTest, EncodingFollowsEachFieldsRule) {
  // Plain members are written when empty; optional ones only when present.
  EXPECT_EQ(EncodeJson(Proxy{}), R"({"httpProxy":"","httpsProxy":""})");
  // An empty list and false count as present because their optionals are set, so both are written.
  EXPECT_EQ(EncodeJson(Proxy{.noProxy = std::vector<std::string>{}, .systemWide = false}),
            R"({"httpProxy":"","httpsProxy":"","noProxy":[],"systemWide":false})");
  // Only the required variables are written for an empty spec.
  EXPECT_EQ(EncodeJson(OrlanVariablesSpec{}),
            R"({"controlPlane":{},"cni":"","domara":{"datacenter":"","datastore":"","folder":"",)"
            R"("resourcePool":"","server":""},"vipNetworkInterface":""})");
  // apiServerPort does not appear in the empty spec above but does here, once it has a value. It
  // comes out ahead of controlPlane and cni, in field order.
  EXPECT_TRUE(EncodeJson(OrlanVariablesSpec{.apiServerPort = 6443, .cni = "calico"})
                  .starts_with(R"({"apiServerPort":6443,"controlPlane":{},"cni":"calico",)"));
}

// Every member of every record, with its JSON name: a name the model misspells
// is skipped on decode and missing after the round trip.
constexpr std::string_view kFullSpec = R"({
  "additionalImageRegistries":[{"caCert":"PEM","host":"reg:5000","skipTlsVerify":true}],
  "apiServerEndpointTimeout":"8m0s",
  "apiServerExtraArgs":{"a":"1"},
  "apiServerPort":6443,
  "auditLogging":{"enabled":true},
  "controlPlane":{"machine":{"customHYXKeys":{"k":"v"},"diskGiB":40,"memoryMiB":8192,"numCPUs":4,"numCoresPerSocket":2},
                  "network":{"mtu":1500,"nameservers":["1.1.1.1"],"searchDomains":["example"]},
                  "nodeLabels":[{"key":"k","value":"v"}]},
  "controlPlaneCertificateRotation":{"activate":true,"daysBefore":30},
  "controlPlaneKubeletExtraArgs":{"b":"2"},
  "etcdExtraArgs":{"c":"3"},
  "eventRateLimitConf":"conf",
  "identityRef":{"kind":"Secret","name":"id"},
  "imageRepository":{"host":"reg/lib","tlsCertificateValidation":false},
  "kubeControllerManagerExtraArgs":{"d":"4"},
  "kubeSchedulerExtraArgs":{"e":"5"},
  "network":{"addressesFromPools":[{"apiGroup":"ipam","kind":"Pool","name":"p"}],"ipv6Primary":true,"dhcp4":false,"dhcp6":true},
  "nodePoolLabels":[{"key":"pool","value":"a"}],
  "podSecurityStandard":{"audit":"restricted","auditVersion":"latest","deactivated":false,"enforce":"baseline",
                         "enforceVersion":"v1.30","exemptions":{"namespaces":["kube-system"]},"warn":"restricted",
                         "warnVersion":"latest"},
  "proxy":{"httpProxy":"http://p","httpsProxy":"https://p","noProxy":["localhost"],"systemWide":true},
  "DOVAN_DATA":{"v1.30.1":{"kubernetesSpec":{"coredns":{"imageRepository":"r/coredns","imageTag":"1.11"},
                                             "etcd":{"imageRepository":"r","imageTag":"3.5"},
                                             "imageRepository":"r","kube-vip":{"imageRepository":"r","imageTag":"0.8"},
                                             "pause":{"imageRepository":"r","imageTag":"3.9"},"version":"v1.30.1"},
                           "labels":{"l":"v"},"osImageRef":{"template":"ubuntu"}}},
  "tlsCipherSuites":"TLS_AES_128_GCM_SHA256",
  "trust":{"additionalTrustedCAs":[{"data":"PEM","name":"ca"}]},
  "worker":{"machine":{"customHYXKeys":{"k":"v"},"diskGiB":80,"memoryMiB":4096,"numCPUs":2,"numCoresPerSocket":1},
            "network":{"mtu":9000,"nameservers":["8.8.8.8"],"searchDomains":["w"]}},
  "workerKubeletExtraArgs":{"f":"6"},
  "additionalFQDN":["api.example"],
  "apiServerEndpoint":"10.0.0.1",
  "halvarAPIServerHAProvider":false,
  "cni":"calico",
  "controlPlaneTaint":true,
  "controlPlaneZoneMatchingLabels":{"zone":"a"},
  "customYELTRepository":{"certificate":"QkFTRTY0"},
  "kubeVipLoadBalancerProvider":true,
  "ntpServers":["ntp.example"],
  "pci":{"controlPlane":{"devices":[{"deviceId":1,"vendorId":2}],"hardwareVersion":"vmx-17"},
         "worker":{"devices":[{"deviceId":3,"vendorId":4}],"hardwareVersion":"vmx-19"}},
  "removeDefaultYELTRepositoryFolder":false,
  "security":{"fileIntegrityMonitoring":{"enabled":true},
              "imagePolicy":{"pullAlways":true,"webhook":{"enabled":true,"spec":{"allowTTL":50,"caCert":"ca",
                "clientCert":"cert","clientKey":"key","defaultAllow":false,"denyTTL":60,"retryBackoff":500,
                "server":"https://w"}}},
              "kubeletOptions":{"eventQPS":50,"streamConnectionIdleTimeout":"5m"},
              "minimumTLSProtocol":"tls_1.3","systemCryptoPolicy":"FIPS"},
  "user":{"sshAuthorizedKeys":["ssh-ed25519 AAAA"]},
  "domara":{"cloneMode":"linkedClone","datacenter":"dc","datastore":"ds","folder":"f","network":"net",
            "resourcePool":"rp","server":"vc","storagePolicyID":"sp","template":"tpl","tlsThumbprint":"AA:BB"},
  "vipNetworkInterface":"eth0",
  "NORVANE_WINDOWS_TEMPLATE":"win-2022"
})";

// Only names that occur in kFullSpec are covered, so a member added to the model has to be added
// to the sample as well.
TEST(CodecTest, EveryVariableMemberSurvivesARoundTrip) {
  auto spec = DecodeJson<OrlanVariablesSpec>(kFullSpec);
  ASSERT_TRUE(spec) << spec.error().message();
  // A skipped member would be missing from the left side, and a member written without being in
  // the sample would be extra, so either mistake shows.
  EXPECT_EQ(Encode(*spec), J(kFullSpec));
  // Some JSON names cannot be C++ identifiers: kube-vip is held in kube_vip, and template, a
  // keyword, in template_.
  EXPECT_EQ(spec->DOVAN_DATA.at("v1.30.1").kubernetesSpec->kube_vip->imageTag, "0.8");
  EXPECT_EQ(spec->domara.template_, "tpl");
  // The sample gives each device its own vendorId, 2 for the control plane and 4 for the worker,
  // so swapped records would be noticed.
  EXPECT_EQ(spec->pci->worker->devices->at(0).vendorId, 4);

  // Members are written in the order of the field tables, which is the order
  // of the sample.
  const auto keys = [](const json::value& v) {
    std::vector<std::string> out;
    for (const auto& member : v.as_object()) out.emplace_back(member.key());
    return out;
  };
  // Compares the order of the outermost members only. The sample therefore has to list them in
  // field table order, or this check fails although the values are right.
  EXPECT_EQ(keys(Encode(*spec)), keys(J(kFullSpec)));
}

TEST(CodecTest, ClusterBuiltinsSkipMembersTheyDoNotDefine) {
  // The input mixes members that are checked below with further ones at the outer level and inside
  // nested records; decoding has to succeed all the same.
  auto cluster = DecodeJson<ClusterBuiltins>(
      R"({"name":"c1","namespace":"ns","uid":"u","topology":{"version":"v1.30.1","class":"orlan","variant":1},
          "network":{"serviceDomain":"cluster.local","services":["10.96.0.0/12"],"pods":["192.168.0.0/16"],"ipFamily":"x"}})");
  ASSERT_TRUE(cluster) << cluster.error().message();
  // namespace and class are C++ keywords, so the fields carry a trailing underscore while the JSON
  // names stay unchanged.
  EXPECT_EQ(cluster->namespace_, "ns");
  EXPECT_EQ(cluster->topology->class_, "orlan");
  EXPECT_EQ(cluster->network->serviceDomain, "cluster.local");
  EXPECT_EQ(cluster->network->pods, (std::vector<std::string>{"192.168.0.0/16"}));
}

TEST(OrlanVariablesTest, GroupVersionKindGetterAndSetter) {
  OrlanVariables v;
  v.SetGroupVersionKind({"vars.example", "v1alpha1", "OrlanVariables"});
  // Group and version are stored joined by a slash in apiVersion, and the getter splits them
  // again.
  EXPECT_EQ(v.apiVersion, "vars.example/v1alpha1");
  EXPECT_EQ(v.kind, "OrlanVariables");
  GroupVersionKind gvk = v.GetGroupVersionKind();
  EXPECT_EQ(gvk.group, "vars.example");
  EXPECT_EQ(gvk.version, "v1alpha1");

  // With an empty group the slash is dropped as well, and the getter reads text without a slash as
  // a version with no group.
  v.SetGroupVersionKind({"", "v1alpha1", "OrlanVariables"});
  EXPECT_EQ(v.apiVersion, "v1alpha1");
  EXPECT_EQ(v.GetGroupVersionKind().group, "");

  // With neither group nor version, apiVersion is empty and not a lone slash.
  v.SetGroupVersionKind({});
  EXPECT_EQ(v.apiVersion, "");
  EXPECT_EQ(v.kind, "");

  // Two slashes do not form a group and version. The getter then leaves both empty but still
  // returns the kind.
  v.apiVersion = "a/b/c";
  v.kind = "K";
  gvk = v.GetGroupVersionKind();
  // The joined text is empty only if both parts are, so one comparison covers the two.
  EXPECT_EQ(gvk.group + gvk.version, "");
  EXPECT_EQ(gvk.kind, "K");
}

}  // namespace
}  // namespace orlan::api::v1alpha1
