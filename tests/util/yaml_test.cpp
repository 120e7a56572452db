// Which plain texts the YAML writer must quote, checked against a table of
// edge cases and against the regular expressions the rules were first written
// as; and very long texts, which must not exhaust the stack.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/yaml.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan {
namespace {

// The rules as regular expressions (test only: std::regex recurses per
// character, so it is no use on request data, but it is a clear oracle).
bool OracleSaysNonString(const std::string& text) {
  static const std::regex kNumber(
      R"([-+]?(0|[1-9][0-9_]*)|[-+]?0b[01_]+|[-+]?0o?[0-7_]+|[-+]?0x[0-9a-fA-F_]+|)"
      R"([-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)?|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  static const std::regex kTimestamp(
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ]|[ \t]+)?([0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?)?)"
      R"(([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)");
  for (const char* r : {"", "~", "null", "Null", "NULL", "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                        "true", "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
    if (text == r) return true;
  }
  return std::regex_match(text, kNumber) || std::regex_match(text, kTimestamp);
}

TEST(YamlResolveTest, EdgeCases) {
  struct Case {
    std::string text;
    bool non_string;
  };
  const Case cases[] = {
      // integers, signs, underscores
      {"0", true}, {"-0", true}, {"+12", true}, {"1_000", true}, {"1_", true}, {"-", false}, {"+", false},
      {"09", true}, {"_1", false}, {"--1", false}, {"1-", false}, {"1 ", false}, {" 1", false},
      // binary, octal, hexadecimal
      {"0b1010", true}, {"-0b1_0", true}, {"0b", false}, {"0b2", false}, {"0o17", true}, {"017", true},
      {"0_7", true}, {"0o", false}, {"0o8", false}, {"08", true}, {"0888", true}, {"-007_9", true}, {"0x1F", true}, {"+0xdead_BEEF", true},
      {"0x", false}, {"0xG", false}, {"0X1F", false},
      // floats, with and without exponent
      {"1.5", true}, {"-1.5", true}, {"1.", true}, {".5", true}, {".", true}, {"+.", true}, {"._", true},
      {"1_0.0_1", true}, {"1e3", true}, {"1E+3", true}, {"-1e-3", true}, {"1.5e3", true}, {".e3", true},
      {"1e", false}, {"1e+", false}, {"1e3.5", false}, {"1.2.3", false}, {"1.5f", false}, {"e3", false},
      {"1_e3", true}, {"1e3_", false},
      // infinities and not-a-number
      {".inf", true}, {"-.Inf", true}, {"+.INF", true}, {".nan", true}, {".NaN", true}, {"-.nan", false},
      {".iNf", false}, {"inf", false}, {".infinity", false},
      // sexagesimal
      {"1:20", true}, {"1:20:30", true}, {"-1:20:30.5", true}, {"190:20:30.", true}, {"1:5", true},
      {"1:60", false}, {"1:205", false}, {"1:", false}, {":20", false}, {"1::20", false}, {"1:20.5.5", false},
      {"1:20e3", false},
      // timestamps
      {"2024-01-02", true}, {"2024-1-2", true}, {"2024-01-02T10:20:30", true}, {"2024-01-02t10:20:30", true},
      {"2024-01-02 10:20:30", true}, {"2024-01-02\t \t10:20:30", true}, {"2024-01-0210:20:30", true},
      {"2024-01-02T1:20:30.123Z", true}, {"2024-01-02 10:20:30 -05:00", true}, {"2024-01-02T10:20:30+5", true},
      {"2024-01-02 10:20:30.\tZ", true}, {"2024-01-02T", true}, {"2024-01-02 ", true}, {"2024-01-02Z", true},
      {"2024-01-02-05", true}, {"2024-01-02T+05:30", true}, {"2024-01-02T ", false}, {"2024-01-02T10:20", false},
      {"2024-01-02 10:20:30 ", false}, {"2024-01-02 10:20:30Zx", false}, {"2024-01-02 10:20:30+123", false},
      {"2024-01-02 10:20:30+05:3", false}, {"2024-01-002", false}, {"24-01-02", false}, {"20245-01-02", false},
      {"2024-001-02", false}, {"2024-01-02x", false}, {"2024-01-02 100:20:30", false},
      // reserved words, the empty text and ordinary texts
      {"", true}, {"~", true}, {"null", true}, {"Yes", true}, {"OFF", true}, {"oFF", false}, {"hello", false},
      {"v1.30.0", false}, {"10.0.0.1", false}, {"eth0", false}, {"0.0.0.0/0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yaml::ResolvesToNonString(c.text), c.non_string) << '"' << c.text << '"';
    EXPECT_EQ(OracleSaysNonString(c.text), c.non_string) << "table entry \"" << c.text << '"';
  }
}

TEST(YamlResolveTest, AgreesWithTheRegularExpressions) {
  std::vector<std::string> texts;
  // Every text of up to three characters over the characters the rules use.
  const std::string alphabet = "0159_-+.:ebxoTZ \ta";
  texts.emplace_back();
  for (size_t len = 1; len <= 3; ++len) {
    std::vector<size_t> idx(len, 0);
    for (;;) {
      std::string t;
      for (size_t i : idx) t += alphabet[i];
      texts.push_back(t);
      size_t k = 0;
      while (k < len && ++idx[k] == alphabet.size()) idx[k++] = 0;
      if (k == len) break;
    }
  }
  // Random sequences of the pieces the rules are made of.
  const std::vector<std::string> pieces = {"0",   "1",  "7",  "9",  "12", "59", "60",  "2024", "_",   "-",   "+",
                                           ".",   ":",  "e",  "E",  "0x", "0b", "0o",  "aF",   "T",   "t",   " ",
                                           "\t",  "Z",  "inf", "nan", "NaN", "Inf", "x", "-01", ":30", "2024-01-02"};
  std::mt19937 rng(12345);
  for (int n = 0; n < 20000; ++n) {
    std::string t;
    const int count = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < count; ++i) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  // Near misses: one or two edits of texts that resolve to other types.
  const std::vector<std::string> seeds = {"-1_000", "0b101", "0o17", "0x1F", "1.5e-3", ".inf", ".nan", "1:20:30.5",
                                          "2024-01-02T10:20:30.5Z", "2024-1-2 \t1:20:30 -05:00", "2024-01-02"};
  for (int n = 0; n < 20000; ++n) {
    std::string t = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 2); edits > 0; --edits) {
      const size_t at = rng() % (t.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1: if (at < t.size()) t.erase(at, 1); break;
        default: if (at < t.size()) t[at] = c; break;
      }
    }
    texts.push_back(t);
  }
  size_t disagreements = 0;
  for (const auto& t : texts) {
    if (yaml::ResolvesToNonString(t) != OracleSaysNonString(t)) {
      ADD_FAILURE() << '"' << t << "\" expected " << OracleSaysNonString(t);
      if (++disagreements == 20) break;
    }
  }
}

TEST(YamlResolveTest, VeryLongTextsAreWritten) {
  struct Case {
    std::string text;
    bool quoted;
  };
  const std::string digits(200000, '7');
  std::string sexagesimal = "1";
  while (sexagesimal.size() < 200000) sexagesimal += ":30";
  const Case cases[] = {
      {digits, true},
      {digits + "x", false},
      {"0." + std::string(200000, '_') + "e5", true},
      {sexagesimal, true},
      {"2024-01-02" + std::string(200000, ' '), true},
      {"2024-01-02 10:20:30." + digits, true},
  };
  for (const Case& c : cases) {
    json::value doc = {{"value", c.text}};
    auto out = yaml::Emit(doc);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const std::string expected = c.quoted ? "value: \"" + c.text + "\"\n" : "value: " + c.text + "\n";
    EXPECT_TRUE(*out == expected) << c.text.substr(0, 40) << "...";
  }
}

// Documents written again come from the thread's recent ones: the answer must
// be the one a fresh write gives, for the indentation asked, after the kept
// documents have been replaced many times over.
TEST(YamlEmitTest, RepeatedDocumentsGiveTheSameText) {
  auto doc = [](int i) { return json::value{{"name", "doc" + std::to_string(i)}, {"list", {i, "x", nullptr}}}; };
  auto expected = [](int i, int /*indent*/) {
    // A list under a top-level key starts at column 0 whatever the indentation.
    return "name: doc" + std::to_string(i) + "\nlist:\n- " + std::to_string(i) + "\n- x\n- null\n";
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      for (int indent : {2, 4}) {
        auto out = yaml::Emit(doc(i), {.indent = indent});
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(*out, expected(i, indent)) << "round " << round << " doc " << i << " indent " << indent;
      }
    }
  }
  // Same text in another type is another document.
  auto text = yaml::Emit(json::value{{"v", "1"}});
  auto number = yaml::Emit(json::value{{"v", 1}});
  ASSERT_TRUE(text && number);
  EXPECT_EQ(*text, "v: \"1\"\n");
  EXPECT_EQ(*number, "v: 1\n");
  const json::value nested = {{"a", {{"b", {1, 2}}}}};
  EXPECT_EQ(*yaml::Emit(nested, {.indent = 2}), "a:\n  b:\n  - 1\n  - 2\n");
  EXPECT_EQ(*yaml::Emit(nested, {.indent = 4}), "a:\n    b:\n    - 1\n    - 2\n");
  EXPECT_EQ(*yaml::Emit(nested, {.indent = 2}), "a:\n  b:\n  - 1\n  - 2\n");
}

// Text that is not UTF-8 (only a caller that did not come through the JSON
// parser can hold it) is refused, as a key or a value, in a list or a text of
// many lines; it never reaches the emitter.
TEST(YamlEmitTest, TextThatIsNotUtf8IsRefused) {
  const std::string bad = "a\xff" "b";
  const std::vector<json::value> docs = {
      {{"v", bad}}, {{bad, 1}}, {{"v", {1, bad}}}, {{"v", "line\n" + bad}}, json::value(bad)};
  for (const json::value& doc : docs) {
    auto out = yaml::Emit(doc);
    ASSERT_FALSE(out.has_value()) << json::serialize(doc);
    EXPECT_EQ(out.error().message(), "yaml: text is not valid UTF-8");
  }
  EXPECT_EQ(*yaml::Emit(json::value{{"v", "\xc3\xa9t\xc3\xa9"}}), "v: \xc3\xa9t\xc3\xa9\n");
}

}  // namespace
}  // namespace orlan
// clang-format on

namespace orlan {
namespace {

TEST(YamlTest, BlockDocumentWithQuotingRules) {
  auto doc = *ParseJson(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"kube-vip","namespace":"kube-system"},
    "spec":{"containers":[{"args":["manager"],"env":[{"name":"port","value":"6443"},{"name":"vip_arp","value":"true"},
    {"name":"address","value":"10.0.0.1"},{"name":"empty","value":""}],"resources":{},"volumeMounts":[]}],
    "hostNetwork":true,"status":null,"replicas":3}})");
  auto out = yaml::Emit(doc);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "apiVersion: v1\n"
            "kind: Pod\n"
            "metadata:\n"
            "  name: kube-vip\n"
            "  namespace: kube-system\n"
            "spec:\n"
            "  containers:\n"
            "  - args:\n"
            "    - manager\n"
            "    env:\n"
            "    - name: port\n"
            "      value: \"6443\"\n"
            "    - name: vip_arp\n"
            "      value: \"true\"\n"
            "    - name: address\n"
            "      value: 10.0.0.1\n"
            "    - name: empty\n"
            "      value: \"\"\n"
            "    resources: {}\n"
            "    volumeMounts: []\n"
            "  hostNetwork: true\n"
            "  status: null\n"
            "  replicas: 3\n");
}

TEST(YamlTest, FourSpaceIndentAndMultiLineText) {
  auto out = yaml::Emit(*ParseJson(R"({"a":{"b":["x","y"],"c":"line1\nline2\n"}})"), {.indent = 4});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "a:\n    b:\n    - x\n    - \"y\"\n    c: |\n        line1\n        line2\n");
}

TEST(YamlTest, TextsThatReadBackAsOtherTypes) {
  for (const char* s :
       {"", "null", "~", "true", "No", "on", "12", "-1.5", "0x1F", "1e3", ".inf", "2024-01-02", "1:20"}) {
    EXPECT_TRUE(yaml::ResolvesToNonString(s)) << s;
  }
  for (const char* s : {"hello", "v1.30.0", "10.0.0.1", "eth0", "1.2.3", "kube-system", "0.0.0.0/0"}) {
    EXPECT_FALSE(yaml::ResolvesToNonString(s)) << s;
  }
}

}  // namespace
}  // namespace orlan
