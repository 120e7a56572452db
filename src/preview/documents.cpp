/*
 * Turns YAML text into a flat list of JSON manifests with libyaml. ReadDocuments loads one
 * document at a time, Converter walks its nodes recursively into a JSON value, and AddDocument
 * appends that value or its list elements. The first error ends the reading, and no partial list
 * is returned. The free function At is a separate lookup helper for the resulting values.
 */
#include "preview/documents.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <memory>

#include "util/yaml.hpp"

namespace orlan::preview {
namespace {

// The length is passed along because a scalar may contain NUL bytes. The view points into the
// libyaml document and is valid only until that is deleted.
std::string_view ScalarText(const yaml_node_t& node) {
  return {reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length};
}

class Converter {
 public:
  Converter(yaml_document_t& doc, std::string_view source) : doc_(doc), source_(source) {}

  Result<json::value> Node(yaml_node_t* node, std::size_t depth) {
    if (node == nullptr) return json::value(nullptr);
    // The root has depth 0, so a node at exactly kMaxJsonDepth still passes. The check also ends
    // the recursion for a node that contains itself through an alias.
    if (depth > kMaxJsonDepth) return Fail(At(*node, fmt::format("nested deeper than {} levels", kMaxJsonDepth)));
    switch (node->type) {
      case YAML_SCALAR_NODE: {
        const std::string_view text = ScalarText(*node);
        if (node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return json::value(json::string(text));
        return yaml::ResolvePlain(text);
      }
      case YAML_SEQUENCE_NODE: {
        json::array a;
        for (auto* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
          auto v = Node(yaml_document_get_node(&doc_, *item), depth + 1);
          if (!v) return v;
          a.push_back(std::move(*v));
        }
        return json::value(std::move(a));
      }
      case YAML_MAPPING_NODE: {
        json::object o;
        for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
          yaml_node_t* key = yaml_document_get_node(&doc_, pair->key);
          if (key == nullptr || key->type != YAML_SCALAR_NODE) return Fail(At(*node, "a mapping key is not a text"));
          const std::string_view k = ScalarText(*key);
          // emplace keeps an existing member, so without this check a repeated key's later value
          // would be dropped silently.
          if (o.contains(k)) return Fail(At(*key, fmt::format("mapping key \"{}\" already defined", k)));
          auto v = Node(yaml_document_get_node(&doc_, pair->value), depth + 1);
          if (!v) return v;
          o.emplace(k, std::move(*v));
        }
        return json::value(std::move(o));
      }
      default: return json::value(nullptr);
    }
  }

  std::string At(const yaml_node_t& node, std::string_view message) const {
    return fmt::format("{}:{}:{}: {}", source_, node.start_mark.line + 1, node.start_mark.column + 1, message);
  }

 private:
  yaml_document_t& doc_;
  std::string_view source_;
};

void AddDocument(json::value value, const std::string& source, std::vector<Document>& out) {
  // A list of manifests (kubectl's `kind: List`, or a JSON array) stands for its elements.
  if (value.is_array()) {
    // Only one level is taken apart, and the elements share the source text of their document.
    for (auto& element : value.get_array()) out.push_back({std::move(element), source});
    return;
  }
  if (value.is_object() && StringOr(value.get_object(), "kind") == "List") {
    // A List without an items array falls through and is kept as a single manifest.
    if (json::array* items = FindArray(value.get_object(), "items")) {
      for (auto& element : *items) out.push_back({std::move(element), source});
      return;
    }
  }
  out.push_back({std::move(value), source});
}

}  // namespace

// An empty path gives the root itself. The result points into root, so it lives no longer than
// root does.
const json::value* At(const json::value& root, std::initializer_list<std::string_view> path) {
  const json::value* at = &root;
  for (std::string_view step : path) {
    if (!at->is_object()) return nullptr;
    at = at->get_object().if_contains(step);
    if (at == nullptr) return nullptr;
  }
  return at;
}

Result<std::vector<Document>> ReadDocuments(std::string_view text, std::string_view source) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Fail("cannot start the YAML reader");
  const std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  // libyaml reads from this buffer in place, so text must stay valid until the loop ends.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Document> out;
  for (int index = 1;; ++index) {
    yaml_document_t doc;
    if (yaml_parser_load(&parser, &doc) == 0) {
      return Fail(fmt::format("{}:{}:{}: {}", source, parser.problem_mark.line + 1, parser.problem_mark.column + 1,
                              parser.problem != nullptr ? parser.problem : "not YAML"));
    }
    // Frees the document at the end of each pass. The converted value holds its own copies of the
    // texts and outlives it.
    const std::unique_ptr<yaml_document_t, void (*)(yaml_document_t*)> doc_guard(&doc, yaml_document_delete);
    yaml_node_t* root = yaml_document_get_root_node(&doc);
    // Only the end of the stream has no root node; an empty document between separators has a null
    // scalar as root and is skipped below.
    if (root == nullptr) break;  // the end of the stream
    Converter converter(doc, source);
    auto value = converter.Node(root, 0);
    if (!value) return std::unexpected(value.error());
    if (value->is_null()) continue;
    if (!value->is_object() && !value->is_array()) {
      return Fail(converter.At(*root, "a manifest must be a mapping"));
    }
    // The index also counts skipped documents: when the second is empty, the next one is still
    // "document 3".
    AddDocument(std::move(*value), index == 1 ? std::string(source) : fmt::format("{}, document {}", source, index),
                out);
  }
  return out;
}

}  // namespace orlan::preview
