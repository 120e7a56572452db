// One field table per record drives its decoding, its encoding and its error
// texts; every decoder's type mismatch is worded by api::CannotUnmarshal.
#include <gtest/gtest.h>

#include "api/codec.hpp"
#include "api/kubeadm_records.hpp"
#include "support/fixture.hpp"

namespace orlan::api {
namespace {

// The name given to JsonRecord, InnerRecord, is deliberately unlike the C++ name here: the error
// texts further down show the table's name, so the two can be told apart.
struct Inner {
  int64_t count = 0;
  OrderedMap<std::string> labels;
  static constexpr auto JsonFields() {
    return JsonRecord<Inner>("InnerRecord", Field("count", &Inner::count), Field("labels", &Inner::labels));
  }
};

// Puts the same record behind an optional and as a plain member, because null treats the two
// differently: it resets the optional, while the plain one is either emptied or left alone
// depending on the dialect.
struct Outer {
  std::string name;
  std::optional<Inner> inner;
  Inner plain;
  std::vector<std::string> tags;
  static constexpr auto JsonFields() {
    return JsonRecord<Outer>("OuterRecord", Field("name", &Outer::name, kAlways), Field("inner", &Outer::inner),
                             Field("plain", &Outer::plain), Field("tags", &Outer::tags));
  }
};

using orlan::testing::J;

// Decodes twice into one record without clearing it in between, then checks the merged result by
// encoding it. The member "unknown", which no table lists, is accepted and does not come back in
// the output.
TEST(RecordCodecTest, OneTableDecodesOverlaysAndEncodes) {
  Outer r;
  ASSERT_TRUE(DecodeInto(J(R"({"tags":["a",null],"inner":{"labels":{"z":"1","a":"2"}},"unknown":1})"), r));
  // Overlay: members absent from the second value keep what the first gave; a
  // map keeps its first-insertion order and a replaced key keeps its place.
  ASSERT_TRUE(DecodeInto(J(R"({"name":"n","inner":{"count":3,"labels":{"z":"9","m":null}},"plain":null})"), r));
  // Here inner.count comes from the second input, z was replaced by 9 but still stands first, a
  // survives from the first input, and m, given as null, became an empty text. The null among the
  // tags also turned into an empty text.
  EXPECT_EQ(EncodeJson(r),
            R"({"name":"n","inner":{"count":3,"labels":{"z":"9","a":"2","m":""}},"plain":{},"tags":["a",""]})");

  // null resets an optional record and empties a list; a plain record is
  // emptied too, except by the builtin record's rules, which leave it.
  r.plain.count = 7;
  // Copied before decoding, so both dialects start from the same state, with plain.count at 7.
  Outer builtin = r;
  ASSERT_TRUE(DecodeInto(J(R"({"inner":null,"tags":null,"plain":null})"), builtin, Dialect::kBuiltin));
  EXPECT_EQ(EncodeJson(builtin), R"({"name":"n","plain":{"count":7}})");
  ASSERT_TRUE(DecodeInto(J(R"({"inner":null,"tags":null,"plain":null})"), r));
  // The zero count is left out, but the plain record itself is still written as an empty object,
  // while the reset optional and the emptied list vanish from the output.
  EXPECT_EQ(EncodeJson(r), R"({"name":"n","plain":{}})");
}

TEST(RecordCodecTest, MismatchTextsNameTheFieldAsTheRecordAsks) {
  struct Case {
    const char* json;
    Dialect dialect;
    const char* message;
  };
  // The number is not always quoted in the standard dialect: a 1 found where a string is wanted
  // gives just "number". A mismatch inside a map or list names the field that holds it, not the
  // key or index.
  const Case cases[] = {
      {R"({"inner":{"count":"x"}})", Dialect::kStandard,
       "json: cannot unmarshal string into Go struct field InnerRecord.inner.count of type int64"},
      {R"({"inner":{"count":"x"}})", Dialect::kBuiltin,
       "json: cannot unmarshal string into Go struct field InnerRecord.count of type int64"},
      {R"({"inner":{"count":1.5}})", Dialect::kStandard,
       "json: cannot unmarshal number 1.5 into Go struct field InnerRecord.inner.count of type int64"},
      {R"({"inner":{"count":1.5}})", Dialect::kBuiltin,
       "json: cannot unmarshal number into Go struct field InnerRecord.count of type int64"},
      {R"({"plain":{"labels":{"k":true}}})", Dialect::kBuiltin,
       "json: cannot unmarshal bool into Go struct field InnerRecord.labels of type string"},
      {R"({"tags":[1]})", Dialect::kStandard,
       "json: cannot unmarshal number into Go struct field OuterRecord.tags of type string"},
      {R"({"inner":[]})", Dialect::kStandard,
       "json: cannot unmarshal array into Go struct field OuterRecord.inner of type InnerRecord"},
      {R"("text")", Dialect::kBuiltin, "json: cannot unmarshal string into Go value of type OuterRecord"},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, since decoding overlays and would otherwise carry values from
    // one row to the next.
    Outer r;
    Status s = DecodeInto(J(c.json), r, c.dialect);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.message) << c.json;
  }
}

// An empty field name switches the text from "Go struct field" to "Go value". The last argument
// asks for the number to be quoted, and is left out in the other calls.
TEST(RecordCodecTest, CannotUnmarshalIsTheOneWording) {
  EXPECT_EQ(CannotUnmarshal(J("null"), "", "struct").message(),
            "json: cannot unmarshal null into Go value of type struct");
  EXPECT_EQ(
      CannotUnmarshal(J("{}"), "GeneratePatchesRequest.items", "[]v1alpha1.GeneratePatchesRequestItem").message(),
      "json: cannot unmarshal object into Go struct field GeneratePatchesRequest.items of type "
      "[]v1alpha1.GeneratePatchesRequestItem");
  // This is the largest unsigned 64-bit integer; it has to be printed digit for digit, which a
  // detour through a double would not preserve.
  EXPECT_EQ(CannotUnmarshal(J("18446744073709551615"), "R.n", "int32", true).message(),
            "json: cannot unmarshal number 18446744073709551615 into Go struct field R.n of type int32");
  EXPECT_EQ(CannotUnmarshal(J("-2"), "", "[]interface {}").message(),
            "json: cannot unmarshal number into Go value of type []interface {}");
}

// The kubeadm records written into templates: only what is set, in table order.
TEST(RecordCodecTest, KubeadmRecordsWriteWhatTheirTablesSay) {
  // The second and fourth values are empty texts and are left out of the output, while the mode,
  // the append flag and the content remain.
  EXPECT_EQ(json::serialize(File{"/p", "", "0644", "", true, "c"}.ToJson()),
            R"({"path":"/p","permissions":"0644","append":true,"content":"c"})");
  EXPECT_EQ(json::serialize(HostPathMount{"n", "/h", "/m", false, ""}.ToJson()),
            R"({"name":"n","hostPath":"/h","mountPath":"/m"})");
  // Unlike the empty values in the records above, inactive set to false and sudo set to an empty
  // text are both written: for these members, being set counts and not the value. Members not
  // named here are not written.
  User u{.name = "u", .inactive = false, .sudo = "", .sshAuthorizedKeys = {"k"}};
  EXPECT_EQ(json::serialize(u.ToJson()), R"({"name":"u","inactive":false,"sudo":"","sshAuthorizedKeys":["k"]})");
  EXPECT_EQ(json::serialize(Taint{"k", "", "NoSchedule"}.ToJson()), R"({"key":"k","effect":"NoSchedule"})");
}

}  // namespace
}  // namespace orlan::api
