/*
 * Checks that a patch response encodes to the same bytes whichever way its items were added, and
 * that a request's variables yield the right JSON text. A deliberately simple reference encoder
 * builds the whole response as one JSON object, and its output is compared with items kept as
 * records, streamed into encoded text, mixed, or supplied already in base64. The table of cases
 * feeds all these ways with awkward uids, every byte value and very large patches. Separate tests
 * cover moving and releasing the encoded items.
 */
#include <gtest/gtest.h>

#include "api/runtime.hpp"

namespace orlan::runtime {
namespace {

// The record as a JSON object, serialized whole: the encoding the items must
// match byte for byte however they were added.
std::string Reference(const GeneratePatchesResponse& r, const std::vector<GeneratePatchesResponseItem>& items) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Packs up to three bytes into 24 bits and writes them as four characters of six bits each. For
  // "x", byte 0x78, n is 0x780000, the first two indexes are 30 and 0, and the result is "eA==".
  auto base64 = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      // The cast to unsigned char matters where char is signed: a byte such as 0xff would
      // otherwise become a negative number and set all the higher bits of n.
      uint32_t n = uint32_t(static_cast<unsigned char>(in[i])) << 16;
      if (i + 1 < in.size()) n |= uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
      if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
      out += kTable[(n >> 18) & 63];
      out += kTable[(n >> 12) & 63];
      out += i + 1 < in.size() ? kTable[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kTable[n & 63] : '=';
    }
    return out;
  };
  // Members are serialized in the order they are inserted, so the order of these assignments is
  // part of the expected bytes.
  json::object o;
  o["apiVersion"] = kAPIVersion;
  o["kind"] = "GeneratePatchesResponse";
  // Status is written even when empty, whereas an empty message or an empty list of items is left
  // out altogether.
  o["status"] = r.status;
  if (!r.message.empty()) o["message"] = r.message;
  if (!items.empty()) {
    json::array a;
    for (const auto& it : items) {
      json::object io;
      io["uid"] = it.uid;
      io["patchType"] = it.patchType;
      io["patch"] = base64(it.patch);
      a.emplace_back(std::move(io));
    }
    o["items"] = std::move(a);
  }
  return json::serialize(o);
}

// The items stay apart from status and message because the test builds several responses from each
// case and adds the items in a different way each time.
struct Case {
  const char* name;
  std::string status;
  std::string message;
  std::vector<GeneratePatchesResponseItem> items;
};

std::vector<Case> Cases() {
  // Texts holding zero bytes need an explicit length. The 11 given for the uid with control
  // characters also counts the literal's closing zero byte, so that uid ends in a NUL which has to
  // be escaped too.
  std::vector<Case> cases = {
      {"no items", "Success", "", {}},
      {"empty status", "", "", {}},
      {"failure keeps earlier items", "Failure", "mutate \"x\"\n\tfailed \\ here", {{"1", "JSONPatch", "[]"}}},
      {"base64 padding",
       "Success",
       "",
       {{"a", "JSONPatch", ""},
        {"b", "JSONPatch", "x"},
        {"c", "JSONPatch", "xy"},
        {"d", "JSONPatch", "xyz"},
        {"e", "JSONPatch", "wxyz"}}},
      {"uids needing escapes",
       "Success",
       "",
       {{"q\"uote", "JSONPatch", "[]"},
        {"back\\slash", "JSONPatch", "[]"},
        {std::string("ctl\x01\x1f\b\f\n\r\t", 11), "JSONPatch", "[]"},
        {"", "JSONPatch", "[]"},
        {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82 </script>", "JSONPatch", "[]"}}},
      {"binary patch bytes", "Success", "", {{"bin", "JSONPatch", std::string("\0\xff\x80\x7f", 4)}}},
  };
  // Base64 reads six bytes at a time: every length around those steps, and
  // every byte value.
  Case lengths{"base64 of every length and byte", "Success", "", {}};
  // Lengths 0 to 39 meet every remainder modulo six several times, and with it each kind of
  // padding. The formula makes the bytes depend on both position and length: for n = 1 the only
  // byte is 31 + 197 = 228.
  for (size_t n = 0; n < 40; ++n) {
    std::string bytes;
    for (size_t k = 0; k < n; ++k) bytes += static_cast<char>((k * 97 + n * 31 + 0xc5) & 0xff);
    lengths.items.push_back({std::to_string(n), "JSONPatch", bytes});
  }
  std::string all;
  // Runs from 255 down to 0. The 256 bytes leave one over after groups of three, so this patch
  // also ends in two padding characters.
  for (int b = 255; b >= 0; --b) all += static_cast<char>(b);
  lengths.items.push_back({"all", "JSONPatch", all});
  cases.push_back(std::move(lengths));
  // Larger than one piece of the encoding, alone and among many small items.
  Case large{"items across pieces", "Success", "", {}};
  // 3 << 20 is 3145728 bytes, a multiple of three, so its base64 form is 4194304 characters
  // without padding.
  large.items.push_back({"big", "JSONPatch", std::string(3 << 20, 'p')});
  for (int i = 0; i < 40000; ++i) {
    large.items.push_back({std::to_string(i), "JSONPatch",
                           R"([{"op":"add","path":"/spec/x","value":)" + std::to_string(i * 7919) + "}]"});
  }
  cases.push_back(std::move(large));
  return cases;
}

// Each block below builds its response from scratch, since encoding from an rvalue may take the
// items out of it.
TEST(GeneratePatchesEncodingTest, EveryWayOfAddingItemsGivesTheSameBytes) {
  for (const Case& c : Cases()) {
    // The items reach Reference as a separate argument, so the response passed along needs only
    // status and message.
    const std::string want = [&] {
      GeneratePatchesResponse r{c.status, c.message, {}, std::nullopt};
      return Reference(r, c.items);
    }();

    GeneratePatchesResponse kept{c.status, c.message, {}, std::nullopt};
    for (const auto& it : c.items) AddItem(kept, it);
    EXPECT_EQ(kept.items.size(), c.items.size()) << c.name;
    // Compares inside EXPECT_TRUE rather than with EXPECT_EQ, so that a failure prints the case
    // name and not megabytes of text.
    EXPECT_TRUE(Encode(kept) == want) << c.name;

    // An engaged encoded member makes AddItem write into it straight away; that is why items must
    // stay empty and the count is asked of the encoded member.
    GeneratePatchesResponse streamed{c.status, c.message, {}, EncodedItems()};
    for (const auto& it : c.items) AddItem(streamed, it);
    EXPECT_TRUE(streamed.items.empty()) << c.name;
    EXPECT_EQ(streamed.encoded->count(), c.items.size()) << c.name;
    // The copying call has to come first: the call after it gives the response away, and its items
    // with it.
    EXPECT_TRUE(Encode(streamed) == want) << c.name << ": copied";
    EXPECT_TRUE(Encode(std::move(streamed)) == want) << c.name << ": released";

    // Records kept before streaming began come first.
    GeneratePatchesResponse mixed{c.status, c.message, {}, std::nullopt};
    // For a single item half is 0, so streaming starts before it; for none the loop does not run
    // and encoded stays unset.
    const size_t half = c.items.size() / 2;
    for (size_t i = 0; i < c.items.size(); ++i) {
      if (i == half) mixed.encoded.emplace();
      AddItem(mixed, c.items[i]);
    }
    EXPECT_TRUE(Encode(std::move(mixed)) == want) << c.name << ": mixed";

    // Patches given already in base64, to a stream and to kept records; a text
    // of the wrong size is not written but encoded anew.
    for (const bool stream : {true, false}) {
      GeneratePatchesResponse pre{c.status, c.message, {}, std::nullopt};
      if (stream) pre.encoded.emplace();
      for (size_t i = 0; i < c.items.size(); ++i) {
        const std::string base64 = PatchBase64(c.items[i].patch);
        // Items at index 2, 5, 8 and so on get four characters too many. The text still looks like
        // base64 and only its size gives it away, yet the output must match the reference.
        AddItem(pre, c.items[i].uid, c.items[i].patchType, c.items[i].patch, i % 3 == 2 ? base64 + "AAAA" : base64);
      }
      EXPECT_TRUE(Encode(std::move(pre)) == want) << c.name << ": given in base64, streamed " << stream;
    }
  }
}

TEST(GeneratePatchesEncodingTest, ReleasingLeavesNothingBehindAndMovesKeepTheItems) {
  EncodedItems e;
  // 2 << 20 bytes make this patch about 2.8 million characters in base64, followed by a tiny one,
  // so the move and the release handle very uneven items.
  e.Add({"1", "JSONPatch", std::string(2 << 20, 'a')});
  e.Add({"2", "JSONPatch", "[]"});
  EncodedItems moved(std::move(e));
  // Reads the moved-from object on purpose: the type promises that it is empty afterwards, not
  // merely in some valid state.
  EXPECT_EQ(e.count(), 0u);
  EXPECT_EQ(moved.count(), 2u);
  std::string copy;
  // Appending leaves the items in place, which is why the release further down can still produce
  // the same text.
  moved.AppendTo(copy);
  EXPECT_EQ(copy.size(), moved.size());
  std::string out = "head";
  // Release must append to what the string already holds, not replace it; hence the "head" put
  // there beforehand.
  moved.Release(out);
  EXPECT_EQ(out, "head" + copy);
  EXPECT_EQ(moved.count(), 0u);
  EXPECT_EQ(moved.size(), 0u);
  std::string again;
  moved.AppendTo(again);
  EXPECT_EQ(again, "");
  // The text ends with the last item's brace, without a closing bracket: only the items and the
  // commas between them are held here. "W10=" is the base64 of the two bytes "[]".
  EXPECT_TRUE(copy.ends_with(R"(},{"uid":"2","patchType":"JSONPatch","patch":"W10="})"))
      << copy.substr(copy.size() - 60);
}

TEST(DecodeGeneratePatchesTest, VariableTextsAreMadeFromTheBodyOnRequest) {
  auto body = ParseJson(
      R"({"variables":[{"name":"a","value":{"x":[1,"two",null],"y":1.5}},{"name":"b"},{"name":"c","value":"s\"q"}],)"
      R"("items":[{"uid":"1","variables":[{"name":"builtin","value":{"controlPlane":{"version":"v1.30.0"}}}]}]})");
  ASSERT_TRUE(body.has_value());
  // The body stays in scope to the end of the test, because the texts of decoded variables are
  // made from it only when asked for.
  auto req = DecodeGeneratePatchesRequest(*body);
  ASSERT_TRUE(req.has_value());
  ASSERT_EQ(req->variables.size(), 3u);
  // The text is serialized anew rather than cut from the input, which shows in 1.5 coming back as
  // 1.5E0.
  EXPECT_EQ(VariableText(req->variables[0]), R"({"x":[1,"two",null],"y":1.5E0})");
  // A variable without a value gives an empty text, which no JSON value has, so it cannot be
  // mistaken for an empty string; that would read as two quotes.
  EXPECT_EQ(VariableText(req->variables[1]), "");
  EXPECT_EQ(VariableText(req->variables[2]), R"("s\"q")");
  ASSERT_EQ(req->items.size(), 1u);
  EXPECT_EQ(VariableText(req->items[0].variables[0]), R"({"controlPlane":{"version":"v1.30.0"}})");
  // A variable built by hand carries its text.
  EXPECT_EQ(VariableText(Variable{"n", "42"}), "42");
}

}  // namespace
}  // namespace orlan::runtime
