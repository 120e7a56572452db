// The cluster variables of one template: variable name to the value's raw JSON.
// Ordered, so that anything iterating it is deterministic.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan {

// The order of std::less<> on texts, with the first bytes compared in line:
// most names and memo keys differ there, and a library call for each step of
// a look-up cost more than the comparison itself.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (!a.empty() && !b.empty() && a.front() != b.front()) {
      return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    }
    return a < b;
  }
};

// One variable's value as raw JSON: a text of its own, or a reference into a
// parsed request whose text is written when first asked for (the request must
// outlive the value). Copies share the text and a memo of what has been computed
// from it, so that a value met in several maps of one request is parsed and
// decoded once. The memo is a pure cache of the request's own data: each entry
// is made from the value (and what its key names) alone, it is replaced with
// the value on assignment, and it goes with the request's maps: nothing in it
// outlives the request. Not for use by several threads at once (one request is
// handled by one thread).
class VariableValue {
 public:
  VariableValue() : VariableValue(std::string()) {}
  VariableValue(std::string text);                                            // NOLINT: a text is a value
  VariableValue(const char* text) : VariableValue(std::string(text)) {}       // NOLINT
  VariableValue(std::string_view text) : VariableValue(std::string(text)) {}  // NOLINT
  explicit VariableValue(const json::value& raw);
  // A text whose parsed value the caller already has: parsed == ParseJson(text).
  VariableValue(std::string text, json::value parsed);
  // A value made in the request (a merged builtin): its text is written when
  // first asked for.
  static VariableValue FromParsed(json::value parsed);

  const std::string& Text() const;
  operator const std::string&() const { return Text(); }  // NOLINT: read as its text

  // The parsed value, or the parser's error; parsed once. A value of the
  // parsed request is that value itself: nothing is copied or parsed.
  Result<const json::value*> Parsed() const;

  // The result stored under `key`, computed by `compute()` the first time.
  // `compute` must read nothing but this value and what `key` names.
  template <class R, class Compute>
  const R& Memo(std::string_view key, Compute&& compute) const {
    auto it = state_->memo.find(key);
    if (it == state_->memo.end()) it = state_->memo.emplace(std::string(key), std::any(R(compute()))).first;
    return *std::any_cast<R>(&it->second);
  }

 private:
  struct State {
    const json::value* raw = nullptr;
    std::optional<std::string> text;
    std::optional<Result<json::value>> parsed;
    std::map<std::string, std::any, NameLess> memo;
  };
  std::shared_ptr<State> state_;
};

inline bool operator==(const VariableValue& a, std::string_view b) { return std::string_view(a.Text()) == b; }
inline std::string operator+(std::string_view a, const VariableValue& b) { return std::string(a) + b.Text(); }
inline std::ostream& operator<<(std::ostream& os, const VariableValue& v) { return os << v.Text(); }

using VariableMap = std::map<std::string, VariableValue, NameLess>;

}  // namespace orlan
