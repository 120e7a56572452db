/*
 * Turns a JSON tree into one YAML block document through libyaml's event interface, and reads
 * single plain scalars back into JSON values. Writing walks the tree recursively and sends libyaml
 * one event per scalar and per start or end of a list or map. Strings and keys are first tested
 * against hand-written matchers, which decide whether the text needs quotes. Those matchers cover
 * YAML 1.1 forms such as yes, 1_000 or 1:20:30, which the reading side here leaves as texts, so
 * output stays unambiguous for older readers too.
 */
#include "util/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace orlan::yaml {
namespace {

// Scalar resolution, matched by hand with loops and a bounded number of
// choices: texts come from requests and may be very long, so nothing here may
// recurse or backtrack per character.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Index of the first character at or after i that is not accepted.
template <class Accept>
size_t Skip(std::string_view s, size_t i, Accept accept) {
  while (i < s.size() && accept(s[i])) ++i;
  return i;
}

// s[i..] is one or more characters, all accepted.
template <class Accept>
bool AllOf(std::string_view s, size_t i, Accept accept) {
  // The bound on i makes an empty rest fail, so a bare "0x" or "0b" does not pass as a number with
  // no digits.
  return i < s.size() && Skip(s, i, accept) == s.size();
}

bool IsDigitOrUnderscore(char c) { return IsDigit(c) || c == '_'; }
bool IsHexOrUnderscore(char c) { return IsDigitOrUnderscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [eE][-+]?[0-9]+ from i to the end.
bool IsExponent(std::string_view s, size_t i) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // At least one digit must follow the optional sign: "e5" and "E-3" match, "e" and "e+" do not.
  return AllOf(s, i, IsDigit);
}

// An integer, binary, octal or hexadecimal number, a float, an infinity, a
// not-a-number or a sexagesimal number (1:20:30), in YAML 1.1 forms.
bool IsNumber(std::string_view text) {
  // Tested before the sign is removed, so "-.nan" stays a text while "-.inf" below counts as a
  // number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  std::string_view s = text;
  if (s.empty()) return false;
  if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == "0") return true;
  if (s[0] == '0' && s.size() > 1) {
    if (s[1] == 'b' && AllOf(s, 2, [](char c) { return c == '0' || c == '1' || c == '_'; })) return true;
    if (s[1] == 'x' && AllOf(s, 2, IsHexOrUnderscore)) return true;
    auto octal = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
    // Two octal spellings: 0o17 is checked from index 2, the older 017 from index 1. A text that
    // fails here, such as 0888, still goes on to the decimal rules.
    if (AllOf(s, s[1] == 'o' ? 2 : 1, octal)) return true;
  }
  // Leading digits and underscores, then a decimal point, an exponent or a
  // sexagesimal part.
  size_t i = 0;
  if (IsDigit(s[0])) {
    i = Skip(s, 1, IsDigitOrUnderscore);
    // Digits to the end, leading zeros too: "0888" is no YAML 1.1 integer,
    // but YAML 1.2 readers and Go's number parsing take it as 888.
    if (i == s.size()) return true;
  }
  // s[i] is in range: either i is 0 and s is not empty, or the return above has handled i ==
  // s.size().
  if (s[i] == '.') {
    i = Skip(s, i + 1, IsDigitOrUnderscore);
    return i == s.size() || IsExponent(s, i);
  }
  // Without a leading digit nothing further may match; otherwise "e5" would pass as an exponent
  // and ":30" as a sexagesimal part.
  if (i == 0) return false;
  if (IsExponent(s, i)) return true;
  // (:[0-5]?[0-9])+ then (\.[0-9_]*)?
  bool any = false;
  while (i < s.size() && s[i] == ':') {
    const size_t end = Skip(s, i + 1, IsDigit);
    const size_t n = end - i - 1;
    // A part has one or two digits, and two digits stop at 59: 1:20:30 passes, 1:75 and 1:200 do
    // not.
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return false;
    any = true;
    i = end;
  }
  if (!any) return false;
  return i == s.size() || (s[i] == '.' && Skip(s, i + 1, IsDigitOrUnderscore) == s.size());
}

// The optional zone at the end of a timestamp: blanks, then Z or an offset
// [-+]h[h][:mm].
bool IsZoneOrEnd(std::string_view s, size_t i) {
  if (i == s.size()) return true;
  i = Skip(s, i, IsBlank);
  // Blanks with nothing behind them are no zone. A date followed only by blanks is accepted in
  // IsTimestamp instead.
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '-' && s[i] != '+') return false;
  const size_t end = Skip(s, i + 1, IsDigit);
  const size_t n = end - i - 1;
  if (n == 0 || n > 2) return false;
  if (end == s.size()) return true;
  // The length test comes first and keeps the three index reads in range: for "+05:30", end is at
  // the colon and exactly 3 characters are left.
  return s.size() - end == 3 && s[end] == ':' && IsDigit(s[end + 1]) && IsDigit(s[end + 2]);
}

// Exactly n digits at i.
bool DigitsAt(std::string_view s, size_t i, size_t n) {
  // Clamping i keeps the unsigned subtraction from wrapping when i lies past the end. What follows
  // the n digits is not looked at; callers check that themselves.
  if (s.size() - std::min(i, s.size()) < n) return false;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[i + k])) return false;
  }
  return true;
}

// The optional time h[h]:mm:ss[.fraction] at i, then the optional zone.
bool IsTimeAndZone(std::string_view s, size_t i) {
  const size_t end = Skip(s, i, IsDigit);
  const size_t n = end - i;
  // No time digits: the rest may still be a zone or nothing, so "2001-12-14" and "2001-12-14Z"
  // both match.
  if (n == 0) return IsZoneOrEnd(s, i);
  if (n > 2) return false;
  i = end;
  if (i >= s.size() || s[i] != ':' || !DigitsAt(s, i + 1, 2)) return false;
  i += 3;
  if (i >= s.size() || s[i] != ':' || !DigitsAt(s, i + 1, 2)) return false;
  i += 3;
  if (i < s.size() && s[i] == '.') i = Skip(s, i + 1, IsDigit);
  return IsZoneOrEnd(s, i);
}

// yyyy-m[m]-d[d], then an optional separator (T, t or blanks), time and zone.
bool IsTimestamp(std::string_view s) {
  // Four digits guarantee only s.size() >= 4, so the length is tested again before s[4] is read.
  if (!DigitsAt(s, 0, 4) || s.size() < 5 || s[4] != '-') return false;
  size_t i = Skip(s, 5, IsDigit);
  if (i - 5 < 1 || i - 5 > 2 || i >= s.size() || s[i] != '-') return false;
  const size_t day = i + 1;
  // The day has one or two digits; with no separator a following digit may
  // start the time instead, so both lengths are tried.
  for (size_t len = 1; len <= 2; ++len) {
    if (!DigitsAt(s, day, len)) break;
    i = day + len;
    // For "2001-1-112:30:45" a day of 1 leaves 12:30:45, which matches. For "2001-12-14" a day of
    // 1 leaves "4", which is no time, and the second round takes 14 as the day.
    if (IsTimeAndZone(s, i)) return true;
    if (i < s.size() && (s[i] == 'T' || s[i] == 't') && IsTimeAndZone(s, i + 1)) return true;
    if (i < s.size() && IsBlank(s[i])) {
      const size_t after = Skip(s, i, IsBlank);
      if (after == s.size() || IsTimeAndZone(s, after)) return true;
    }
  }
  return false;
}

// Holds the libyaml emitter together with the string it writes to. Run ends the stream and moves
// the string out, so one object serves one document.
class Emitter {
 public:
  explicit Emitter(const EmitOptions& opts) {
    yaml_emitter_initialize(&emitter_);
    // libyaml keeps the address of out_, so the object must stay where it is; that is why copying
    // is deleted.
    yaml_emitter_set_output(&emitter_, &Emitter::Write, &out_);
    yaml_emitter_set_indent(&emitter_, opts.indent);
    yaml_emitter_set_width(&emitter_, -1);  // never fold long lines
    // Lets characters outside ASCII through as they are instead of as escapes.
    yaml_emitter_set_unicode(&emitter_, 1);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Result<std::string> Run(const json::value& doc) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!Emit(ev)) return Failure();
    // The final 1 marks the document start as implicit, which leaves out the "---" line; the
    // document end below does the same for "...".
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!Emit(ev)) return Failure();
    if (!Node(doc)) return Failure();
    yaml_document_end_event_initialize(&ev, 1);
    if (!Emit(ev)) return Failure();
    yaml_stream_end_event_initialize(&ev);
    if (!Emit(ev)) return Failure();
    return std::move(out_);
  }

 private:
  static int Write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    // 1 tells libyaml that the write succeeded; 0 would make the emitter fail.
    return 1;
  }

  std::unexpected<Error> Failure() {
    // Checked first because a refused scalar never reaches the emitter, which then has no problem
    // text of its own.
    if (invalid_text_) return Fail("yaml: text is not valid UTF-8");
    return Fail(fmt::format("yaml: {}", emitter_.problem != nullptr ? emitter_.problem : "emitter error"));
  }

  // libyaml takes over the event's memory even when emitting fails, so no caller deletes an event
  // after this.
  bool Emit(yaml_event_t& ev) { return yaml_emitter_emit(&emitter_, &ev) == 1; }

  bool Scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t ev;
    // The cast only satisfies libyaml's signature: the text is copied into the event and its
    // length is passed separately.
    auto* value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
    // libyaml makes no event of text that is not UTF-8 (and leaves `ev` unset).
    if (yaml_scalar_event_initialize(&ev, nullptr, nullptr, value, static_cast<int>(text.size()), 1, 1, style) == 0) {
      invalid_text_ = true;
      return false;
    }
    return Emit(ev);
  }

  bool Text(std::string_view text) {
    // Plain is a request: libyaml turns to quotes itself when the text cannot be plain, as with
    // "a: b". Only texts that would be valid plain scalars of another type need the explicit style
    // below.
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    if (text.find('\n') != std::string_view::npos) {
      style = YAML_LITERAL_SCALAR_STYLE;
    } else if (ResolvesToNonString(text)) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    }
    return Scalar(text, style);
  }

  bool Node(const json::value& v) {
    yaml_event_t ev;
    switch (v.kind()) {
      case json::kind::null: return Scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case json::kind::bool_: return Scalar(v.get_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      // Numbers, booleans and null skip Text on purpose, since its type check would put them in
      // quotes and turn them into strings.
      case json::kind::int64: return Scalar(std::to_string(v.get_int64()), YAML_PLAIN_SCALAR_STYLE);
      case json::kind::uint64: return Scalar(std::to_string(v.get_uint64()), YAML_PLAIN_SCALAR_STYLE);
      case json::kind::double_: {
        const double d = v.get_double();
        // fmt would print inf and nan, which YAML reads as texts, so these values get the YAML
        // spellings.
        std::string text = std::isinf(d) ? (d > 0 ? ".inf" : "-.inf") : std::isnan(d) ? ".nan" : fmt::format("{}", d);
        return Scalar(text, YAML_PLAIN_SCALAR_STYLE);
      }
      case json::kind::string: return Text(v.get_string());
      case json::kind::array: {
        // Block style is asked for even when the list is empty; libyaml looks one event ahead and
        // writes [] in that case.
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        if (!Emit(ev)) return false;
        for (const auto& e : v.get_array()) {
          if (!Node(e)) return false;
        }
        yaml_sequence_end_event_initialize(&ev);
        return Emit(ev);
      }
      case json::kind::object: {
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (!Emit(ev)) return false;
        for (const auto& kv : v.get_object()) {
          // Keys take the same path as string values, so a key such as on or 1 is quoted as well.
          if (!Text(kv.key()) || !Node(kv.value())) return false;
        }
        yaml_mapping_end_event_initialize(&ev);
        return Emit(ev);
      }
    }
    return false;
  }

  yaml_emitter_t emitter_{};
  std::string out_;
  bool invalid_text_ = false;
};

// Plain scalars read back: digits of a base.
bool AllDigits(std::string_view s, int base) {
  // Keeps "0x", "0o" and a lone sign from counting as integers once their prefix is removed.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c < '0' + base;
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Digits are needed on at least one side of the point: "5." and ".5" are floats, "." is not.
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

json::value ResolvePlain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  int base = 10;
  std::string_view digits = text;
  if (text.starts_with("0o") || text.starts_with("0x")) {
    base = text[1] == 'o' ? 8 : 16;
    digits.remove_prefix(2);
  } else if (text[0] == '-' || text[0] == '+') {
    digits.remove_prefix(1);
  }
  if (AllDigits(digits, base)) {
    // from_chars accepts a leading minus but no plus. So -12 is passed whole, which also lets the
    // smallest int64 parse, and +12 is passed as 12.
    const std::string_view number = base == 10 && text[0] == '-' ? text : digits;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n, base);
    if (ec == std::errc() && end == number.data() + number.size()) return n;
    // Returns here rather than falling through: 9223372036854775808 would match IsFloat and lose
    // digits as a double.
    return json::string(text);
  }
  const std::string_view bare = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  if (bare == ".inf" || bare == ".Inf" || bare == ".INF") {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // strtod alone would also accept hexadecimal floats, "inf" and "nan"; IsFloat admits decimal
  // forms only.
  if (IsFloat(text)) return std::strtod(std::string(text).c_str(), nullptr);
  return json::string(text);
}

bool ResolvesToNonString(std::string_view text) {
  // An empty plain scalar reads back as null.
  if (text.empty()) return true;
  static const std::array<std::string_view, 25> kReserved = {
      "~",  "null", "Null", "NULL", "y",     "Y",     "yes",   "Yes", "YES", "n",  "N",   "no", "No",
      "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on",  "On",  "ON", "off", "Off"};
  for (auto r : kReserved) {
    if (text == r) return true;
  }
  if (text == "OFF") return true;
  return IsNumber(text) || IsTimestamp(text);
}

Result<std::string> Emit(const json::value& doc, const EmitOptions& opts) {
  Emitter e(opts);
  return e.Run(doc);
}

}  // namespace orlan::yaml
