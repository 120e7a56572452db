/*
 * Applies patch operations one after another to a private copy of the document. The text form
 * parses the patch and hands it to ApplyPatch, which passes each operation to ApplyOne. There the
 * pointers are split into tokens, and Resolve walks them to the target itself or, for Add and
 * Remove, to its parent. Later operations see the effect of earlier ones. The copy is changed in
 * place and returned after the last operation, so an error simply drops it, half changed or not.
 */
#include "topologymutation/jsonpatch_apply.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <vector>

namespace orlan::topologymutation {
namespace {

// The reference tokens of a JSON Pointer, "~1" and "~0" unescaped.
Result<std::vector<std::string>> SplitPointer(std::string_view p) {
  std::vector<std::string> out;
  // No tokens means the whole document. "/" is different: it gives one empty token, which names
  // the member with the empty key.
  if (p.empty()) return out;
  if (p[0] != '/') return Fail(fmt::format("pointer {} does not start with /", json::serialize(json::string(p))));
  std::string token;
  // Runs one step past the end so that the last token is stored too: "/a~1b/0" gives "a/b" and
  // "0", and "/a/" gives "a" and an empty token.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      out.push_back(std::move(token));
      token.clear();
      continue;
    }
    if (p[i] != '~') {
      token += p[i];
      continue;
    }
    // Both characters are consumed in one pass, so "~01" becomes "~1" and is not unescaped again
    // to "/". A "~" at the end or before another character is an error.
    if (i + 1 < p.size() && (p[i + 1] == '0' || p[i + 1] == '1')) {
      token += p[i + 1] == '0' ? '~' : '/';
      ++i;
      continue;
    }
    return Fail("bad escape in pointer");
  }
  return out;
}

// An array index token: digits without a leading zero, at most `limit`.
Result<size_t> Index(const std::string& tok, size_t limit) {
  size_t idx = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), idx);
  // from_chars accepts no sign for an unsigned number and reports overflow. "1a" fails because
  // parsing stops before the end, and "01" because of its leading zero, while "0" alone is fine.
  // "-" fails here as well, so Add handles it before calling.
  if (tok.empty() || ec != std::errc() || p != tok.data() + tok.size() || (tok.size() > 1 && tok[0] == '0')) {
    return Fail(fmt::format("bad array index {}", tok));
  }
  // The limit itself is allowed: callers pass size - 1 to name an existing element and size to
  // name a place for insertion.
  if (idx > limit) return Fail(fmt::format("array index {} out of range", tok));
  return idx;
}

// The value that the first `n` tokens name.
Result<json::value*> Resolve(json::value& doc, const std::vector<std::string>& toks, size_t n) {
  // With `n` one less than the token count this finds the parent, with the full count the target,
  // and with 0 the document. The pointer leads into `doc` and may dangle once a container there is
  // changed.
  json::value* cur = &doc;
  for (size_t i = 0; i < n; ++i) {
    if (cur->is_object()) {
      auto it = cur->get_object().find(toks[i]);
      if (it == cur->get_object().end()) return Fail(fmt::format("missing member {}", toks[i]));
      cur = &it->value();
    } else if (cur->is_array()) {
      auto& a = cur->get_array();
      // Checked first because size - 1 would wrap around to a huge limit for an empty array.
      if (a.empty()) return Fail(fmt::format("missing element {}", toks[i]));
      auto idx = Index(toks[i], a.size() - 1);
      if (!idx) return Fail(idx.error());
      cur = &a[*idx];
    } else {
      return Fail("path goes through a scalar");
    }
  }
  return cur;
}

Status Add(json::value& doc, const std::vector<std::string>& toks, json::value value) {
  if (toks.empty()) {
    doc = std::move(value);
    return Ok();
  }
  auto parent = Resolve(doc, toks, toks.size() - 1);
  if (!parent) return Fail(parent.error());
  json::value& p = **parent;
  const std::string& last = toks.back();
  if (p.is_object()) {
    // An existing member is overwritten, which a JSON Patch "add" permits.
    p.get_object()[last] = std::move(value);
  } else if (p.is_array()) {
    auto& a = p.get_array();
    if (last == "-") {
      a.push_back(std::move(value));
    } else {
      // The limit is the size, so an index equal to it appends. Smaller ones shift the rest:
      // adding x at 1 to [a, b] gives [a, x, b].
      auto idx = Index(last, a.size());
      if (!idx) return Fail(idx.error());
      a.insert(a.begin() + static_cast<std::ptrdiff_t>(*idx), std::move(value));
    }
  } else {
    return Fail("add into a scalar");
  }
  return Ok();
}

// Removes the target and gives it back.
Result<json::value> Remove(json::value& doc, const std::vector<std::string>& toks) {
  if (toks.empty()) return Fail("cannot remove the whole document");
  auto parent = Resolve(doc, toks, toks.size() - 1);
  if (!parent) return Fail(parent.error());
  json::value& p = **parent;
  const std::string& last = toks.back();
  if (p.is_object()) {
    auto it = p.get_object().find(last);
    if (it == p.get_object().end()) return Fail(fmt::format("missing member {}", last));
    // Moved out before the erase, which destroys the member. A "move" needs the value afterwards.
    json::value out = std::move(it->value());
    p.get_object().erase(it);
    return out;
  }
  if (p.is_array()) {
    auto& a = p.get_array();
    if (a.empty()) return Fail(fmt::format("missing element {}", last));
    auto idx = Index(last, a.size() - 1);
    if (!idx) return Fail(idx.error());
    json::value out = std::move(a[*idx]);
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(*idx));
    return out;
  }
  return Fail("remove in a scalar");
}

Result<std::vector<std::string>> PointerMember(const json::object& op, std::string_view name) {
  auto it = op.find(name);
  if (it == op.end() || !it->value().is_string()) return Fail(fmt::format("missing {}", name));
  return SplitPointer(it->value().get_string());
}

Status ApplyOne(json::value& doc, const json::object& op) {
  auto kind_it = op.find("op");
  if (kind_it == op.end() || !kind_it->value().is_string()) return Fail("missing op");
  const std::string_view kind = kind_it->value().get_string();
  auto toks = PointerMember(op, "path");
  if (!toks) return Fail(toks.error());
  // A JSON null counts as a value: the pointer is null just when the member is absent.
  const json::value* value = op.if_contains("value");
  const bool needs_value = kind == "add" || kind == "replace" || kind == "test";
  if (needs_value && value == nullptr) return Fail(fmt::format("{} without value", kind));

  if (kind == "add") return Add(doc, *toks, *value);
  if (kind == "remove") {
    auto removed = Remove(doc, *toks);
    if (!removed) return Fail(removed.error());
    return Ok();
  }
  if (kind == "replace") {
    // The target has to exist, which is what sets "replace" apart from "add". An empty path
    // resolves to the document, so it can be replaced whole.
    auto target = Resolve(doc, *toks, toks->size());
    if (!target) return Fail(target.error());
    **target = *value;
    return Ok();
  }
  if (kind == "test") {
    auto target = Resolve(doc, *toks, toks->size());
    if (!target) return Fail(target.error());
    if (!(**target == *value)) return Fail("test failed: values differ");
    return Ok();
  }
  if (kind == "move" || kind == "copy") {
    auto from = PointerMember(op, "from");
    if (!from) return Fail(from.error());
    if (kind == "move") {
      // A value cannot move into itself.
      const bool into_itself = from->size() < toks->size() && std::equal(from->begin(), from->end(), toks->begin());
      // Tokens are compared, not text: "/a" to "/a/b" is refused, while "/a" to "/ab" is allowed.
      // An empty "from" is a prefix of any longer path and is refused too.
      if (into_itself) return Fail("move into a child of itself");
      auto moved = Remove(doc, *from);
      if (!moved) return Fail(Wrap("from", moved.error()));
      // The path is resolved after the removal, so its indexes count without the moved element:
      // moving "/0" to "/2" in [a, b, c] leaves [b, c] and then gives [b, c, a].
      return Add(doc, *toks, std::move(*moved));
    }
    auto source = Resolve(doc, *from, from->size());
    if (!source) return Fail(Wrap("from", source.error()));
    // Copied before Add changes the document, since `source` points into it and an insertion can
    // move elements.
    json::value copy = **source;
    return Add(doc, *toks, std::move(copy));
  }
  return Fail(fmt::format("unsupported op {}", json::serialize(json::string(kind))));
}

}  // namespace

Result<json::value> ApplyPatch(json::value doc, const json::array& ops) {
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].is_object()) return Fail(fmt::format("operation {} is not an object", i));
    const json::object& op = ops[i].get_object();
    // The error carries the position, counted from 0, with the op and path as far as they are
    // strings. Later operations are not tried.
    if (auto s = ApplyOne(doc, op); !s) {
      const json::value* path = op.if_contains("path");
      const std::string where = path != nullptr && path->is_string() ? std::string(path->get_string()) : "";
      return Fail(Wrap(fmt::format("operation {} ({} {})", i, StringOr(op, "op"), where), s.error()));
    }
  }
  return doc;
}

Result<json::value> ApplyPatchText(const json::value& doc, std::string_view patch_json) {
  auto ops = ParseJson(patch_json);
  if (!ops) return Fail(Wrap("patch", ops.error()));
  if (!ops->is_array()) return Fail("patch is not an array");
  // ApplyPatch takes the document by value, so the caller's one is copied here and stays
  // unchanged.
  return ApplyPatch(doc, ops->get_array());
}

}  // namespace orlan::topologymutation
