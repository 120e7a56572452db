// The YAML writer: a document written from a JSON tree reads back (libyaml,
// core-schema resolution of plain scalars) as the same tree; above all, no
// text reads back as null, a boolean or a number.
#include <cstdlib>
#include <string>

#include "support/fuzz.hpp"
#include "support/yaml_reader.hpp"
#include "util/yaml.hpp"

namespace {

using namespace orlan;

// The reader knows null, booleans, int64, doubles and texts. A uint64 comes
// back as its digits; a double as a double, or an int64 when written without
// a fraction, or a text with the same value.
bool Same(const json::value& want, const json::value& got, std::string& where) {
  if (want.is_double()) {
    if (got.is_double()) return got.get_double() == want.get_double();
    if (got.is_int64()) return static_cast<double>(got.get_int64()) == want.get_double();
    if (!got.is_string()) return false;
    std::string text(got.get_string());
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && d == want.get_double();
  }
  if (want.is_uint64()) return got.is_string() && got.get_string() == std::to_string(want.get_uint64());
  if (want.kind() != got.kind()) return false;
  if (want.is_array()) {
    const auto& a = want.get_array();
    const auto& b = got.get_array();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i], where)) {
        where = "/" + std::to_string(i) + where;
        return false;
      }
    }
    return true;
  }
  if (want.is_object()) {
    const auto& a = want.get_object();
    const auto& b = got.get_object();
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->key() != ib->key() || !Same(ia->value(), ib->value(), where)) {
        where = "/" + std::string(ia->key()) + where;
        return false;
      }
    }
    return true;
  }
  return want == got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = ParseJson(fuzz::AsText(data, size));
  if (!doc) return 0;
  // libyaml's reader stops at 1,000 levels of nesting; the comparison recurses.
  if (fuzz::Depth(*doc) > 500) return 0;
  if (!fuzz::NumbersRoundTrip(*doc)) return 0;

  auto text = yaml::Emit(*doc);
  fuzz::Check(text.has_value(), "a JSON tree cannot be written",
              (text ? std::string() : text.error().message()) + "\ninput: " + json::serialize(*doc));
  json::value back = testing::ParseYaml(*text);
  std::string where;
  fuzz::Check(Same(*doc, back, where), "the YAML does not read back as the same value",
              "at: " + where + "\nyaml:\n" + *text + "\nread back: " + json::serialize(back));
  return 0;
}
