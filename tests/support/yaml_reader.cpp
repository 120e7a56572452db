#include "support/yaml_reader.hpp"

#include <yaml.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace orlan::testing {
namespace {

bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c < '0' + base;
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const size_t whole = digits();
  size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A plain scalar as the YAML 1.2 core schema reads it. Integers beyond int64
// stay texts (JSON trees here hold int64).
json::value PlainScalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  int base = 10;
  std::string_view digits = text;
  if (text.starts_with("0o") || text.starts_with("0x")) {
    base = text[1] == 'o' ? 8 : 16;
    digits.remove_prefix(2);
  } else if (text[0] == '-' || text[0] == '+') {
    digits.remove_prefix(1);
  }
  if (AllDigits(digits, base)) {
    // from_chars reads a minus sign but not a plus sign.
    std::string_view number = base == 10 && text[0] == '-' ? text : digits;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n, base);
    if (ec == std::errc() && end == number.data() + number.size()) return n;
    return json::string(text);
  }
  std::string_view unsigned_text = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (IsFloat(text)) return std::strtod(std::string(text).c_str(), nullptr);
  return json::string(text);
}

json::value YamlScalar(const yaml_node_t& node) {
  std::string_view text(reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length);
  if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return json::string(text);
  return PlainScalar(text);
}

json::value YamlNode(yaml_document_t& doc, yaml_node_t* node) {
  switch (node->type) {
    case YAML_SCALAR_NODE: return YamlScalar(*node);
    case YAML_SEQUENCE_NODE: {
      json::array a;
      for (auto* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
        a.push_back(YamlNode(doc, yaml_document_get_node(&doc, *item)));
      }
      return a;
    }
    case YAML_MAPPING_NODE: {
      json::object o;
      for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        yaml_node_t* key = yaml_document_get_node(&doc, pair->key);
        std::string k(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
        o[k] = YamlNode(doc, yaml_document_get_node(&doc, pair->value));
      }
      return o;
    }
    default: return nullptr;
  }
}

}  // namespace

json::value ParseYaml(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t doc;
  json::value out = "YAML ERROR";
  if (yaml_parser_load(&parser, &doc)) {
    if (yaml_node_t* root = yaml_document_get_root_node(&doc)) out = YamlNode(doc, root);
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return out;
}

}  // namespace orlan::testing
