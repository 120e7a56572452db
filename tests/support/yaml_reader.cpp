/*
 * Turns YAML text into a JSON value by loading it with libyaml and converting the node tree
 * recursively from the root. Plain scalars get a type from yaml::ResolvePlain; the rest stay
 * strings. The result starts as the error text and is replaced only once a root node has been
 * converted.
 */
#include "support/yaml_reader.hpp"

#include <yaml.h>

#include <string>

#include "util/yaml.hpp"

namespace orlan::testing {
namespace {

json::value YamlScalar(const yaml_node_t& node) {
  std::string_view text(reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length);
  // Block scalars (| and >) count as non-plain too, so their text is never read as a number or
  // null.
  if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return json::string(text);
  return yaml::ResolvePlain(text);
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
        // Keys stay texts, so a plain key 1 becomes "1"; a repeated key keeps its last value.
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
    // An empty input loads without an error but has no root node, so it gives "YAML ERROR" as
    // well.
    if (yaml_node_t* root = yaml_document_get_root_node(&doc)) out = YamlNode(doc, root);
    // The document exists only after a successful load, whereas the parser is deleted on both
    // paths.
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return out;
}

}  // namespace orlan::testing
