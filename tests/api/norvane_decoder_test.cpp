// Decoding of the infrastructure templates: the v1beta1 conversion and the
// member types the patches rely on.
#include <gtest/gtest.h>

#include "api/registry.hpp"

namespace orlan::api {
namespace {

// Pastes the pieces in without escaping: spec must itself be JSON text, and version and kind must
// not contain characters that need escapes. With "v1beta2", "K" and "{}" the innermost part reads
// "spec":{"template":{"spec":{}}}.
std::string Template(std::string_view version, std::string_view kind, std::string_view spec) {
  return R"({"apiVersion":"infrastructure.cluster.x-k8s.io/)" + std::string(version) + R"(","kind":")" +
         std::string(kind) + R"(","metadata":{"name":"t"},"spec":{"template":{"spec":)" + std::string(spec) + "}}}";
}

// Holds scalars, a string map, nested lists and records, and a null, so the conversion has to
// carry each of these shapes over unchanged. The same text is used for the v1beta1 input and for
// the expected v1beta2 result.
constexpr std::string_view kMachineSpec = R"({
  "template": "ubuntu", "cloneMode": "linkedClone", "server": "s", "datacenter": "dc", "folder": "f",
  "datastore": "ds", "storagePolicyName": "gold", "resourcePool": "rp", "numCPUs": 2, "numCoresPerSocket": 1,
  "memoryMiB": 8192, "diskGiB": 40, "customHYXKeys": {"k": "v"}, "hardwareVersion": "vmx-17",
  "pciDevices": [{"deviceId": 1, "vendorId": 2, "vGPUProfile": "p", "customLabel": "l"}],
  "network": {"devices": [{"networkName": "n", "dhcp4": true, "dhcp6": false, "mtu": 1500,
                           "nameservers": ["a"], "searchDomains": ["b"],
                           "addressesFromPools": [{"apiGroup": "g", "kind": "K", "name": "p"}],
                           "dhcp4Overrides": {"useDNS": false}, "dhcp6Overrides": null,
                           "routes": [{"to": "0.0.0.0/0"}]}]},
  "os": "Linux", "additionalDisksGiB": [10]
})";

constexpr std::string_view kClusterSpec = R"({
  "server": "s", "thumbprint": "t", "controlPlaneEndpoint": {"host": "h", "port": 6443},
  "identityRef": {"kind": "Secret", "name": "c1"},
  "failureDomainSelector": {"matchLabels": {"a": "b"},
                            "matchExpressions": [{"key": "k", "operator": "In", "values": ["v"]}]},
  "clusterModules": [{"controlPlane": true}]
})";

// Decodes a v1beta1 document and compares it with the same document written as v1beta2. A member
// dropped, renamed or altered on the way would make the two differ.
TEST(NorvaneDecoder, ConvertsV1Beta1ByItsVersionOnly) {
  const Decoder decoder(Registry::Default());
  for (auto [kind, spec] :
       {std::pair{"NorvaneMachineTemplate", kMachineSpec}, std::pair{"NorvaneClusterTemplate", kClusterSpec}}) {
    // Kept in a named variable so that the input is still alive while the decoded result is
    // examined.
    const json::value sent = *ParseJson(Template("v1beta1", kind, spec));
    auto decoded = decoder.Decode(sent);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->gvk.version, "v1beta2");
    // The pair holds kind as a plain C string, so it is wrapped in a string_view to compare the
    // characters; comparing it directly would compare pointers.
    EXPECT_EQ(decoded->kind, std::string_view(kind) == "NorvaneMachineTemplate"
                                 ? TemplateKind::kNorvaneMachineTemplate
                                 : TemplateKind::kNorvaneClusterTemplate);
    // Compares JSON values rather than serialized text, so the order of members within an object
    // does not matter here.
    EXPECT_EQ(decoded->object, *ParseJson(Template("v1beta2", kind, spec)));
  }
}

// Checks both that a wrong type is refused and that the message gives the exact path to it, with
// list positions as indexes, such as pciDevices[0].deviceId.
TEST(NorvaneDecoder, RejectsMembersOfTheWrongType) {
  const Decoder decoder(Registry::Default());
  // The path in where starts at the document root, although spec holds only the inner
  // .spec.template.spec part; Template adds the levels around it.
  struct Case {
    std::string_view kind;
    std::string spec;
    std::string where;  // empty: decodes
  };
  // The numeric rows probe the edges: 2147483648 is one more than the largest 32-bit signed
  // integer, and 1.5 is a number but not an integer. For customHYXKeys the path ends at the map
  // and leaves out the offending key, unlike lists, which do give the index.
  const Case cases[] = {
      {"NorvaneMachineTemplate", R"({"numCPUs":"4"})", ".spec.template.spec.numCPUs"},
      {"NorvaneMachineTemplate", R"({"numCPUs":2147483648})", ".spec.template.spec.numCPUs"},
      {"NorvaneMachineTemplate", R"({"numCoresPerSocket":1.5})", ".spec.template.spec.numCoresPerSocket"},
      {"NorvaneMachineTemplate", R"({"memoryMiB":true})", ".spec.template.spec.memoryMiB"},
      {"NorvaneMachineTemplate", R"({"template":1})", ".spec.template.spec.template"},
      {"NorvaneMachineTemplate", R"({"customHYXKeys":{"a":1}})", ".spec.template.spec.customHYXKeys"},
      {"NorvaneMachineTemplate", R"({"pciDevices":[{"deviceId":"1"}]})", ".spec.template.spec.pciDevices[0].deviceId"},
      {"NorvaneMachineTemplate", R"({"network":{"devices":{}}})", ".spec.template.spec.network.devices"},
      {"NorvaneMachineTemplate", R"({"network":{"devices":[{"dhcp4":"true"}]}})",
       ".spec.template.spec.network.devices[0].dhcp4"},
      {"NorvaneMachineTemplate", R"({"network":{"devices":[{"nameservers":"1.1.1.1"}]}})",
       ".spec.template.spec.network.devices[0].nameservers"},
      {"NorvaneMachineTemplate", R"({"network":{"devices":[{"dhcp6Overrides":{"useDNS":0}}]}})",
       ".spec.template.spec.network.devices[0].dhcp6Overrides.useDNS"},
      {"NorvaneMachineTemplate", R"({"network":{"devices":[{"addressesFromPools":[{"name":5}]}]}})",
       ".spec.template.spec.network.devices[0].addressesFromPools[0].name"},
      {"NorvaneClusterTemplate", R"({"controlPlaneEndpoint":{"port":"6443"}})",
       ".spec.template.spec.controlPlaneEndpoint.port"},
      {"NorvaneClusterTemplate", R"({"identityRef":"c1"})", ".spec.template.spec.identityRef"},
      {"NorvaneClusterTemplate", R"({"failureDomainSelector":{"matchLabels":[]}})",
       ".spec.template.spec.failureDomainSelector.matchLabels"},
      // Members the records do not know, and nulls, are kept as they are.
      {"NorvaneMachineTemplate", R"({"numCPUs":null,"network":{"devices":[null]},"tagIDs":[1]})", ""},
      {"NorvaneClusterTemplate", R"({"controlPlaneEndpoint":null,"clusterModules":"x"})", ""},
  };
  // All rows are sent as v1beta2, so the type check is exercised here without the conversion from
  // v1beta1.
  for (const Case& c : cases) {
    auto decoded = decoder.Decode(*ParseJson(Template("v1beta2", c.kind, c.spec)));
    if (c.where.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(decoded) << c.spec << ": " << decoded.error().message();
    } else {
      // Must be fatal: the next line calls error(), which is valid only when decoding failed.
      ASSERT_FALSE(decoded) << c.spec;
      // Compares the whole message, so the kind in front and the path at the end are both fixed by
      // this test.
      EXPECT_EQ(decoded.error().message(), std::string(c.kind) + " has the wrong type at " + c.where);
    }
  }
}

}  // namespace
}  // namespace orlan::api
