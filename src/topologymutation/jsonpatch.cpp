#include "topologymutation/jsonpatch.hpp"

namespace orlan::topologymutation {
namespace {

void Op(json::array& ops, std::string_view op, const std::string& path, const json::value* value) {
  json::object o(ops.storage());
  o.reserve(3);
  o["op"] = op;
  o["path"] = path;
  if (value != nullptr) o["value"] = *value;
  ops.emplace_back(std::move(o));
}

// Only called for values that are not both objects or both arrays (those are
// diffed member by member), so there is nothing to recurse into. Numbers are
// compared by kind and exact value, so 1 and 1.0 differ, as their texts do.
bool Equal(const json::value& a, const json::value& b) { return a.kind() == b.kind() && a == b; }

void DiffInto(const json::value& from, const json::value& to, std::string& path, json::array& ops) {
  if (from.is_object() && to.is_object()) {
    const auto& a = from.get_object();
    const auto& b = to.get_object();
    const size_t base = path.size();
    for (const auto& kv : a) {
      path += '/';
      path += EscapePointerToken(kv.key());
      auto it = b.find(kv.key());
      if (it == b.end()) {
        Op(ops, "remove", path, nullptr);
      } else {
        DiffInto(kv.value(), it->value(), path, ops);
      }
      path.resize(base);
    }
    for (const auto& kv : b) {
      if (a.find(kv.key()) != a.end()) continue;
      path += '/';
      path += EscapePointerToken(kv.key());
      Op(ops, "add", path, &kv.value());
      path.resize(base);
    }
    return;
  }
  if (from.is_array() && to.is_array()) {
    const auto& a = from.get_array();
    const auto& b = to.get_array();
    const size_t base = path.size();
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      path += '/';
      path += std::to_string(i);
      DiffInto(a[i], b[i], path, ops);
      path.resize(base);
    }
    for (size_t i = common; i < b.size(); ++i) {
      path += '/';
      path += std::to_string(i);
      Op(ops, "add", path, &b[i]);
      path.resize(base);
    }
    // Remove from the end so that earlier indexes stay valid.
    for (size_t i = a.size(); i > common; --i) {
      path += '/';
      path += std::to_string(i - 1);
      Op(ops, "remove", path, nullptr);
      path.resize(base);
    }
    return;
  }
  if (!Equal(from, to)) Op(ops, "replace", path, &to);
}

}  // namespace

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

json::array Diff(const json::value& from, const json::value& to) {
  json::array ops;
  std::string path;
  DiffInto(from, to, path, ops);
  return ops;
}

}  // namespace orlan::topologymutation
