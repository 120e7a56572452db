// YAML documents written from JSON trees (files placed on nodes: admission and
// kubeconfig files, static pod manifests).
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::yaml {

struct EmitOptions {
  int indent = 2;  // spaces per nesting level (2 to 9)
};

// One block-style document without "---", members in the tree's order. Block
// sequences under a key start at the key's indentation; empty lists and maps
// are written [] and {}, null as null. Texts are plain unless they would read
// back as another type (null, boolean, number, timestamp) or cannot be plain;
// the former are double-quoted, texts with line breaks use the literal style.
Result<std::string> Emit(const json::value& doc, const EmitOptions& opts = {});

// The value of a plain (unquoted) scalar as the YAML 1.2 core schema resolves
// it: null, booleans, integers (decimal, 0o octal, 0x hex; beyond int64 they
// stay texts), floats (.inf, .nan too), else the text.
json::value ResolvePlain(std::string_view text);

// True when a plain scalar with this text would not read back as a text.
bool ResolvesToNonString(std::string_view text);

}  // namespace orlan::yaml
