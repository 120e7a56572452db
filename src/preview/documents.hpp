// Manifests read from YAML or JSON text: every document of a stream, lists
// (a JSON array, a `kind: List`) taken apart into their elements.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::preview {

// One manifest and where it came from ("cluster.yaml, document 2").
struct Document {
  json::value value;
  std::string source;
};

// The documents of a YAML stream (JSON is read as YAML, as kubectl does).
// Plain scalars resolve as the YAML 1.2 core schema does (null, booleans,
// integers, floats; integers beyond int64 stay texts), quoted ones are texts;
// anchors and aliases are followed; a mapping key that repeats or is not a
// scalar is an error, as are nesting deeper than kMaxJsonDepth and a document
// that is not a mapping. Empty documents are skipped. Errors name `source`,
// the line and the column.
Result<std::vector<Document>> ReadDocuments(std::string_view text, std::string_view source);

// The value at a path of object members, or nullptr when a step is missing or
// not an object.
const json::value* At(const json::value& root, std::initializer_list<std::string_view> path);

}  // namespace orlan::preview
