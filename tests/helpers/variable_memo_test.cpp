// The per-request memo of parsed and decoded variables: a pure cache, so every
// result and error is what a fresh map gives, and a value is parsed once.
#include <gtest/gtest.h>

#include <functional>
#include <memory_resource>
#include <stdexcept>
#include <string>

#include "helpers/variables.hpp"
#include "topologymutation/variables.hpp"

namespace orlan::helpers {
namespace {

template <class T>
std::string Shown(const Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_same_v<T, std::optional<std::string>>) return r->value_or("<absent>");
  else if constexpr (std::is_same_v<T, std::optional<std::string_view>>) return std::string(r->value_or("<absent>"));
  else if constexpr (std::is_same_v<T, bool>) return *r ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::optional<api::v1alpha1::IPFamilyType>>)
    return r->has_value() ? std::to_string(static_cast<int>(**r)) : "<absent>";
  else return api::EncodeJson(*r);
}
template <class T>
std::string Shown(const ResultRef<T>& r) {
  return Shown(Result<T>(r));
}

// Every accessor, asked twice on one map, answers what it answers on a fresh
// map: values, absence and error texts alike.
TEST(VariableMemoTest, RepeatedAndFreshAnswersAgree) {
  const VariableMap kinds[] = {
      {{"builtin", R"({"cluster":{"name":"c","network":{"pods":["10.0.0.0/16"]}},
                      "controlPlane":{"version":"v1.30.1"},"machineDeployment":{"class":"orlan-worker"}})"},
       {"DOVAN_DATA", R"({"v1.30.1":{"kubernetesSpec":{"imageRepository":"reg/k8s"}}})"},
       {"proxy", R"({"httpProxy":"http://p"})"},
       {"security", R"({"imagePolicy":{"webhook":{"spec":{"clientKey":"SECRET"}}}})"}},
      {{"builtin", R"({"cluster":{"name":5},"machineDeployment":{"class":7}})"},
       {"DOVAN_DATA", R"({"v1.29.0":{}})"},
       {"proxy", R"({"httpProxy":1})"},
       {"security", R"({"clientKey":"SECRET",)"}},
      {{"builtin", "{"}, {"proxy", "null"}},
      {},
  };
  const std::function<std::string(const VariableMap&)> asks[] = {
      [](const VariableMap& v) { return Shown(GetVariable(v, "builtin.cluster.network.pods[0]")); },
      [](const VariableMap& v) { return Shown(GetVariable(v, "builtin.cluster.network.pods[3]")); },
      [](const VariableMap& v) { return Shown(GetStringVariable(v, "builtin.controlPlane.version")); },
      [](const VariableMap& v) { return Shown(IsLinuxWorkerFromTemplateVariable(v)); },
      [](const VariableMap& v) { return Shown(GetBuildInNetworkFromTemplateVariables(v)); },
      [](const VariableMap& v) { return Shown(GetIPFamily(v)); },
      [](const VariableMap& v) { return Shown(GetDOVANDataImageRepositoryHost(v, false)); },
      [](const VariableMap& v) { return Shown(GetProxy(v)); },
      [](const VariableMap& v) { return Shown(GetSecurity(v)); },
      [](const VariableMap& v) { return Shown(GetVariable(v, "security.imagePolicy")); },
  };
  for (size_t k = 0; k < std::size(kinds); ++k) {
    const VariableMap& shared = kinds[k];
    for (size_t a = 0; a < std::size(asks); ++a) {
      VariableMap fresh;
      for (const auto& [name, value] : shared) fresh[name] = std::string(value.Text());
      const std::string expected = asks[a](fresh);
      EXPECT_EQ(asks[a](shared), expected) << "map " << k << " ask " << a;
      EXPECT_EQ(asks[a](shared), expected) << "map " << k << " ask " << a << " (again)";
      // The same values as parts of a parsed request, as the walk sees them.
      std::vector<json::value> parsed;
      parsed.reserve(shared.size());
      VariableMap raw;
      for (const auto& [name, value] : shared) {
        auto p = ParseJson(value.Text());
        if (!p) break;
        parsed.push_back(std::move(*p));
        raw.insert_or_assign(name, VariableValue(parsed.back()));
      }
      if (raw.size() == shared.size()) {
        EXPECT_EQ(asks[a](raw), expected) << "map " << k << " ask " << a << " (request values)";
        EXPECT_EQ(asks[a](raw), expected) << "map " << k << " ask " << a << " (request values, again)";
      }
    }
  }
}

// A value that refers into a parsed request is written and decoded once: a
// change to the request after the first look is not seen by the same value
// (copies included), only by a new one. Assigning a new value starts afresh.
TEST(VariableMemoTest, AValueAskedTwiceIsParsedOnce) {
  json::value request = ParseJson(R"({"httpProxy":"http://one"})").value();
  VariableMap vars;
  vars.insert_or_assign("proxy", VariableValue(request));
  auto first = GetProxy(vars);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->httpProxy, "http://one");
  EXPECT_EQ(vars.at("proxy"), R"({"httpProxy":"http://one"})");  // its text, written when first asked for

  request.get_object()["httpProxy"] = "http://two";
  const VariableMap copy = vars;
  EXPECT_EQ((*GetProxy(vars))->httpProxy, "http://one");
  EXPECT_EQ((*GetProxy(copy))->httpProxy, "http://one");
  EXPECT_EQ(vars.at("proxy"), R"({"httpProxy":"http://one"})");

  VariableMap fresh;
  fresh.insert_or_assign("proxy", VariableValue(request));
  EXPECT_EQ((*GetProxy(fresh))->httpProxy, "http://two");

  vars["proxy"] = R"({"httpProxy":"http://three"})";
  EXPECT_EQ((*GetProxy(vars))->httpProxy, "http://three");
}

// A record is decoded once and read where the memo keeps it; a decision kept
// with a map is made once, not carried to a copy of the map, and dropped when
// the map changes.
TEST(VariableMemoTest, RecordsAndMapDecisionsAreKeptWithTheirMap) {
  VariableMap vars = {{"proxy", R"({"httpProxy":"http://one"})"}};
  auto first = GetProxy(vars);
  auto again = GetProxy(vars);
  ASSERT_TRUE(first && again && first->has_value());
  EXPECT_EQ(&**first, &**again);

  int computed = 0;
  const auto decide = [&](const VariableMap& map) {
    return map.Memo<std::string>("decision", [&] {
      ++computed;
      return (*GetProxy(map))->httpProxy;
    });
  };
  EXPECT_EQ(decide(vars), "http://one");
  EXPECT_EQ(decide(vars), "http://one");
  EXPECT_EQ(computed, 1);

  const VariableMap copy = vars;
  EXPECT_EQ(decide(copy), "http://one");
  EXPECT_EQ(computed, 2);

  vars.insert_or_assign("proxy", VariableValue(R"({"httpProxy":"http://two"})"));
  EXPECT_EQ(decide(vars), "http://two");
  EXPECT_EQ(decide(copy), "http://one");
  EXPECT_THROW(vars.Memo<int>("decision", [] { return 0; }), std::logic_error);
}

// The merged builtin of an item is a value of its own; the request's other
// variables are shared with the item's map, memo included.
TEST(VariableMemoTest, MergedMapsShareTheRequestsValues) {
  json::value body = ParseJson(R"({"b":{"cluster":{"name":"c"}},"p":{"httpProxy":"http://one"}})").value();
  VariableMap global;
  global.insert_or_assign("builtin", VariableValue(body.at("b")));
  global.insert_or_assign("proxy", VariableValue(body.at("p")));
  ASSERT_TRUE(GetProxy(global));
  const VariableMap own = {{"builtin", R"({"machineDeployment":{"class":"orlan-worker"}})"}};
  auto merged = topologymutation::MergeVariableMaps({&global, &own});
  ASSERT_TRUE(merged);
  body.at("p").get_object()["httpProxy"] = "http://two";
  EXPECT_EQ((*GetProxy(*merged))->httpProxy, "http://one");
  EXPECT_EQ(merged->at("builtin"), R"({"cluster":{"name":"c"},"machineDeployment":{"class":"orlan-worker"}})");
  EXPECT_EQ(*IsLinuxWorkerFromTemplateVariable(*merged), true);
}

// The variables of a parsed request body, as the decoder gives them.
std::vector<runtime::Variable> RequestVariables(const json::value& body) {
  std::vector<runtime::Variable> out;
  for (const auto& kv : body.get_object()) out.push_back({std::string(kv.key()), "", &kv.value()});
  return out;
}

// However many distinct requests pass, each item's map answers for its own
// variables, never for those of an earlier request.
TEST(RequestVariablesTest, ManyDistinctRequestsEachAnswerForThemselves) {
  for (int i = 0; i < 1500; ++i) {
    const json::value global =
        ParseJson(R"({"proxy":{"httpProxy":"http://p)" + std::to_string(i % 300) + R"("},"big":")" +
                  std::string(static_cast<std::size_t>(i % 5) * 20000, 'x') + R"("})")
            .value();
    topologymutation::RequestVariables request(RequestVariables(global));
    for (int item = 0; item < 3; ++item) {
      const json::value own =
          ParseJson(R"({"builtin":{"cluster":{"name":"c)" + std::to_string(i * 3 + item) + R"("}}})").value();
      auto map = request.ForItem(RequestVariables(own));
      ASSERT_TRUE(map);
      ASSERT_EQ((*GetProxy(*map))->httpProxy, "http://p" + std::to_string(i % 300));
      ASSERT_EQ(*GetStringVariable(*map, "builtin.cluster.name"), "c" + std::to_string(i * 3 + item));
      ASSERT_EQ(map->at("big").Text().size(), static_cast<std::size_t>(i % 5) * 20000 + 2);
    }
  }
}

// However many distinct values pass, each answers for its own text.
TEST(VariableMemoTest, ManyDistinctValuesEachAnswerForThemselves) {
  for (int i = 0; i < 3000; ++i) {
    const std::string proxy = "http://p" + std::to_string(i) + ".example";
    const json::value body = ParseJson(R"({"proxy":{"httpProxy":")" + proxy + R"("}})").value();
    const VariableMap vars = topologymutation::ToMap(RequestVariables(body));
    const VariableMap own = {{"builtin", R"({"cluster":{"name":"c)" + std::to_string(i) + R"("}})"}};
    const VariableMap global = {
        {"builtin", R"({"controlPlane":{"version":"v1.30.)" + std::to_string(i % 7) + R"("}})"}};
    auto merged = topologymutation::MergeVariableMaps({&global, &own, &vars});
    ASSERT_TRUE(merged);
    ASSERT_EQ((*GetProxy(*merged))->httpProxy, proxy);
    ASSERT_EQ(*GetStringVariable(*merged, "builtin.cluster.name"), "c" + std::to_string(i));
    ASSERT_EQ(*GetStringVariable(*merged, "builtin.controlPlane.version"), "v1.30." + std::to_string(i % 7));
  }
}

// A whole variable is decoded from its parsed value unless sanitising would
// change its text: either way the outcome is what decoding the sanitised text
// gives, for text values and values of a parsed request alike.
TEST(VariableMemoTest, DecodingAWholeVariableMatchesDecodingItsSanitisedText) {
  const std::string texts[] = {
      R"({"httpProxy":"http://p","systemWide":true})",
      R"({"httpProxy":"http://p\"x"})",            // \" made a bare quote: no longer JSON
      R"({"httpProxy":"it\'s","noProxy":["a"]})",  // \' made a quote
      R"({"httpProxy":5})",                        // wrong type
      R"({"httpProxy":)",                          // not JSON
      R"(null)",
      R"("text")",
  };
  for (const std::string& text : texts) {
    std::string expected;
    if (auto d = api::DecodeJson<api::v1alpha1::Proxy>(Sanitize(text)); d) {
      expected = api::EncodeJson(*d);
    } else {
      expected = "error: unmarshal: " + d.error().message();
    }
    auto outcome = [](const VariableMap& vars) {
      auto r = DecodeVariable<api::v1alpha1::Proxy>(vars, "proxy", "resolve", "unmarshal");
      if (!r) return "error: " + r.error().message();
      return r->has_value() ? api::EncodeJson(**r) : std::string("<absent>");
    };
    EXPECT_EQ(outcome({{"proxy", text}}), expected) << text;
    EXPECT_EQ(NeedsSanitize(text), Sanitize(text) != text) << text;
    if (auto parsed = ParseJson(text)) {
      VariableMap raw;
      raw.insert_or_assign("proxy", VariableValue(*parsed));
      EXPECT_EQ(outcome(raw), expected) << text << " (request value)";
    }
  }
}

// Whether the clean-up would change a value's text is read from the parsed
// value without writing the text: the same answer as asking the written text,
// for keys and strings at any depth. A " or a trailing backslash is written
// with a \" next to it; a backslash before a ' is written \\'.
TEST(VariableMemoTest, SanitizeNeedIsReadFromTheParsedValue) {
  const std::string texts[] = {
      R"({"a":"plain","b":[1,2.5,true,null]})",
      R"({"a":"say \"hi\""})",
      R"({"a":"ends in a backslash\\"})",
      R"({"a":"it\\'s"})",
      R"({"a":"two \\\\' backslashes"})",
      R"({"a":"a backslash \\ alone, and it's"})",
      R"({"a":"\n\t\u0001 controls"})",
      R"({"key \"quoted\"":1})",
      R"({"key\\":1})",
      R"([[["deep \""]]])",
      R"(["caf\u00e9", "\u2028"])",
      R"("\\")",
      R"(42)",
  };
  for (const std::string& text : texts) {
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(SerializedNeedsSanitize(*parsed), NeedsSanitize(json::serialize(*parsed))) << text;
  }
}

// A member of a request's value, and a string read from one, give what the
// text of that member gives: decoded after the clean-up where it changes the
// text, and the string as parsing the text would show it.
TEST(VariableMemoTest, MembersAndStringsOfRequestValuesMatchTheirTexts) {
  const std::string texts[] = {
      R"({"proxy":{"httpProxy":"http://p","noProxy":["a"]},"name":"n"})",
      R"({"proxy":{"httpProxy":"it\\'s"},"name":"say \"hi\""})",
      R"({"proxy":{"httpProxy":"p\\\""},"name":5})",
      R"({"proxy":"x","name":null})",
      R"({"other":1})",
  };
  auto outcome = [](const VariableMap& vars) {
    std::string shown;
    auto r = DecodeVariable<api::v1alpha1::Proxy>(vars, "cfg.proxy", "resolve", "unmarshal");
    shown += !r ? "error: " + r.error().message() : r->has_value() ? api::EncodeJson(**r) : "<absent>";
    shown += " | " + Shown(GetStringVariable(vars, "cfg.name"));
    shown += " | " + Shown(GetStringVariable(vars, "cfg"));
    return shown;
  };
  for (const std::string& text : texts) {
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed) << text;
    VariableMap request;
    request.insert_or_assign("cfg", VariableValue(*parsed));
    EXPECT_EQ(outcome(request), outcome({{"cfg", text}})) << text;
  }
}

// Memo keys long enough to leave the stack are kept apart from short ones.
TEST(VariableMemoTest, LongAndShortKeysAreKeptApart) {
  const VariableMap vars = {{"proxy", R"({"httpProxy":5})"}};
  const std::string long_context(300, 'x');
  auto ask = [&](std::string_view context) {
    auto r = DecodeVariable<api::v1alpha1::Proxy>(vars, "proxy", "resolve", context);
    return r ? std::string("ok") : r.error().message();
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ask(long_context).substr(0, 301), long_context + ":") << round;
    EXPECT_EQ(ask(long_context + "y").substr(0, 302), long_context + "y:") << round;
    EXPECT_EQ(ask("short").substr(0, 6), "short:") << round;
  }
}


// Counts what is taken from it and given back.
class CountingMemory : public std::pmr::memory_resource {
 public:
  std::size_t taken = 0;
  std::size_t outstanding = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    ++taken;
    outstanding += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    outstanding -= bytes;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// A value of a request keeps its memo in the request's memory: computed once,
// shared by copies, every entry (its key and its result) given back when the
// last copy goes; a key asked for another type of result is refused.
TEST(VariableMemoTest, MemoLivesInTheRequestsMemory) {
  CountingMemory memory;
  const json::value body = ParseJson(R"({"k":"v"})").value();
  int computed = 0;
  {
    const VariableValue value(body, &memory);
    const VariableValue copy = value;  // NOLINT: a copy shares the memo
    const auto compute = [&] {
      ++computed;
      return std::string(200, 'x');
    };
    EXPECT_EQ(value.Memo<std::string>("a key longer than any short text", compute).size(), 200u);
    EXPECT_EQ(copy.Memo<std::string>("a key longer than any short text", compute).size(), 200u);
    EXPECT_EQ(computed, 1);
    EXPECT_GE(memory.taken, 3u);  // the entry, its key and the result
    EXPECT_THROW(value.Memo<int>("a key longer than any short text", [] { return 1; }), std::logic_error);
  }
  EXPECT_EQ(memory.outstanding, 0u);
}

}  // namespace
}  // namespace orlan::helpers
