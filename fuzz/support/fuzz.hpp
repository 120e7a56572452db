// Shared by the fuzz targets: property checks that stop the run (so libFuzzer
// keeps the input) and the split of one input into two JSON documents.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace orlan::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a fault like a crash: print it and abort.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// Two JSON documents written one after the other ("{...} [...]"), each read as
// the server reads a body. std::nullopt unless both parse.
inline std::optional<std::pair<json::value, json::value>> SplitJson(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 10000;
  json::parser p({}, opts);
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  json::value first = p.release();
  auto second = ParseJson(text.substr(used));
  if (!second) return std::nullopt;
  return std::pair<json::value, json::value>(std::move(first), std::move(*second));
}

// Nesting depth of a document, without recursion.
inline size_t Depth(const json::value& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json::value*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_array()) {
      for (const auto& e : v->get_array()) todo.emplace_back(&e, d + 1);
    } else if (v->is_object()) {
      for (const auto& m : v->get_object()) todo.emplace_back(&m.value(), d + 1);
    }
  }
  return deepest;
}

}  // namespace orlan::fuzz
