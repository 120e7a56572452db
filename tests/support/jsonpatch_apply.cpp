/*
 * Applies a JSON Patch made of add, remove and replace operations to a JSON document. Each path is
 * split into unescaped tokens, all but the last are walked to find the parent value, and the
 * operation then acts on the last token inside that parent. Operations run in list order on one
 * working copy, so a later path sees the effect of earlier ones. The first error ends the run and
 * is returned in place of a document.
 */
#include "support/jsonpatch_apply.hpp"

#include <charconv>
#include <vector>

namespace orlan::testing {
namespace {

// An empty pointer gives no tokens and means the whole document, while "/" gives one empty token,
// the member named "". "/a~1b/~0" gives "a/b" and "~".
Result<std::vector<std::string>> SplitPointer(std::string_view p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  if (p[0] != '/') return Fail("pointer must start with /");
  size_t i = 1;
  while (true) {
    size_t next = p.find('/', i);
    std::string tok(p.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    std::string un;
    // Escapes are decoded in one pass from left to right, so "~01" becomes "~1"; replacing ~0
    // first and ~1 afterwards would turn it into "/".
    for (size_t k = 0; k < tok.size(); ++k) {
      if (tok[k] == '~' && k + 1 < tok.size() && tok[k + 1] == '0') {
        un += '~';
        ++k;
      } else if (tok[k] == '~' && k + 1 < tok.size() && tok[k + 1] == '1') {
        un += '/';
        ++k;
      } else if (tok[k] == '~') {
        return Fail("bad escape in pointer");
      } else {
        un += tok[k];
      }
    }
    out.push_back(un);
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

// The limit is inclusive: callers pass the size for an insertion and size - 1 for an element that
// must exist.
Result<size_t> Index(const std::string& tok, size_t limit) {
  size_t idx = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), idx);
  // The whole token has to be a plain decimal number: "1x" stops before the end, "-1" and
  // overflowing numbers set ec, and "01" is refused while "0" passes.
  if (tok.empty() || ec != std::errc() || p != tok.data() + tok.size() || (tok.size() > 1 && tok[0] == '0')) {
    return Fail("bad array index " + tok);
  }
  if (idx > limit) return Fail("array index out of range " + tok);
  return idx;
}

// Follows the first n tokens and returns a pointer into doc, not a copy, so edits through it
// change doc. With n = 0 that is doc itself.
Result<json::value*> Resolve(json::value& doc, const std::vector<std::string>& toks, size_t n) {
  json::value* cur = &doc;
  for (size_t i = 0; i < n; ++i) {
    if (cur->is_object()) {
      auto it = cur->get_object().find(toks[i]);
      if (it == cur->get_object().end()) return Fail("missing member " + toks[i]);
      cur = &it->value();
    } else if (cur->is_array()) {
      auto idx = Index(toks[i], cur->get_array().size() - 1);
      // In an empty array size() - 1 wraps to the largest size_t and Index accepts any number, so
      // emptiness is tested before the element is used.
      if (!idx || cur->get_array().empty()) return Fail("missing element " + toks[i]);
      cur = &cur->get_array()[*idx];
    } else {
      return Fail("path goes through a scalar");
    }
  }
  return cur;
}

}  // namespace

Result<json::value> ApplyPatch(json::value doc, const json::array& ops) {
  for (const auto& opv : ops) {
    if (!opv.is_object()) return Fail("operation is not an object");
    const auto& op = opv.get_object();
    const std::string_view kind = StringOr(op, "op");
    auto toks = SplitPointer(StringOr(op, "path"));
    if (!toks) return Fail(toks.error());
    if (toks->empty()) {
      if (kind == "replace" || kind == "add") {
        doc = op.at("value");
        continue;
      }
      return Fail("unsupported root operation");
    }
    // The parent is looked up afresh for each operation because earlier ones may have moved or
    // replaced it. Root paths were handled above, so there is a last token to leave out.
    auto parent = Resolve(doc, *toks, toks->size() - 1);
    if (!parent) return Fail(Wrap(std::string(kind) + " " + std::string(StringOr(op, "path")), parent.error()));
    json::value& p = **parent;
    const std::string& last = toks->back();
    if (kind == "add") {
      if (!op.contains("value")) return Fail("add without value");
      if (p.is_object()) {
        p.get_object()[last] = op.at("value");
      } else if (p.is_array()) {
        auto& a = p.get_array();
        if (last == "-") {
          a.push_back(op.at("value"));
        } else {
          // The size itself is a valid position here: an array of one element takes 0 (before it)
          // and 1 (at the end).
          auto idx = Index(last, a.size());
          if (!idx) return Fail(idx.error());
          a.insert(a.begin() + static_cast<long>(*idx), op.at("value"));
        }
      } else {
        return Fail("add into a scalar");
      }
    } else if (kind == "remove" || kind == "replace") {
      if (p.is_object()) {
        auto it = p.get_object().find(last);
        if (it == p.get_object().end()) return Fail(std::string(kind) + " of a missing member " + last);
        if (kind == "remove") {
          p.get_object().erase(it);
        } else {
          it->value() = op.at("value");
        }
      } else if (p.is_array()) {
        auto& a = p.get_array();
        if (a.empty()) return Fail(std::string(kind) + " in an empty array");
        auto idx = Index(last, a.size() - 1);
        if (!idx) return Fail(idx.error());
        if (kind == "remove") {
          a.erase(a.begin() + static_cast<long>(*idx));
        } else {
          a[*idx] = op.at("value");
        }
      } else {
        return Fail(std::string(kind) + " in a scalar");
      }
    } else {
      // Operations such as move, copy and test end here as errors.
      return Fail("unsupported op " + std::string(kind));
    }
  }
  return doc;
}

Result<json::value> ApplyPatchText(const json::value& doc, std::string_view patch_json) {
  auto ops = ParseJson(patch_json);
  if (!ops) return Fail(ops.error());
  if (!ops->is_array()) return Fail("patch is not an array");
  return ApplyPatch(doc, ops->get_array());
}

}  // namespace orlan::testing
