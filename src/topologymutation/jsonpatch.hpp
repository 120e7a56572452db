// RFC 6902 JSON Patch between two JSON documents.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orlan::topologymutation {

// The operations that turn `from` into `to`: objects are compared member by
// member, arrays element by element (changed elements are patched in place,
// extra elements added at the end or removed from the end), other values are
// replaced. Equal documents give an empty list.
json::array Diff(const json::value& from, const json::value& to);

// The same operations as JSON text, byte for byte json::serialize(Diff(...)),
// written without building the records; "[]" when the documents are equal.
std::string DiffText(const json::value& from, const json::value& to);

// "~" -> "~0", "/" -> "~1".
std::string EscapePointerToken(std::string_view token);

}  // namespace orlan::topologymutation
