// Shared by the fuzz targets: property checks that stop the run (so libFuzzer
// keeps the input) and the split of one input into two JSON documents.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace orlan::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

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
// True when every number of the document is finite and comes back from its
// JSON text as the same value. Boost.JSON reads numbers beyond the double range
// as infinities, which JSON text cannot carry, and its fast number parser may
// read a double one unit in the last place off; properties that go through
// text hold only for documents without such numbers (the service passes them
// through unchanged).
inline bool NumbersRoundTrip(const json::value& root) {
  std::vector<const json::value*> todo{&root};
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    if (v->is_double()) {
      const double d = v->get_double();
      if (!std::isfinite(d)) return false;
      boost::system::error_code ec;
      const json::value back = json::parse(json::serialize(*v), ec);
      if (ec || back != *v) return false;
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->get_object()) todo.push_back(&m.value());
    }
  }
  return true;
}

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
