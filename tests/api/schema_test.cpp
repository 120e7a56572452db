// The shape check of a record follows its field table: each member is checked
// against the type the codec decodes it as, so a member added to a record is
// checked with no further list to update.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/codec.hpp"
#include "api/schema.hpp"
#include "support/fixture.hpp"

namespace orlan::api {
namespace {

struct Port {
  int32_t number = 0;
  static constexpr auto JsonFields() { return JsonRecord<Port>("Port", Field("number", &Port::number)); }
};

struct Base {
  std::string name;
  bool enabled = false;
  int64_t size = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::optional<Port> port;
  std::vector<Port> ports;
  json::value raw;
  static constexpr auto JsonFields() {
    return JsonRecord<Base>("Base", Field("name", &Base::name), Field("enabled", &Base::enabled),
                            Field("size", &Base::size), Field("ratio", &Base::ratio), Field("note", &Base::note),
                            Field("tags", &Base::tags), Field("labels", &Base::labels), Field("port", &Base::port),
                            Field("ports", &Base::ports), Field("raw", &Base::raw));
  }
};

// The same record before and after a member is added.
struct Small {
  std::string name;
  static constexpr auto JsonFields() { return JsonRecord<Small>("Small", Field("name", &Small::name)); }
};
struct Extended {
  std::string name;
  std::vector<int64_t> sizes;
  static constexpr auto JsonFields() {
    return JsonRecord<Extended>("Extended", Field("name", &Extended::name), Field("sizes", &Extended::sizes));
  }
};

using orlan::testing::J;

// "" when the value conforms, else the path of the first mismatch.
std::string Mismatch(const Shape& shape, std::string_view text) {
  std::string where;
  if (Conforms(J(text), shape, where)) return "";
  return where.empty() ? "<top>" : where;
}

TEST(SchemaTest, RecordShapeChecksEachMemberByItsType) {
  ShapeStore store;
  const Shape& shape = *store.Record<Base>();
  struct Case {
    std::string_view json;
    std::string_view mismatch;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"name":"a","enabled":true,"size":-3,"ratio":0.5,"note":"n","tags":["x"],"labels":{"k":"v"},
          "port":{"number":443},"ports":[{"number":1}],"raw":[1,"two",{}]})",
       ""},
      // null reads as an empty value; members the record does not define are
      // never checked; an integer is a number.
      {R"({"name":null,"port":null,"tags":[null],"labels":{"k":null},"other":{"x":1},"ratio":2})", ""},
      {R"([])", "<top>"},
      {R"({"name":1})", ".name"},
      {R"({"enabled":"true"})", ".enabled"},
      {R"({"size":1.5})", ".size"},
      {R"({"ratio":"1"})", ".ratio"},
      {R"({"note":false})", ".note"},
      {R"({"tags":"x"})", ".tags"},
      {R"({"tags":["x",2]})", ".tags[1]"},
      {R"({"labels":{"k":1}})", ".labels"},
      {R"({"port":{"number":2147483648}})", ".port.number"},
      {R"({"ports":[{"number":1},{"number":"2"}]})", ".ports[1].number"},
      // The first mismatch in table order is the one reported.
      {R"({"ports":"x","name":1})", ".name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mismatch(shape, c.json), c.mismatch) << c.json;
  }
}

TEST(SchemaTest, MemberAddedToARecordIsChecked) {
  ShapeStore store;
  const Shape& small = *store.Record<Small>();
  const Shape& extended = *store.Record<Extended>();
  // Small does not know "sizes": any value passes. Extended checks it as a
  // list of integers.
  EXPECT_EQ(Mismatch(small, R"({"sizes":"many"})"), "");
  EXPECT_EQ(Mismatch(extended, R"({"sizes":"many"})"), ".sizes");
  EXPECT_EQ(Mismatch(extended, R"({"sizes":[1,"2"]})"), ".sizes[1]");
  EXPECT_EQ(Mismatch(extended, R"({"sizes":[1,2]})"), "");
}

TEST(SchemaTest, ExtraMembersAreCheckedAfterTheTable) {
  ShapeStore store;
  const Shape& shape = *store.Record<Extended>({{"since", store.Leaf(Shape::Type::kString)}});
  EXPECT_EQ(Mismatch(shape, R"({"since":"today"})"), "");
  EXPECT_EQ(Mismatch(shape, R"({"since":1})"), ".since");
  EXPECT_EQ(Mismatch(shape, R"({"since":1,"name":2})"), ".name");
}

// The published templates check the members of the records the patches write
// (from their field tables) and the members those records leave out.
TEST(SchemaTest, TemplateShapesCheckRecordMembers) {
  struct Case {
    const Shape* shape;
    std::string_view template_body;  // the object under .spec.template.spec
    std::string_view mismatch;
  };
  const Shape* kct1 = &KubeadmConfigTemplateShape(false);
  const Shape* kct2 = &KubeadmConfigTemplateShape(true);
  const Shape* kcp2 = &KubeadmControlPlaneTemplateShape(true);
  const Shape* machine = &NorvaneMachineTemplateShape();
  const Case cases[] = {
      {kct1, R"({"files":[{"path":"/a","append":true,"contentFrom":{"secret":{"name":"s","key":"k"}}}]})", ""},
      {kct1, R"({"files":[{"path":"/a","append":"yes"}]})", ".files[0].append"},
      {kct2, R"({"files":[{"path":"/a","contentFrom":"s"}]})", ".files[0].contentFrom"},
      {kct1, R"({"users":[{"name":"u","lockPassword":"no"}]})", ".users[0].lockPassword"},
      {kct2, R"({"users":[{"name":"u","sshAuthorizedKeys":"k"}]})", ".users[0].sshAuthorizedKeys"},
      {kct1, R"({"joinConfiguration":{"nodeRegistration":{"taints":[{"key":"k","timeAdded":1}]}}})",
       ".joinConfiguration.nodeRegistration.taints[0].timeAdded"},
      {kcp2, R"({"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraVolumes":[{"readOnly":"true"}]}}}})",
       ".kubeadmConfigSpec.clusterConfiguration.apiServer.extraVolumes[0].readOnly"},
      {machine, R"({"pciDevices":[{"deviceId":4294967296}]})", ".pciDevices[0].deviceId"},
      {machine, R"({"network":{"devices":[{"dhcp4Overrides":{"useDNS":"true"}}]}})",
       ".network.devices[0].dhcp4Overrides.useDNS"},
      {machine, R"({"network":{"devices":[{"addressesFromPools":[{"apiGroup":"g","kind":1}]}]}})",
       ".network.devices[0].addressesFromPools[0].kind"},
  };
  for (const Case& c : cases) {
    const std::string doc = std::string(R"({"spec":{"template":{"spec":)") + std::string(c.template_body) + "}}}";
    const std::string want = c.mismatch.empty() ? "" : ".spec.template.spec" + std::string(c.mismatch);
    EXPECT_EQ(Mismatch(*c.shape, doc), want) << c.template_body;
  }
}

}  // namespace
}  // namespace orlan::api
