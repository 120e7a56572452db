// Text forms used in messages and log lines: %q quoting and the %v forms of
// lists and maps (map keys in sorted order).
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlan::gofmt {

// Double-quoted with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text);
// Appends the quoted form of `text` to `out`.
void QuoteTo(std::string& out, std::string_view text);

// "[a b c]".
std::string List(const std::vector<std::string>& items);

// "map[k1:v1 k2:v2]" with keys sorted (a key given twice: its first value).
template <class M>
std::string Map(const M& m) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted;
  std::size_t size = 5;
  for (const auto& [k, v] : m) {
    sorted.emplace_back(k, v);
    size += sorted.back().first.size() + sorted.back().second.size() + 2;
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(size);
  out += "map[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first == sorted[i - 1].first) continue;
    if (i > 0) out += ' ';
    out.append(sorted[i].first).append(":").append(sorted[i].second);
  }
  out += ']';
  return out;
}

}  // namespace orlan::gofmt
