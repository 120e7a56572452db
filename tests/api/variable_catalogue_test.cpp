/*
 * Checks the published variable catalogue against hand-written tables, and the decoder and encoder
 * behind it against small JSON texts. The catalogue checks load it themselves, so they can run
 * alone or in another order, and they reach one shared object through Variables(). Full and Root
 * fetch a list or a schema node, and WithoutFlags reduces a node to what a table spells out.
 * Comparisons between JSON values ignore the order of object members, while those between
 * serialized texts also fix that order and the spacing. The VariableDefinitionsTest cases leave
 * the catalogue alone and feed their own documents to DecodeVariableDefinitions.
 */
#include "api/variable_catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "api/runtime.hpp"
#include "util/resources.hpp"
#include "support/fixture.hpp"

namespace orlan::api {
namespace {

// The reference points into the shared catalogue, not at a copy, so callers must not outlive or
// alter it. Root comes through here on every call, which means the load is repeated many times in
// a run; LoadingTwiceGivesTheSameLists covers that repetition.
const json::array& Full() {
  auto st = LoadVariableCatalogue();
  // EXPECT is used because the ASSERT macros need a function that returns void. After a failed
  // load the failure is recorded and the caller still gets whatever list Variables() holds. The
  // error is read only on failure, when the streamed part is evaluated.
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return Variables().full;
}

// The openAPIV3Schema node of the named definition of the full catalogue.
const json::value& Root(std::string_view name) {
  // A linear search that stops at the first match; duplicate names would hide the later
  // definition, and the decoder's "duplicate name" case rules those out.
  for (const json::value& def : Full()) {
    // The pointer lookup throws when a definition lacks the schema node, so a broken definition
    // ends the running test instead of yielding a null value.
    if (def.at("name").as_string() == name) return def.at_pointer("/schema/openAPIV3Schema");
  }
  // Records the failure without stopping, since a reference still has to be returned.
  ADD_FAILURE() << "no definition " << name;
  // Static, so that the reference returned for an unknown name stays valid after the call.
  static const json::value none;
  return none;
}

using orlan::testing::J;

// A schema node without the three false flags, so that expectations show only
// what differs from node to node (the flags are checked on every node apart).
json::value WithoutFlags(json::value v) {
  // The node was taken by value, so erasing works on a copy and the shared catalogue stays whole
  // for the next check. Values that are not objects come back unchanged.
  if (json::object* o = v.if_object()) {
    // Erasing an absent key does nothing and a flag set to true is dropped as well, so a
    // comparison made after this says nothing about the flags. Erasing may also reorder the
    // remaining members, which is harmless for value equality but would upset a comparison of
    // serialized text.
    for (std::string_view flag : {"uniqueItems", "exclusiveMaximum", "exclusiveMinimum"}) o->erase(flag);
    // Only members that hold schema nodes are followed. Literals under "default", "example" or
    // "enum" are left as they are, so a difference in them still shows.
    for (std::string_view child : {"additionalProperties", "items"}) {
      if (auto it = o->find(child); it != o->end()) it->value() = WithoutFlags(it->value());
    }
    // The members of "properties" are variable fields, not schema keywords. The recursion
    // therefore goes into each child and never erases from this map itself, so a field that
    // happened to be called "uniqueItems" would survive.
    if (json::object* props = FindObject(*o, "properties")) {
      for (auto& [name, node] : *props) node = WithoutFlags(node);
    }
  }
  return v;
}

TEST(VariableCatalogueTest, ListsTheDefinitionsInOrderWithTheirRequiredFlags) {
  struct Row {
    std::string_view name;
    bool required;
  };
  // The order is the catalogue's own and not alphabetical: halvarAPIServerHAProvider stands
  // between auditLogging and cni, and domara follows user. A new definition needs its row at the
  // same position here as in the list.
  const Row rows[] = {
      {"DOVAN_DATA", false},
      {"NORVANE_WINDOWS_TEMPLATE", false},
      {"additionalFQDN", false},
      {"additionalImageRegistries", false},
      {"apiServerEndpoint", false},
      {"apiServerEndpointTimeout", false},
      {"apiServerExtraArgs", false},
      {"apiServerPort", false},
      {"auditLogging", false},
      {"halvarAPIServerHAProvider", false},
      {"cni", true},
      {"controlPlane", true},
      {"controlPlaneCertificateRotation", false},
      {"controlPlaneKubeletExtraArgs", false},
      {"controlPlaneTaint", false},
      {"controlPlaneZoneMatchingLabels", false},
      {"customYELTRepository", false},
      {"etcdExtraArgs", false},
      {"eventRateLimitConf", false},
      {"identityRef", false},
      {"imageRepository", false},
      {"kubeControllerManagerExtraArgs", false},
      {"kubeSchedulerExtraArgs", false},
      {"kubeVipLoadBalancerProvider", false},
      {"network", false},
      {"nodePoolLabels", false},
      {"ntpServers", false},
      {"pci", false},
      {"podSecurityStandard", false},
      {"proxy", false},
      {"removeDefaultYELTRepositoryFolder", false},
      {"security", false},
      {"tlsCipherSuites", false},
      {"trust", false},
      {"user", false},
      {"domara", true},
      {"vipNetworkInterface", true},
      {"worker", false},
      {"workerKubeletExtraArgs", false},
  };
  const json::array& full = Full();
  // Must stop the test on a mismatch, because the loop below indexes rows by positions in full and
  // a longer list would read past the table.
  ASSERT_EQ(full.size(), std::size(rows));
  for (size_t i = 0; i < full.size(); ++i) {
    const json::object& def = full[i].as_object();
    // Positions are reported from 1, so two swapped neighbours at indexes 3 and 4 show up as
    // failures at positions 4 and 5.
    EXPECT_EQ(def.at("name").as_string(), rows[i].name) << "position " << i + 1;
    ASSERT_TRUE(def.at("required").is_bool()) << rows[i].name;  // always written, also when false
    EXPECT_EQ(def.at("required").as_bool(), rows[i].required) << rows[i].name;
  }
}

TEST(VariableCatalogueTest, RootNodesHaveTheirTypesDefaultsAndDescriptions) {
  struct Row {
    std::string_view name;
    std::string_view type;
    // Holds JSON text, so a default that is the empty string is written as two quote characters
    // and is not empty here. That keeps "default": "" (additionalFQDN's neighbour
    // apiServerEndpoint) apart from no default at all (apiServerPort).
    std::string_view default_json;  // empty: no default
    bool described;
  };
  // The tlsCipherSuites default is one JSON string cut into three adjacent literals that the
  // compiler joins. The opening quote sits in the first piece and the closing one in the last, and
  // a space added at a seam would become part of the expected value.
  const Row rows[] = {
      {"DOVAN_DATA", "object", "", true},
      {"NORVANE_WINDOWS_TEMPLATE", "string", R"("")", true},
      {"additionalFQDN", "array", "[]", true},
      {"additionalImageRegistries", "array", "", true},
      {"apiServerEndpoint", "string", R"("")", true},
      {"apiServerEndpointTimeout", "string", R"("8m0s")", true},
      {"apiServerExtraArgs", "object", "{}", true},
      {"apiServerPort", "integer", "", true},
      {"auditLogging", "object", R"({"enabled": false})", true},
      {"halvarAPIServerHAProvider", "boolean", "false", true},
      {"cni", "string", R"("verdin")", true},
      {"controlPlane", "object", "", true},
      {"controlPlaneCertificateRotation", "object", R"({"activate": true, "daysBefore": 90})", true},
      {"controlPlaneKubeletExtraArgs", "object", "{}", true},
      {"controlPlaneTaint", "boolean", "true", true},
      {"controlPlaneZoneMatchingLabels", "object", "{}", true},
      {"customYELTRepository", "object", "", true},
      {"etcdExtraArgs", "object", "{}", true},
      {"eventRateLimitConf", "string", R"("")", true},
      {"identityRef", "object", "", true},
      {"imageRepository", "object", "", true},
      {"kubeControllerManagerExtraArgs", "object", "{}", true},
      {"kubeSchedulerExtraArgs", "object", "{}", true},
      {"kubeVipLoadBalancerProvider", "boolean", "false", true},
      {"network", "object", R"({"ipv6Primary": false})", false},
      {"nodePoolLabels", "array", "[]", true},
      {"ntpServers", "array", "[]", true},
      {"pci", "object", "", true},
      {"podSecurityStandard", "object", "{}", true},
      {"proxy", "object", "", true},
      {"removeDefaultYELTRepositoryFolder", "boolean", "false", true},
      {"security", "object", "{}", true},
      {"tlsCipherSuites", "string",
       R"("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,)"
       R"(TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,)"
       R"(TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305,TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384")",
       true},
      {"trust", "object", "", true},
      {"user", "object", "", true},
      {"domara", "object", "", true},
      {"vipNetworkInterface", "string", R"("eth0")", false},
      {"worker", "object", "", true},
      {"workerKubeletExtraArgs", "object", "{}", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json::object& root = Root(row.name).as_object();
    EXPECT_EQ(root.at("type").as_string(), row.type);
    // Absence is checked too: a default that appears where the table has none is a failure, not an
    // extra to be ignored.
    if (row.default_json.empty()) {
      EXPECT_FALSE(root.contains("default"));
    } else {
      // Guards the lookup on the next line, which would throw on a missing member and hide which
      // row was at fault.
      ASSERT_TRUE(root.contains("default"));
      EXPECT_EQ(root.at("default"), J(row.default_json));
    }
    // Only the presence of a description is compared here; network and vipNetworkInterface are the
    // two roots expected to have none.
    EXPECT_EQ(root.contains("description"), row.described);
  }
}

// Descriptions that are easy to mistype: inner quotes, apostrophes, missing
// full stops and the two names that differ only in a letter's case.
TEST(VariableCatalogueTest, KeepsDescriptionsCharacterForCharacter) {
  struct Row {
    std::string_view name;
    // A JSON Pointer relative to the definition's root node, where the empty pointer means the
    // root itself. Map values are reached through "/additionalProperties" and array elements
    // through "/items", with no index or key.
    std::string_view pointer;
    std::string_view description;
  };
  const Row rows[] = {
      {"DOVAN_DATA", "", "DOVAN_DATA contains information about dovan, such as image location of pause/coredns etc."},
      {"DOVAN_DATA", "/additionalProperties/properties/kubernetesSpec", "KubernetesSpec represents below"},
      {"DOVAN_DATA", "/additionalProperties/properties/kubernetesSpec/properties/kube-vip", "kubevip image location"},
      {"controlPlaneCertificateRotation", "",
       "ControlPlaneCertificateRotation defines how the rule the ControlPlane certificates should be rotated."},
      {"apiServerEndpoint", "", "APIServerEndpoint defines model for APIServerEndpoint."},
      {"apiServerEndpointTimeout", "", "ApiServerEndpointTimeout defines the ApiServerEndpointTimeout of the cluster."},
      {"podSecurityStandard", "/properties/audit",
       R"(Audit audit sets the level for the audit PodSecurityConfiguration mode. One of "", privileged, baseline, restricted.)"},
      {"podSecurityStandard", "/properties/warnVersion",
       "WarnVersion warnVersion sets the version for the warn PodSecurityConfiguration mode."},
      {"pci", "/properties/worker", "MachineWithPCIDevice contains below"},
      {"pci", "/properties/worker/properties/devices/items", "PCIDevice contains below."},
      {"security", "/properties/imagePolicy/properties/webhook/properties/spec/properties/defaultAllow",
       "DefaultAllow Allow images that don't match any policy"},
      {"security", "/properties/fileIntegrityMonitoring/properties/enabled",
       "Enabled Enable AIDE file integrity monitoring (Linux-only)"},
  };
  for (const Row& row : rows) {
    // Name and pointer are joined because several rows share a name; DOVAN_DATA alone has three.
    SCOPED_TRACE(std::string(row.name) + std::string(row.pointer));
    // A pointer that no longer resolves, or a node without a description, throws and ends the test
    // at that row, so later rows go unchecked until it is mended.
    EXPECT_EQ(Root(row.name).at_pointer(row.pointer).at("description").as_string(), row.description);
  }
}

TEST(VariableCatalogueTest, EverySchemaNodeCarriesTheThreeFalseFlags) {
  const std::set<std::string_view> types = {"object", "array", "string", "integer", "boolean"};
  // Collects the path of each node reached, so that the end of the test can prove that the
  // recursion really happened.
  std::set<std::string> visited;
  // A std::function rather than auto, because the lambda calls itself by name. Paths are built on
  // the way down: ".name" for a property, "[]" for array elements and "{}" for map values, so the
  // vendorId of a worker's PCI device becomes "pci.worker.devices[].vendorId".
  std::function<void(const json::value&, const std::string&)> walk = [&](const json::value& v,
                                                                         const std::string& path) {
    // The traces of the outer calls are still active during recursion, so a failure lists the
    // whole chain of nodes from the root down.
    SCOPED_TRACE(path);
    visited.insert(path);
    const json::object& node = v.as_object();
    for (std::string_view flag : {"uniqueItems", "exclusiveMaximum", "exclusiveMinimum"}) {
      const json::value* value = node.if_contains(flag);
      // The flag has to be present, boolean and false. The order of the conditions matters: the
      // null check protects the two reads after it.
      EXPECT_TRUE(value != nullptr && value->is_bool() && !value->get_bool()) << flag;
    }
    // A fatal failure returns from this one call of the lambda, not from the test. The children of
    // a node without a type are skipped, while its siblings and the other definitions are still
    // walked.
    ASSERT_TRUE(node.contains("type"));
    EXPECT_TRUE(types.contains(node.at("type").as_string())) << node.at("type");
    if (const json::object* props = FindObject(node, "properties")) {
      for (const auto& [name, child] : *props) walk(child, path + "." + std::string(name));
    }
    if (const json::value* items = node.if_contains("items")) walk(*items, path + "[]");
    // The value is walked as a schema node in its own right, so it must be an object with its own
    // type and flags; the boolean form that JSON Schema allows for this keyword would not pass.
    if (const json::value* values = node.if_contains("additionalProperties")) walk(*values, path + "{}");
  };
  for (const json::value& def : Full()) {
    walk(def.at_pointer("/schema/openAPIV3Schema"), std::string(def.at("name").as_string()));
  }
  // The walk went down every kind of child node, not only the 39 roots.
  for (std::string_view deep : {"DOVAN_DATA{}.kubernetesSpec.kube-vip.imageTag", "DOVAN_DATA{}.osImageRef{}",
                                "security.imagePolicy.webhook.spec.allowTTL", "pci.worker.devices[].vendorId",
                                "controlPlane.nodeLabels[].value", "worker.machine.customHYXKeys{}"}) {
    // Without these paths the test could pass while a whole kind of child was being skipped. The
    // conversion to std::string is needed because the set's default comparison does not accept a
    // string_view.
    EXPECT_TRUE(visited.contains(std::string(deep))) << deep;
  }
}

TEST(VariableCatalogueTest, NestedNodesThatAreEasyToGetWrong) {
  struct Row {
    std::string_view name;
    std::string_view pointer;
    // The complete node, children included: a member that the table does not mention fails the
    // comparison just as a missing one does.
    std::string_view node_json;  // the node without its three false flags
  };
  // In the raw literals a backslash reaches the JSON parser untouched, so \"\" in the enforce row
  // becomes two plain quotes inside the description. Members that are meant to be absent matter as
  // much as those listed, such as numCoresPerSocket having no default beside three numeric
  // siblings that do.
  const Row rows[] = {
      {"security", "/properties/imagePolicy/properties/webhook/properties/spec",
       R"({"description": "WebhookSpec defines below",
           "type": "object",
           "properties": {
             "allowTTL": {"description": "AllowTTL Time in seconds to cache the result of an image policy check",
                          "type": "integer", "minimum": 1, "default": 50},
             "caCert": {"description": "CaCert CA certificate for the image policy webhook server", "type": "string"},
             "clientCert": {"description": "ClientCert Client certificate for the image policy webhook server",
                            "type": "string"},
             "clientKey": {"description": "ClientKey Client key for the image policy webhook server", "type": "string"},
             "defaultAllow": {"description": "DefaultAllow Allow images that don't match any policy",
                              "type": "boolean", "default": true},
             "denyTTL": {"description": "DenyTTL Time in seconds to cache the result of an image policy check",
                         "type": "integer", "minimum": 1, "default": 60},
             "retryBackoff": {"description": "RetryBackoff Time in seconds to wait before retrying the webhook",
                              "type": "integer", "minimum": 1, "default": 500},
             "server": {"description": "Server URL of the image policy webhook server", "type": "string"}},
           "default": {}})"},
      // A minimum of 0 is still written.
      {"security", "/properties/kubeletOptions/properties/eventQPS",
       R"({"description": "EventQPS Maximum QPS to use while sending events",
           "type": "integer", "minimum": 0, "default": 50})"},
      {"security", "/properties/systemCryptoPolicy",
       R"({"description": "SystemCryptoPolicy System crypto policy. Sets the system-wide and Kubernetes crypto policy.",
           "type": "string", "enum": ["default", "fips"]})"},
      {"podSecurityStandard", "/properties/enforce",
       R"({"description": "Enforce enforce sets the level for the enforce PodSecurityConfiguration mode. One of \"\", privileged, baseline, restricted.",
           "type": "string", "enum": ["", "privileged", "baseline", "restricted"]})"},
      {"controlPlaneCertificateRotation", "",
       R"({"description": "ControlPlaneCertificateRotation defines how the rule the ControlPlane certificates should be rotated.",
           "example": {"activate": true, "daysBefore": 90},
           "type": "object",
           "properties": {
             "activate": {"description": "Activate indicates if the control plane certificate rotation turned on/off.",
                          "type": "boolean", "default": true},
             "daysBefore": {"description": "DaysBefore the number of days when to trigger certificates rotation.",
                            "type": "integer", "format": "int32", "minimum": 7, "default": 90}},
           "default": {"activate": true, "daysBefore": 90}})"},
      {"apiServerExtraArgs", "",
       R"({"description": "ApiServerExtraArgs defines the ExtraArgs for ApiServer.",
           "type": "object", "additionalProperties": {"type": "string"}, "default": {}})"},
      {"additionalImageRegistries", "/items",
       R"({"description": "AdditionalImageRegistry defines model for AdditionalImageRegistry.",
           "type": "object",
           "properties": {"caCert": {"type": "string"}, "host": {"type": "string"},
                          "skipTlsVerify": {"type": "boolean", "default": false}},
           "required": ["host"]})"},
      {"pci", "/properties/controlPlane/properties/devices",
       R"({"type": "array",
           "items": {"description": "PCIDevice contains below.", "type": "object",
                     "properties": {"deviceId": {"type": "integer", "format": "int32"},
                                    "vendorId": {"type": "integer", "format": "int32"}},
                     "required": ["deviceId", "vendorId"]},
           "default": []})"},
      {"network", "",
       R"({"type": "object",
           "properties": {
             "addressesFromPools": {"type": "array",
               "items": {"description": "AddressesFromPool defines model for AddressesFromPool.", "type": "object",
                         "properties": {"apiGroup": {"type": "string"}, "kind": {"type": "string"},
                                        "name": {"type": "string"}},
                         "required": ["apiGroup", "kind", "name"]}},
             "dhcp4": {"type": "boolean"}, "dhcp6": {"type": "boolean"},
             "ipv6Primary": {"type": "boolean", "default": false}},
           "default": {"ipv6Primary": false}})"},
      {"DOVAN_DATA", "/additionalProperties/properties/labels",
       R"({"description": "common labels", "type": "object", "additionalProperties": {"type": "string"}})"},
      {"controlPlane", "/properties/machine",
       R"({"type": "object",
           "properties": {"customHYXKeys": {"type": "object", "additionalProperties": {"type": "string"}, "default": {}},
                          "diskGiB": {"type": "integer", "default": 40},
                          "memoryMiB": {"type": "integer", "default": 8192},
                          "numCPUs": {"type": "integer", "default": 2},
                          "numCoresPerSocket": {"type": "integer"}}})"},
      // Same shape as the control plane's, but with half the memory.
      {"worker", "/properties/machine/properties/memoryMiB", R"({"type": "integer", "default": 4096})"},
      {"controlPlane", "/properties/nodeLabels",
       R"({"type": "array",
           "items": {"type": "object", "properties": {"key": {"type": "string"}, "value": {"type": "string"}}},
           "default": []})"},
      {"trust", "/properties/additionalTrustedCAs/items",
       R"({"description": "AdditionalTrustedCA trusted ca name and data.", "type": "object",
           "properties": {"data": {"type": "string"}, "name": {"type": "string"}}, "required": ["data", "name"]})"},
      {"vipNetworkInterface", "", R"({"type": "string", "default": "eth0"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + std::string(row.pointer));
    // Equality ignores member order but not array order, so ["default", "fips"] in the other order
    // would fail while "type" and "default" may trade places.
    EXPECT_EQ(WithoutFlags(Root(row.name).at_pointer(row.pointer)), J(row.node_json));
  }
}

// The "required" meant here is the schema's array of member names, not the boolean of the same
// name on the definition. The two are independent: controlPlane is a required variable, yet its
// root node has no such array.
TEST(VariableCatalogueTest, RequiredMemberLists) {
  struct Row {
    std::string_view name;
    std::string_view pointer;
    std::string_view required_json;
  };
  const Row rows[] = {
      {"DOVAN_DATA", "/additionalProperties/properties/kubernetesSpec", R"(["coredns", "etcd", "version"])"},
      {"identityRef", "", R"(["kind", "name"])"},
      {"proxy", "", R"(["httpProxy", "httpsProxy"])"},
      {"domara", "", R"(["datacenter", "datastore", "folder", "resourcePool", "server"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Arrays compare element by element, so the names must also come in the order written in the
    // table.
    EXPECT_EQ(Root(row.name).at_pointer(row.pointer).at("required"), J(row.required_json));
  }
  // No other node of these variables' roots requires anything.
  for (std::string_view name : {"controlPlane", "security", "worker", "pci", "podSecurityStandard"}) {
    // Looks at the root node alone. Deeper nodes may still require members, as pci does with
    // deviceId and vendorId on each device.
    EXPECT_FALSE(Root(name).as_object().contains("required")) << name;
  }
}

// Re-encoding the decoded records must reproduce the document: nothing it
// holds is lost or added on the way.
TEST(VariableCatalogueTest, PublishesExactlyWhatTheDocumentHolds) {
  // Both sides come from the same resource, so an edit to that document passes here unnoticed and
  // has to be caught by the tables above. What this does catch is a member the decoder drops, or
  // one the encoder adds. Member order is not covered, since values are compared.
  EXPECT_EQ(json::value(Full()), J(resources::Get("variables/orlan.json")));
}

TEST(VariableCatalogueTest, ShortListHoldsOnlyMaxSurgeWithoutFlags) {
  ASSERT_TRUE(LoadVariableCatalogue().has_value());
  // Compared as text, which also fixes the member order: name, required, schema, and inside the
  // node description, example, type, default. The empty example and default must still be written
  // out.
  EXPECT_EQ(json::serialize(Variables().short_list),
            R"([{"name":"kubeadmControlPlaneMaxSurge","required":false,"schema":{"openAPIV3Schema":{)"
            R"("description":"kubeadmControlPlaneMaxSurge is the maximum number of control planes that can be )"
            R"(scheduled above or under the desired number of control plane machines.",)"
            R"("example":"","type":"string","default":""}}}])");
}

TEST(VariableCatalogueTest, LoadingTwiceGivesTheSameLists) {
  ASSERT_TRUE(LoadVariableCatalogue().has_value());
  // The address is kept because other code may hold references into the catalogue across a second
  // load, as the result of Full does.
  const VariableCatalogue* first = &Variables();
  // Serialized before the second load; keeping only a reference would compare the reloaded list
  // with itself.
  const std::string text = json::serialize(first->full);
  ASSERT_TRUE(LoadVariableCatalogue().has_value());
  EXPECT_EQ(&Variables(), first);
  EXPECT_EQ(json::serialize(Variables().full), text);
}

// DiscoverVariables answers the lists' texts written once; the answer is what
// serializing the lists into it would give.
TEST(VariableCatalogueTest, AnswersCarryTheListsAsSerializingThemWouldWriteThem) {
  ASSERT_TRUE(LoadVariableCatalogue().has_value());
  const VariableCatalogue& c = Variables();
  EXPECT_EQ(c.full_text, json::serialize(c.full));
  EXPECT_EQ(c.short_list_text, json::serialize(c.short_list));
  struct Case {
    // The text handed to the response; list is the value it stands for, from which the expected
    // answer is built.
    std::string_view text;
    const json::array* list;
    std::string_view message;
  };
  const json::array none;
  // The last two cases are two ways to say "no variables": an empty JSON array and an empty text.
  // Both must leave the member out of the answer.
  for (const Case& k : {Case{c.full_text, &c.full, ""}, Case{c.short_list_text, &c.short_list, "note"},
                        Case{"[]", &none, ""}, Case{"", &none, "failed"}}) {
    runtime::DiscoverVariablesResponse resp;
    resp.status = runtime::kStatusSuccess;
    resp.message = std::string(k.message);
    resp.variables = k.text;
    // Members serialize in the order they are inserted, so this sequence is the expected order on
    // the wire, with message and then variables following status.
    json::object expected{{"apiVersion", runtime::kAPIVersion},
                          {"kind", "DiscoverVariablesResponse"},
                          {"status", runtime::kStatusSuccess}};
    // An empty message is left out altogether, not written as an empty string. For the case with
    // empty text and "failed", the answer thus ends with the message and has no variables member.
    if (!k.message.empty()) expected.emplace("message", k.message);
    if (!k.list->empty()) expected.emplace("variables", *k.list);
    // Only the first 40 characters go into the failure note, because the full list's text is long.
    // Taking a prefix of the empty text is valid and gives an empty note.
    EXPECT_EQ(runtime::Encode(resp), json::serialize(expected)) << k.text.substr(0, 40);
  }
}

TEST(VariableDefinitionsTest, EncodesInAFixedMemberOrderAndKeepsAbsentMembersAbsent) {
  // Members deliberately out of order; the node has no flags and a mixed enum.
  auto defs = DecodeVariableDefinitions(R"([{"schema": {"openAPIV3Schema": {
      "default": 0, "enum": [0, "x", null], "minimum": 0, "type": "integer", "description": "d"}},
      "required": true, "name": "n"}])");
  // Has to be fatal: the result is dereferenced on the next line, which is not allowed when it
  // holds an error.
  ASSERT_TRUE(defs.has_value()) << defs.error().message();
  // The zeros for minimum and default must survive, so presence cannot be judged by whether a
  // value is non-zero. The enum keeps its order and its mix of number, string and null, and no
  // flags are added to a node that came without them.
  EXPECT_EQ(json::serialize(EncodeVariableDefinitions(*defs)),
            R"([{"name":"n","required":true,"schema":{"openAPIV3Schema":)"
            R"({"description":"d","type":"integer","minimum":0,"enum":[0,"x",null],"default":0}}}])");
}

TEST(VariableDefinitionsTest, RejectsMalformedDocuments) {
  struct Row {
    std::string_view what;
    std::string_view text;
    // The expected start of the message, not all of it; any text after it is left open.
    std::string_view error;
  };
  const Row rows[] = {
      {"syntax error names its line", "[\n{\"name\": \"a\",\n}]", "line 3: "},
      {"not an array", R"({"name": "a"})", "the definition document must be a JSON array"},
      {"definition not an object", R"([1])", "definition 1: must be an object"},
      {"missing name", R"([{"required": false, "schema": {"openAPIV3Schema": {"type": "string"}}}])",
       "definition 1: needs a non-empty string \"name\""},
      {"missing required", R"([{"name": "a", "schema": {"openAPIV3Schema": {"type": "string"}}}])",
       "definition 1 (a): needs a boolean \"required\""},
      {"missing schema", R"([{"name": "a", "required": false}])", "definition 1 (a): needs an object \"schema\""},
      {"unknown definition member",
       R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "string"}}, "x": 1}])",
       "definition 1 (a): unknown member \"x\""},
      {"unknown type", R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "map"}}}])",
       "definition 1 (a): openAPIV3Schema.type: unknown type \"map\""},
      {"missing type", R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {}}}])",
       "definition 1 (a): openAPIV3Schema: missing member \"type\""},
      {"misspelt nested member",
       R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "object",
           "properties": {"b": {"type": "array", "items": {"type": "string", "defualt": ""}}}}}}])",
       "definition 1 (a): openAPIV3Schema.properties.b.items: unknown member \"defualt\""},
      {"fractional minimum",
       R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "integer", "minimum": 1.5}}}])",
       "definition 1 (a): openAPIV3Schema.minimum: must be an integer"},
      {"flag as text",
       R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "string", "uniqueItems": "false"}}}])",
       "definition 1 (a): openAPIV3Schema.uniqueItems: must be a boolean"},
      {"required members not text",
       R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "object", "required": [1]}}}])",
       "definition 1 (a): openAPIV3Schema.required: must be an array of strings"},
      {"properties not an object",
       R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "object", "properties": []}}}])",
       "definition 1 (a): openAPIV3Schema.properties: must be an object"},
      {"duplicate name",
       R"([{"name": "a", "required": false, "schema": {"openAPIV3Schema": {"type": "string"}}},
           {"name": "a", "required": true, "schema": {"openAPIV3Schema": {"type": "string"}}}])",
       "definition 2: duplicate name \"a\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto defs = DecodeVariableDefinitions(row.text);
    // Fatal, because there is no error to read when decoding succeeds; the remaining rows are then
    // not run.
    ASSERT_FALSE(defs.has_value());
    // The message is cut to the length of the expected prefix. One that is shorter than the prefix
    // is simply taken whole and compares unequal, without an exception, and the note prints it
    // uncut.
    EXPECT_EQ(defs.error().message().substr(0, row.error.size()), row.error) << defs.error().message();
  }
}

}  // namespace
}  // namespace orlan::api
