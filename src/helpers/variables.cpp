/*
 * Resolves dotted paths such as "network.items[0].name" against a variable map and turns what they
 * name into JSON text, strings, typed settings or an IP family. ResolveValue splits the path into
 * segments and walks the parsed JSON; GetVariable and GetStringVariable wrap it, and the typed
 * getters go through these two or DecodeVariable. Both wrappers and GetIPFamily keep their answers
 * in a memo on the path's root variable, so the views handed out live no longer than that
 * variable. A missing variable or member travels as an error with the reason kVariableNotFound
 * until a wrapper turns it into an empty optional, while a malformed path or value stays an error.
 * The text helpers in between hide client keys in messages and undo escaped quotes.
 */
#include "helpers/variables.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

#include "util/gofmt.hpp"
#include "util/json.hpp"

namespace orlan::helpers {
namespace {

using gofmt::Quote;

// ---- Path resolution ----

// One "."-separated piece of a path: a name with an optional "[index]".
struct Segment {
  // The whole piece as written, brackets included, for error messages. Both views point into the
  // path, so the path must outlive the segment.
  std::string_view text;
  std::string_view name;
  // Unset when the piece has no brackets. ParseSegment refuses negative numbers, so a set index is
  // at least 0.
  std::optional<int64_t> index;
};

// A decimal integer with an optional sign, as Go's strconv.Atoi reads it.
Result<int64_t> ParseIndex(std::string_view text) {
  // One sign at most is dropped: "+5" gives 5, while "--5" fails in the loop at its second '-'.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const auto failure = [&](std::string_view why) {
    return Fail(fmt::format("strconv.Atoi: parsing {}: {}", Quote(text), why));
  };
  // Catches a lone sign as well as an empty text, which is what "items[]" passes in.
  if (digits.empty()) return failure("invalid syntax");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return failure("invalid syntax");
    // Tested before multiplying: up to (max - 9) / 10, value * 10 + 9 still fits. After an
    // overflow the loop goes on just to look for a non-digit, so a long number with a letter in it
    // is reported as bad syntax and not as out of range.
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative range reaches one further: 9223372036854775808 is accepted after a '-' and
  // refused without it.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (overflow || value > limit) return failure("value out of range");
  // Negated while still unsigned, because the smallest int64_t has no positive counterpart: 0 -
  // 2^63 wraps to 2^63, which converts to exactly that minimum.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Splits one piece of a path: "files[2]" gives the name "files" and index 2, and "files" gives the
// name alone. Nothing is looked up here, so its errors concern syntax and carry no
// kVariableNotFound reason.
Result<Segment> ParseSegment(std::string_view text) {
  const size_t open = text.find('[');
  const size_t close = text.find(']');
  // Exactly one kind of bracket is present, as in "files[2" or "files2]".
  if ((open == std::string_view::npos) != (close == std::string_view::npos)) {
    return Fail(fmt::format("failed to parse path segment {}", Quote(text)));
  }
  if (open == std::string_view::npos) return Segment{text, text, std::nullopt};
  // With the brackets in reverse order ("a]0[") the length close - open - 1 would wrap around, so
  // an empty text is passed on and ParseIndex reports it as invalid syntax.
  const std::string_view index_text = close > open ? text.substr(open + 1, close - open - 1) : std::string_view();
  Result<int64_t> index = ParseIndex(index_text);
  if (!index) {
    return FailWrap(fmt::format("failed to parse array index in path segment {}", Quote(text)),
                    std::move(index.error()));
  }
  // "-1" is a well-formed integer for ParseIndex, so it is refused here. ApplyIndex relies on this
  // when it casts the index to unsigned.
  if (*index < 0) return Fail(fmt::format("invalid array index {} in path segment {}", *index, Quote(text)));
  return Segment{text, text.substr(0, open), *index};
}

// The reason is what callers test with HasReason to tell absence from a real failure; an error
// built without it is not read as "variable not set".
Error NotFound(std::string message) { return Error(std::move(message), std::string(kVariableNotFound)); }

// The element of `value` that the segment's index names (or `value` itself).
Result<const json::value*> ApplyIndex(const json::value& value, const Segment& segment, std::string_view path) {
  if (!segment.index) return &value;
  // Indexing something that is not an array is an error, not absence, so the getters report it
  // instead of returning an empty optional.
  if (!value.is_array()) {
    return FailWrap(fmt::format("variable {} is invalid: failed to get array {}", Quote(path), Quote(segment.name)),
                    api::CannotUnmarshal(value, "", "[]interface {}"));
  }
  const json::array& items = value.get_array();
  // An index equal to the size is already too large: three items allow 0 to 2. This too is a plain
  // error without the kVariableNotFound reason.
  if (static_cast<uint64_t>(*segment.index) >= items.size()) {
    return Fail(fmt::format("variable {} is invalid: array does not have index {}", Quote(path), *segment.index));
  }
  return &items[static_cast<size_t>(*segment.index)];
}

}  // namespace

// The value at `path`, or the stored value itself (nullptr, with `stored`
// set) when the path is one whole variable; a missing variable or member is
// an error with the reason kVariableNotFound.
Result<const json::value*> ResolveValue(const VariableMap& variables, std::string_view path,
                                        const VariableValue** stored_out) {
  // Cleared first, so that a caller sees nullptr and no stale pointer if the path fails to parse
  // or the variable is missing.
  if (stored_out != nullptr) *stored_out = nullptr;
  const size_t first_dot = path.find('.');
  // Without a dot first_dot is npos, and substr then takes the whole path.
  const std::string_view first_text = path.substr(0, first_dot);
  Result<Segment> first = ParseSegment(first_text);
  if (!first) return FailWrap(fmt::format("variable {} is invalid", Quote(path)), std::move(first.error()));

  // Looked up without the index: "list[0].a" asks for the variable "list".
  const VariableValue* stored = variables.Lookup(first->name);
  if (stored == nullptr) return Fail(NotFound(fmt::format("variable {} does not exist", Quote(first_text))));
  if (stored_out != nullptr) *stored_out = stored;
  // Returns before parsing, so a caller that wants the text of a whole variable gets it even if it
  // is not valid JSON. Callers must therefore handle a successful nullptr and go to the stored
  // value.
  if (first_dot == std::string_view::npos && !first->index) return nullptr;

  const Result<const json::value*> parsed = stored->Parsed();
  if (!parsed) {
    // The stored text may be the security variable: never show its client key.
    return FailWrap(
        fmt::format("cannot parse variable {}: {}", Quote(first_text), MaskSecurityClientKey(stored->Text())),
        parsed.error());
  }
  Result<const json::value*> current = ApplyIndex(**parsed, *first, path);
  if (!current) return Fail(std::move(current.error()));

  // The further segments, each a member of the current object.
  for (size_t start = first_dot; start != std::string_view::npos;) {
    // `start` stands on the dot before the segment. For "a.b.c" the first round has start 1 and
    // dot 3 and reads "b"; the second has start 3 and no further dot and reads "c".
    const size_t dot = path.find('.', start + 1);
    const std::string_view text =
        path.substr(start + 1, dot == std::string_view::npos ? std::string_view::npos : dot - start - 1);
    // Moved on before the checks below; npos here makes this round the last one.
    start = dot;
    Result<Segment> segment = ParseSegment(text);
    if (!segment)
      return FailWrap(fmt::format("variable {} has invalid syntax", Quote(path)), std::move(segment.error()));
    // A value that is not an object has no members, so "a.b" with a number or null in "a" ends as
    // not found and not as a type error.
    const json::object* object = (*current)->if_object();
    const json::value* member = object != nullptr ? object->if_contains(segment->name) : nullptr;
    if (member == nullptr) {
      return Fail(NotFound(
          fmt::format("variable {} does not exist: failed to lookup segment {}", Quote(path), Quote(segment->name))));
    }
    current = ApplyIndex(*member, *segment, path);
    if (!current) return Fail(std::move(current.error()));
  }
  // Points into the variable's parsed value, not to a copy, so it must not outlive that value.
  return *current;
}

namespace {

// The JSON text at `path`, as ResolveValue finds it.
Result<std::string> Resolve(const VariableMap& variables, std::string_view path) {
  const VariableValue* stored = nullptr;
  ORLAN_ASSIGN_OR_RETURN(const json::value* value, ResolveValue(variables, path, &stored));
  // nullptr means the path is one whole variable, and `stored` is set in that case. Its text is
  // returned exactly as stored, spacing included, while a member or element is written out anew.
  if (value == nullptr) return stored->Text();
  return json::serialize(*value);
}

// ---- IP family ----

enum class AddressFamily { kIPv4, kIPv6 };

// The family of one CIDR block; IPv4-mapped IPv6 addresses count as IPv4.
Result<AddressFamily> ParseCIDRFamily(const std::string& cidr) {
  const auto invalid = [&] { return Fail("invalid CIDR address: " + cidr); };
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return invalid();
  const std::string address = cidr.substr(0, slash);
  const std::string_view prefix = std::string_view(cidr).substr(slash + 1);
  // Three digits at most keep `bits` below 1000, so the sum in the loop cannot overflow.
  if (prefix.empty() || prefix.size() > 3) return invalid();
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    bits = bits * 10 + (c - '0');
  }
  std::array<unsigned char, 16> bytes{};
  // inet_pton accepts just the textual form of the family it is asked for, so trying IPv4 first
  // and then IPv6 settles the family. The buffer has 16 bytes to hold either.
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    if (bits > 32) return invalid();
    return AddressFamily::kIPv4;
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1 || bits > 128) return invalid();
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) return AddressFamily::kIPv4;
  return AddressFamily::kIPv6;
}

// ---- Masking ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value starting at `begin` (one past it), or npos when the
// text ends first.
size_t ValueEnd(std::string_view text, size_t begin) {
  // `begin` must lie inside the text, since text[begin] is read below without a check.
  const size_t n = text.size();
  if (text.compare(begin, 2, "\\\"") == 0) {  // a string whose quotes are escaped
    const size_t close = text.find("\\\"", begin + 2);
    return close == std::string_view::npos ? close : close + 2;
  }
  if (text[begin] == '"') {
    for (size_t i = begin + 1; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;  // skip the escaped character
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (text[begin] == '{' || text[begin] == '[') {
    // Braces and brackets share one counter, and those inside strings are skipped: in {"a":"}"}
    // the value ends at the last brace, not at the one in the text.
    int depth = 0;
    bool in_string = false;
    for (size_t i = begin; i < n; ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A bare number, true, false or null runs up to the next delimiter or blank. Unlike the quoted
  // and nested cases it may end with the text, so npos is not returned here.
  size_t i = begin;
  while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsBlank(text[i])) ++i;
  return i;
}

}  // namespace

// Cuts "files[2].content" down to "files" without checking syntax. A malformed path can therefore
// still have a root; its error comes from ResolveValue later on.
const VariableValue* PathRoot(const VariableMap& variables, std::string_view path) {
  const std::string_view first = path.substr(0, path.find('.'));
  return variables.Lookup(first.substr(0, first.find('[')));
}

// Joins the parts with a NUL after each: {"text", "a.b"} becomes 9 bytes, 4 + 1 + 3 + 1. The
// separators keep {"ab", "c"} and {"a", "bc"} apart, which plain joining would not.
MemoKey::MemoKey(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size() + 1;
  char* out = inline_;
  // Short keys stay in the buffer inside the object and need no allocation; just the longer ones
  // use the string.
  if (size > sizeof inline_) {
    long_.resize(size);
    out = long_.data();
  }
  // The view refers to this object's own storage, so the key must stay alive while the view is in
  // use.
  view_ = std::string_view(out, size);
  for (std::string_view part : parts) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
    *out++ = '\0';
  }
}

namespace {

// A view of a text kept in a memo (or of its error).
Result<std::optional<std::string_view>> ViewOf(const Result<std::optional<std::string>>& kept) {
  // `kept` has three states: an error, a known absence and a text. The view points into `kept`
  // itself, so it has to be the entry in the memo and not a temporary.
  if (!kept) return Fail(kept.error());
  if (!kept->has_value()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(**kept);
}

// The answer for a path whose variable does not exist: absence, or the error
// of a first segment that does not parse (there is no text to show).
Result<std::optional<std::string_view>> WithoutVariable(const Result<std::optional<std::string>>& answer) {
  if (!answer) return Fail(answer.error());
  // Built afresh and not taken from `answer`, which is a temporary in GetVariable.
  return std::optional<std::string_view>();
}

}  // namespace

Result<std::optional<std::string_view>> GetVariable(const VariableMap& variables, std::string_view path) {
  auto resolve = [&]() -> Result<std::optional<std::string>> {
    Result<std::string> value = Resolve(variables, path);
    if (value) return std::optional<std::string>(std::move(*value));
    // Absence becomes an ordinary value here, so it is memoized like a text and a repeated query
    // for a missing member does not walk the path again.
    if (value.error().HasReason(kVariableNotFound)) return std::optional<std::string>();
    return Fail(std::move(value.error()));
  };
  const VariableValue* root = PathRoot(variables, path);
  // The memo belongs to the root variable; without one there is nowhere to keep the answer, and it
  // is worked out on each call.
  if (root == nullptr) return WithoutVariable(resolve());
  // The first part tells this entry from the one GetStringVariable keeps for the same path. The
  // two hold different result types, so they must not share a key.
  const MemoKey key{"text", path};
  return ViewOf(root->Memo<Result<std::optional<std::string>>>(key.view(), resolve));
}

Result<std::optional<std::string_view>> GetStringVariable(const VariableMap& variables, std::string_view path) {
  const VariableValue* root = PathRoot(variables, path);
  if (root == nullptr) return GetVariable(variables, path);  // absence or its error
  // The string read from the parsed value (what parsing GetVariable's text
  // would give), not from a text written and parsed again.
  auto read = [&]() -> Result<std::optional<std::string_view>> {
    Result<const json::value*> value = ResolveValue(variables, path);
    if (!value) {
      // A missing member gives an empty optional, but a member that is present and null fails the
      // string check below.
      if (value.error().HasReason(kVariableNotFound)) return std::optional<std::string_view>();
      return Fail(std::move(value.error()));
    }
    // nullptr stands for a whole variable, which ResolveValue leaves unparsed, so it is parsed
    // now.
    if (*value == nullptr) value = root->Parsed();
    // One message covers both a text that does not parse and a value of another type, such as 12
    // or {}.
    if (!value || !(*value)->is_string()) return Fail("invalid syntax");
    // The memo keeps a view into the parsed value and no copy, so it is valid as long as the root
    // variable holds that value.
    return std::optional<std::string_view>((*value)->get_string());
  };
  const MemoKey key{"string", path};
  return root->Memo<Result<std::optional<std::string_view>>>(key.view(), read);
}

namespace {

bool StringNeedsSanitize(std::string_view s) {
  // Written escaped, a string holds \" where it holds a " or ends in a
  // backslash (before its closing quote), and \' where a backslash is
  // followed by a '.
  if (s.find('"') != std::string_view::npos || (!s.empty() && s.back() == '\\')) return true;
  // The text a\'b is written as "a\\'b", where the second backslash and the quote form \'. The
  // search resumes one character after each backslash, so in a run of them the last one is tested
  // too.
  for (size_t i = s.find('\\'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('\\', i + 1)) {
    if (s[i + 1] == '\'') return true;
  }
  return false;
}

}  // namespace

// Finds out from the parsed value whether its written form would hold \" or \', without writing
// it. It recurses once per nesting level and stops at the first hit.
bool SerializedNeedsSanitize(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: return StringNeedsSanitize(value.get_string());
    case json::kind::array:
      for (const json::value& element : value.get_array()) {
        if (SerializedNeedsSanitize(element)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        // Keys are written with the same escaping as string values, so they are tested too.
        if (StringNeedsSanitize(member.key()) || SerializedNeedsSanitize(member.value())) return true;
      }
      return false;
    default: return false;  // numbers, booleans and null hold no backslash
  }
}

bool PathTextNeedsSanitize(const VariableValue& root, const json::value* value) {
  if (value != nullptr) return SerializedNeedsSanitize(*value);  // a member's text is always written compact
  // A text stored as it was received may be escaped differently from one written out of the parsed
  // value, so the text itself is scanned.
  if (!root.TextIsSerialized()) return NeedsSanitize(root.Text());
  Result<const json::value*> parsed = root.Parsed();
  // If the value does not parse there is no tree to walk, and the text decides.
  return parsed ? SerializedNeedsSanitize(**parsed) : NeedsSanitize(root.Text());
}

std::string Sanitize(std::string_view raw) {
  const auto replace_all = [](std::string_view in, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(in.size());
    size_t pos = 0;
    // One pass from left to right that does not look again at what it wrote: \\" becomes \" and
    // stays that way.
    for (size_t hit; (hit = in.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
      out.append(in.substr(pos, hit - pos)).append(to);
    }
    out.append(in.substr(pos));
    return out;
  };
  // The second pass works on the result of the first: {\"a\":\"it\'s\"} becomes {"a":"it's"}.
  return replace_all(replace_all(raw, "\\\"", "\""), "\\'", "'");
}

// Works on raw text and not on parsed JSON, because ResolveValue calls it for a text that has just
// failed to parse. It must cope with escaped quotes and with a text that breaks off at some point.
std::string MaskSecurityClientKey(std::string_view raw_json) {
  static constexpr std::string_view kKey = "clientKey";
  std::string out;
  out.reserve(raw_json.size());
  size_t pos = 0;
  for (size_t hit; (hit = raw_json.find(kKey, pos)) != std::string_view::npos;) {
    // The key's closing quote (possibly escaped), blanks, ":" and blanks.
    size_t i = hit + kKey.size();
    while (i < raw_json.size() && raw_json[i] == '\\') ++i;
    // The name counts as a key if a quote and then a colon follow. "clientKeyRef", or clientKey
    // used as a value, is copied through, while a longer key that ends in clientKey is masked as
    // well.
    bool is_key = i < raw_json.size() && raw_json[i] == '"';
    if (is_key) {
      ++i;
      while (i < raw_json.size() && IsBlank(raw_json[i])) ++i;
      is_key = i < raw_json.size() && raw_json[i] == ':';
    }
    if (!is_key) {
      // Copies up to and including the name and resumes behind it, so the search moves forward and
      // does not find the same hit again.
      out.append(raw_json.substr(pos, hit + kKey.size() - pos));
      pos = hit + kKey.size();
      continue;
    }
    ++i;
    while (i < raw_json.size() && IsBlank(raw_json[i])) ++i;
    // Keeps the key, the colon and the blanks as written; just the value is replaced.
    out.append(raw_json.substr(pos, i - pos));
    // `i` may equal the size here, which compare allows. ValueEnd does not, hence the test before
    // it is called.
    const bool escaped_quotes = raw_json.compare(i, 2, "\\\"") == 0;
    // The placeholder takes the quoting style of the value it replaces, so a JSON text embedded in
    // a string keeps its escaping. Numbers, objects and arrays get a quoted placeholder too.
    out.append(escaped_quotes ? "\\\"<redacted>\\\"" : "\"<redacted>\"");
    // A value that does not end is masked to the end of the text.
    pos = i < raw_json.size() ? ValueEnd(raw_json, i) : i;
    if (pos == std::string_view::npos) return out;
  }
  out.append(raw_json.substr(pos));
  return out;
}

Result<bool> IsLinuxWorkerFromTemplateVariable(const VariableMap& variables) {
  auto cls = GetStringVariable(variables, "builtin.machineDeployment.class");
  if (!cls) return FailWrap("could not get variable builtin.machineDeployment.class", std::move(cls.error()));
  // An absent class is an empty optional and compares unequal, so the answer is false and not an
  // error.
  return *cls == kLinuxWorkerClass;
}

Result<bool> IsWindowsWorkerFromTemplateVariable(const VariableMap& variables) {
  auto cls = GetStringVariable(variables, "builtin.machineDeployment.class");
  if (!cls) return FailWrap("could not get variable builtin.machineDeployment.class", std::move(cls.error()));
  // Not the negation of the Linux check: for an absent class, or one that is neither constant,
  // both return false.
  return *cls == kWindowsWorkerClass;
}

ResultRef<std::optional<api::v1alpha1::ClusterBuiltins>> GetBuildInClusterFromTemplateVariables(
    const VariableMap& variables) {
  // The one decode here that passes sanitize=false; the other getters leave that parameter at its
  // default.
  return DecodeVariable<api::v1alpha1::ClusterBuiltins>(
      variables, "builtin.cluster", "could not load builtin.cluster variable",
      "failed to unmarshal builtin.cluster variable", /*sanitize=*/false);
}

ResultRef<std::optional<api::v1alpha1::ClusterNetworkBuiltins>> GetBuildInNetworkFromTemplateVariables(
    const VariableMap& variables) {
  // The result is handed out by reference, so the absent answer needs an object that outlives the
  // call.
  static const std::optional<api::v1alpha1::ClusterNetworkBuiltins> kAbsent;  // a constant
  auto cluster = GetBuildInClusterFromTemplateVariables(variables);
  if (!cluster) return FailWrap("could not load builtin.cluster variable", std::move(cluster.error()));
  if (!cluster->has_value()) return kAbsent;
  return (*cluster)->network;
}

Result<std::string> GetClusterVersionFromKCP(const VariableMap& variables) {
  static constexpr std::string_view kPath = "builtin.controlPlane.version";
  auto version = GetStringVariable(variables, kPath);
  if (!version)
    return FailWrap(fmt::format("error when loading {} templateVariables", kPath), std::move(version.error()));
  // Absence is an error here, unlike in the getters that return an optional: callers need a
  // version.
  if (!version->has_value()) return Fail(fmt::format("could not find {} from templateVariables", kPath));
  return std::string(**version);
}

ResultRef<std::optional<api::v1alpha1::Network>> GetNetworkFromTemplateVariables(const VariableMap& variables) {
  return DecodeVariable<api::v1alpha1::Network>(variables, "network", "could not get variable network",
                                                "unmarshal network variable");
}

ResultRef<std::vector<api::v1alpha1::AddressesFromPool>> GetAddressesFromPools(const VariableMap& variables) {
  static const std::vector<api::v1alpha1::AddressesFromPool> kNone;  // a constant
  auto network = GetNetworkFromTemplateVariables(variables);
  if (!network) return Fail(std::move(network.error()));
  // A missing network and a network without pools both read as an empty list, so callers need no
  // separate case for either.
  if (!network->has_value() || !(*network)->addressesFromPools) return kNone;
  return *(*network)->addressesFromPools;
}

Result<DHCPSettings> GetDHCP(const VariableMap& variables) {
  auto network = GetNetworkFromTemplateVariables(variables);
  if (!network) return Fail(std::move(network.error()));
  if (!network->has_value()) return DHCPSettings{};
  return DHCPSettings{(*network)->dhcp4, (*network)->dhcp6};
}

Result<std::string> GetNetworkName(const VariableMap& variables) {
  auto name = DecodeVariable<std::string>(variables, "domara.network", "could not get variable domara.network",
                                          "failed to unmarshal network name from domara.network");
  if (!name) return Fail(std::move(name.error()));
  if (!name->has_value()) return Fail("The Domara network name (`.domara.network`) is required");
  return std::move(**name);
}

Result<std::optional<bool>> GetHALVARAPIServerHAProvider(const VariableMap& variables) {
  auto raw = GetVariable(variables, "halvarAPIServerHAProvider");
  if (!raw) return FailWrap("could not get variable halvarAPIServerHAProvider", std::move(raw.error()));
  if (!raw->has_value()) return std::optional<bool>();
  // Compares the JSON text, so anything other than true reads as false, while a missing variable
  // stays an empty optional. Callers can thus tell "off" from "not set".
  return std::optional<bool>(**raw == "true");
}

ResultRef<std::optional<api::v1alpha1::AdditionalImageRegistries>> GetAdditionalImageRegistries(
    const VariableMap& variables) {
  return DecodeVariable<api::v1alpha1::AdditionalImageRegistries>(variables, "additionalImageRegistries",
                                                                  "could not get variable additionalImageRegistries",
                                                                  "unmarshal additionalImageRegistries variable");
}

Result<ImageRepositorySettings> GetImageRepository(const VariableMap& variables) {
  auto repository = DecodeVariable<api::v1alpha1::ImageRepository>(
      variables, "imageRepository", "could not load imageRepository variable", "unmarshal imageRepository variable");
  if (!repository) return Fail(std::move(repository.error()));
  if (!repository->has_value()) return ImageRepositorySettings{};
  ImageRepositorySettings settings{(*repository)->host, (*repository)->tlsCertificateValidation};
  // A host that is present but empty counts as not set, so test hostSet and not just
  // host.has_value().
  settings.hostSet = settings.host.has_value() && !settings.host->empty();
  return settings;
}

Result<std::optional<std::string>> GetImageRepositoryHost(const VariableMap& variables) {
  auto repository = GetImageRepository(variables);
  if (!repository) return FailWrap("could not load imageRepository variable", std::move(repository.error()));
  if (!repository->hostSet) return std::optional<std::string>();
  return std::move(repository->host);
}

// Keeps what comes before the first '/': "registry:5000/project/sub" gives "registry:5000".
// Without a '/' find returns npos and the whole host is kept.
std::string GetRegistryAddressFromHost(std::string_view host) { return std::string(host.substr(0, host.find('/'))); }

Result<TrustSettings> GetTrust(const VariableMap& variables) {
  auto trust = DecodeVariable<api::v1alpha1::Trust>(variables, "trust", "could not load trust variable",
                                                    "failed to unmarshal trust variable");
  if (!trust) return Fail(std::move(trust.error()));
  if (!trust->has_value()) return TrustSettings{};
  TrustSettings settings{(*trust)->additionalTrustedCAs};
  // False for a missing list as well as for an empty one.
  settings.nonEmpty = settings.additionalTrustedCAs.has_value() && !settings.additionalTrustedCAs->empty();
  return settings;
}

Result<std::optional<std::string>> GetDOVANDataImageRepositoryHost(const VariableMap& variables, bool for_worker) {
  // Workers and the control plane can be at different versions, and the version is the key into
  // the map below, so the caller has to say which one it is patching.
  const std::string_view path = for_worker ? "builtin.machineDeployment.version" : "builtin.controlPlane.version";
  auto version = GetStringVariable(variables, path);
  if (!version)
    return FailWrap(fmt::format("error when loading {} templateVariables", path), std::move(version.error()));
  // Checked before DOVAN_DATA is read, so a missing version is an error even when that variable is
  // absent.
  if (!version->has_value()) return Fail(fmt::format("could not find {} from templateVariables", path));

  auto data = DecodeVariable<api::v1alpha1::DOVANData>(variables, "DOVAN_DATA", "could not load DOVAN_DATA variable",
                                                       "unmarshal DOVAN_DATA variable");
  if (!data) return Fail(std::move(data.error()));
  if (!data->has_value()) return std::optional<std::string>();

  const auto entry = (*data)->find(std::string(**version));
  // A missing DOVAN_DATA is fine and gives no host, but one that is present must have an entry for
  // the exact version text.
  if (entry == (*data)->end()) return Fail("can not find dovan_data to fetch the version " + std::string(**version));
  const auto& spec = entry->second.kubernetesSpec;
  // A missing spec, a missing repository and an empty one all mean that there is no host.
  if (!spec || !spec->imageRepository || spec->imageRepository->empty()) return std::optional<std::string>();
  return spec->imageRepository;
}

ResultRef<std::optional<api::v1alpha1::Proxy>> GetProxy(const VariableMap& variables) {
  return DecodeVariable<api::v1alpha1::Proxy>(variables, "proxy", "could not load proxy variable",
                                              "failed to unmarshal proxy variable");
}

ResultRef<std::optional<api::v1alpha1::Security>> GetSecurity(const VariableMap& variables) {
  return DecodeVariable<api::v1alpha1::Security>(variables, "security", "could not load security variable",
                                                 "unmarshal security variable");
}

Result<std::optional<api::v1alpha1::IPFamilyType>> IpFamilyForCIDRStrings(const std::vector<std::string>& cidrs) {
  // Allows one CIDR per family. Two of the same family also pass and give that single family; an
  // empty list gives no family at all.
  if (cidrs.size() > 2) return Fail("too many CIDRs specified");
  bool v4 = false;
  bool v6 = false;
  for (const std::string& cidr : cidrs) {
    Result<AddressFamily> family = ParseCIDRFamily(cidr);
    if (!family) return Fail("could not parse CIDR: " + family.error().message());
    (*family == AddressFamily::kIPv4 ? v4 : v6) = true;
  }
  if (v4 && v6) return api::v1alpha1::IPFamilyType::kDualStack;
  if (v4) return api::v1alpha1::IPFamilyType::kIPv4;
  if (v6) return api::v1alpha1::IPFamilyType::kIPv6;
  return std::nullopt;
}

Result<std::optional<api::v1alpha1::IPFamilyType>> GetIPFamilyFromBuiltinClusterNetwork(
    const api::v1alpha1::ClusterNetworkBuiltins& network) {
  // With neither list given the cluster counts as IPv4. This differs from a missing network, for
  // which GetIPFamily returns no family.
  if (network.pods.empty() && network.services.empty()) return api::v1alpha1::IPFamilyType::kIPv4;
  std::optional<api::v1alpha1::IPFamilyType> pods;
  if (!network.pods.empty()) {
    auto family = IpFamilyForCIDRStrings(network.pods);
    if (!family) return family;
    pods = *family;
  }
  if (!network.services.empty()) {
    auto services = IpFamilyForCIDRStrings(network.services);
    if (!services) return services;
    // Without pods there is nothing to compare, and the services alone decide.
    if (network.pods.empty()) return services;
    // Dual-stack pods go with services of either family. The reverse does not hold: IPv4 pods with
    // dual-stack services reach the mismatch below.
    if (pods == api::v1alpha1::IPFamilyType::kDualStack) return api::v1alpha1::IPFamilyType::kDualStack;
    if (pods != *services) return Fail("pods and services IP family mismatch");
  }
  return pods;
}

Result<std::optional<api::v1alpha1::IPFamilyType>> GetIPFamily(const VariableMap& variables) {
  auto family = [&]() -> Result<std::optional<api::v1alpha1::IPFamilyType>> {
    auto network = GetBuildInNetworkFromTemplateVariables(variables);
    if (!network) return Fail(std::move(network.error()));
    if (!network->has_value()) return std::nullopt;
    return GetIPFamilyFromBuiltinClusterNetwork(**network);
  };
  // Read about twenty times a request: made once from the builtin value.
  const VariableValue* root = PathRoot(variables, "builtin.cluster.network");
  // Without the builtin variable there is no memo to use; the lambda then returns no family.
  if (root == nullptr) return family();
  // Errors are kept as well as families. The plain literal cannot clash with a MemoKey, since
  // those end in a NUL and this one does not.
  return root->Memo<Result<std::optional<api::v1alpha1::IPFamilyType>>>("ip family of builtin.cluster.network", family);
}

}  // namespace orlan::helpers
