// Text forms used in messages and log lines: %q quoting and the %v forms of
// lists and maps (map keys in sorted order).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orlan::gofmt {

// Double-quoted with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text);
// Appends the quoted form of `text` to `out`.
void QuoteTo(std::string& out, std::string_view text);

// "[a b c]".
std::string List(const std::vector<std::string>& items);

// "map[k1:v1 k2:v2]" with keys sorted.
template <class M>
std::string Map(const M& m) {
  std::map<std::string_view, std::string_view> sorted;
  for (const auto& [k, v] : m) sorted.emplace(k, v);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ' ';
    first = false;
    out.append(k).append(":").append(v);
  }
  out += ']';
  return out;
}

}  // namespace orlan::gofmt
