/*
 * Checks text meant for node configuration, such as NTP servers, SSH keys, kubelet arguments and
 * labels, before it is written where YAML, cloud-init or a command line would read it differently.
 * A Problem function returns nullopt for a fitting value, or a phrase made to follow the value's
 * name, which InvalidVariable turns into an error. The phrases are string literals, so the views
 * stay valid. The last part guards a whole JSON tree: JinjaMarkupTexts collects the markup already
 * present, FindNewJinjaMarkup later finds markup that was added, and NewJinjaMarkupError words the
 * error.
 */
#include "helpers/node_values.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "util/base64.hpp"

namespace orlan::helpers {
namespace {

constexpr std::string_view kJinja =
    "holds jinja markup ({{, {% or {#), which cloud-init would render when the node boots";
constexpr std::string_view kControl = "holds a line break or another control character";

// These tests cover ASCII alone and do not depend on the locale; a byte of a UTF-8 sequence is
// neither digit nor letter.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20
  // without this cast. Tab counts as a control character too.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}
bool HasControl(std::string_view v) { return std::any_of(v.begin(), v.end(), IsControl); }

std::string Lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AllOf(std::string_view v, bool (*pred)(char)) { return std::all_of(v.begin(), v.end(), pred); }
bool DigitOrUnderscore(char c) { return IsDigit(c) || c == '_'; }

// [0-9][0-9_]*
bool IsDecimal(std::string_view v) { return !v.empty() && IsDigit(v[0]) && AllOf(v, DigitOrUnderscore); }

// [eE][-+]?[0-9]+ (YAML 1.1 asks for the sign; a reader of YAML 1.2 does not).
bool IsExponent(std::string_view v) {
  // e3, E3 and e+3 match; a bare e or e+ does not, since at least one digit must follow.
  if (v.size() < 2 || (v[0] != 'e' && v[0] != 'E')) return false;
  v.remove_prefix(1);
  if (v[0] == '+' || v[0] == '-') v.remove_prefix(1);
  return !v.empty() && AllOf(v, IsDigit);
}

// [0-5]?[0-9]: one group of a base-60 number.
bool IsSexagesimalGroup(std::string_view v) {
  // 5, 05 and 59 are groups; 60 and 75 are not, because the first of two digits ends at 5.
  if (v.size() == 1) return IsDigit(v[0]);
  return v.size() == 2 && v[0] >= '0' && v[0] <= '5' && IsDigit(v[1]);
}

// Integers and floats in any YAML 1.1 or 1.2 form: decimal, 0x/0o/0b, base
// 60 (1:30), 1.5, .5, 1., 1e3, 1.5e+3, 1:30.5, after an optional sign.
bool ReadsAsNumber(std::string_view v) {
  // One sign is dropped, so +5 is judged as 5, while in --5 a sign is left and no form matches.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  // A digit must be able to follow the prefix: 0x alone goes on to the decimal tests and fails
  // there.
  if (v.size() > 2 && v[0] == '0' && std::string_view("xXoObB").find(v[1]) != std::string_view::npos) {
    // Setting bit 0x20 makes the ASCII letter lower case, so 0X1F and 0x1f take the same path.
    const char base = static_cast<char>(v[1] | 0x20);
    return std::all_of(v.begin() + 2, v.end(), [base](char c) {
      if (c == '_') return true;
      if (base == 'b') return c == '0' || c == '1';
      if (base == 'o') return c >= '0' && c <= '7';
      return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  // In 1:30:15 the first group may be any decimal and the later ones must be base-60 groups. 1:75
  // fails on its last group, and fe80::1 on its first, so such an address is not taken for a
  // number.
  if (v.find(':') != std::string_view::npos) {
    size_t start = 0;
    bool first = true;
    while (true) {
      size_t colon = v.find(':', start);
      std::string_view group =
          v.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (colon == std::string_view::npos) {
        // The last group may carry a fraction: 1:30.5
        std::string_view whole = group.substr(0, group.find('.'));
        std::string_view fraction = whole.size() < group.size() ? group.substr(whole.size() + 1) : "";
        return IsSexagesimalGroup(whole) && AllOf(fraction, DigitOrUnderscore);
      }
      if (first ? !IsDecimal(group) : !IsSexagesimalGroup(group)) return false;
      first = false;
      start = colon + 1;
    }
  }
  // 1.5e+3 splits into head 1, fraction 5 and exponent e+3. Without a dot the head is the whole
  // text.
  size_t dot = v.find('.');
  std::string_view head = v.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
  size_t e_pos = std::min(rest.find_first_of("eE"), rest.size());
  std::string_view fraction = rest.substr(0, e_pos);
  std::string_view exponent = rest.substr(e_pos);
  // No dot: 1e3 is cut at the e into 1 and e3, and both parts must match. Plain digits have no
  // exponent part to test.
  if (dot == std::string_view::npos) {
    size_t e_head = std::min(head.find_first_of("eE"), head.size());
    return IsDecimal(head.substr(0, e_head)) && (e_head == head.size() || IsExponent(head.substr(e_head)));
  }
  if (!head.empty() && !IsDecimal(head)) return false;
  if (!AllOf(fraction, DigitOrUnderscore)) return false;
  // A lone dot, or .e3, has no digit on either side of the dot and is text.
  if (head.empty() && fraction.empty()) return false;
  return exponent.empty() || IsExponent(exponent);
}

// YYYY-M-D at the start: YAML's timestamps.
bool ReadsAsDate(std::string_view v) {
  // The shortest date, 2024-1-5, has 8 characters; the length test also covers the access to v[4].
  if (v.size() < 8 || !AllOf(v.substr(0, 4), IsDigit) || v[4] != '-') return false;
  size_t i = 5;
  // Reads up to max digits from position i and moves i past them; false means there was no digit.
  auto digits = [&](size_t max) {
    size_t n = 0;
    while (i < v.size() && IsDigit(v[i]) && n < max) ++i, ++n;
    return n > 0;
  };
  if (!digits(2) || i >= v.size() || v[i] != '-') return false;
  ++i;
  // What follows the day is not examined, so 2024-01-05T10:00:00Z counts as a date, and so does
  // 2024-01-05x.
  return digits(2);
}

// True when a YAML reader could give back something other than a string. Words are compared in
// lower case, which also catches spellings such as nULL that YAML itself leaves as text: refusing
// a few too many is the cheaper mistake. << and = are the merge and default-value keys of YAML
// 1.1.
bool ReadsAsOtherType(std::string_view v) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "y", "n", "yes", "no", "true", "false", "on", "off", "null", "~", "<<", "=", ".inf", "-.inf", "+.inf", ".nan"};
  const std::string lower = Lower(v);
  if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
  return ReadsAsNumber(v) || ReadsAsDate(v);
}

// A host name: dot-separated labels of letters, digits, '-' and '_', none
// starting or ending with '-'; at most 253 characters; one trailing dot allowed.
bool IsHostName(std::string_view v) {
  // Removed before the length test, so the final dot does not count. After a.. one dot remains and
  // leaves an empty label, which is refused.
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty() || v.size() > 253) return false;
  size_t start = 0;
  // start may equal the size when the text ends in a dot; the loop must still run then, to find
  // the empty label.
  while (start <= v.size()) {
    size_t dot = v.find('.', start);
    std::string_view label = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!AllOf(label, [](char c) { return IsAlnum(c) || c == '-' || c == '_'; })) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsIPAddress(std::string_view v) {
  // 45 characters is the longest text form of an IPv6 address, with an IPv4 address at its end.
  if (v.size() > 45) return false;
  // inet_pton needs a terminated string and stops at a zero byte, so callers have to refuse
  // control characters first, as NTPServerProblem does.
  std::string text(v);
  std::array<unsigned char, 16> bytes{};
  return inet_pton(AF_INET, text.c_str(), bytes.data()) == 1 || inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

// Goes by prefix and wants at least one more character: ssh-ed25519 matches, ssh- alone does not.
bool IsKeyType(std::string_view word) {
  for (std::string_view prefix : {"ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-"}) {
    if (word.size() > prefix.size() && word.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// [A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?, at most 63 characters.
bool IsLabelName(std::string_view v) {
  if (v.empty() || v.size() > 63 || !IsAlnum(v.front()) || !IsAlnum(v.back())) return false;
  return AllOf(v, [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A lower-case DNS subdomain of at most 253 characters.
bool IsDNSSubdomain(std::string_view v) {
  // Stricter than IsHostName: no upper case, no underscore and no trailing dot, since a. leaves an
  // empty label at the end.
  if (v.empty() || v.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view label = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!(IsLower(label.front()) || IsDigit(label.front())) || !(IsLower(label.back()) || IsDigit(label.back()))) {
      return false;
    }
    if (!AllOf(label, [](char c) { return IsLower(c) || IsDigit(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The character before the suffix must be a dot: node.kubernetes.io belongs to kubernetes.io,
// mykubernetes.io does not. The size test comes first, so the index cannot run below zero.
bool IsOrEndsWith(std::string_view v, std::string_view domain) {
  if (v == domain) return true;
  return v.size() > domain.size() && v.substr(v.size() - domain.size()) == domain &&
         v[v.size() - domain.size() - 1] == '.';
}

}  // namespace

// Looks for openings alone: each { is checked with the character after it. A single brace, or one
// at the very end, is no markup.
std::optional<std::string_view> JinjaMarkupProblem(std::string_view value) {
  for (size_t i = value.find('{'); i != std::string_view::npos; i = value.find('{', i + 1)) {
    if (i + 1 < value.size() && (value[i + 1] == '{' || value[i + 1] == '%' || value[i + 1] == '#')) return kJinja;
  }
  return std::nullopt;
}

// For a value written into a YAML list without quotes. It must read back as the same string, so
// whatever YAML could take as structure, comment or another type is refused.
std::optional<std::string_view> PlainYAMLItemProblem(std::string_view value) {
  // Must stay first: front and back below are undefined on an empty view.
  if (value.empty()) return "is empty";
  if (HasControl(value)) return kControl;
  // With control characters already refused, what passes this test lies between 0x20 and 0x7e.
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return "holds a character outside printable ASCII";
  }
  if (auto p = JinjaMarkupProblem(value)) return p;
  if (value.front() == ' ' || value.back() == ' ') return "starts or ends with a blank";
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value.front()) != std::string_view::npos) {
    return "starts with a character that has a meaning in YAML";
  }
  // A colon or # inside a word is harmless: a:b and a#b pass, while "a: b", "a #b" and "a:" are
  // refused.
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos || value.back() == ':') {
    return "holds \": \" or \" #\", which YAML reads as a mapping or a comment";
  }
  // Catches values that look like text in a variable but not in YAML, such as 1.20, yes or
  // 2024-01-05.
  if (ReadsAsOtherType(value)) return "reads back in YAML as a boolean, null, number or date, not as text";
  return std::nullopt;
}

std::optional<std::string_view> NTPServerProblem(std::string_view value) {
  if (HasControl(value)) return kControl;
  if (!IsHostName(value) && !IsIPAddress(value)) return "is not a host name or an IP address";
  // A value can pass the tests above and still fail here: 10 is a valid host name but reads as a
  // number, and ::1 is an IP address but starts with a colon.
  return PlainYAMLItemProblem(value);
}

std::optional<std::string_view> SSHAuthorizedKeyProblem(std::string_view value) {
  // Also guarantees a first character that is not a blank, which first.front() relies on below.
  if (auto p = PlainYAMLItemProblem(value)) return p;
  const std::string_view first = value.substr(0, value.find(' '));
  // The first word decides; the rest of the line is not examined when it starts with a key type.
  if (IsKeyType(first)) return std::nullopt;
  // Options come first: a word of letters such as "restrict" or "from=...".
  bool options = IsAlpha(first.front());
  bool key_follows = false;
  for (size_t start = first.size(); options && start < value.size();) {
    size_t end = value.find(' ', start + 1);
    std::string_view word =
        value.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    if (IsKeyType(word)) key_follows = true;
    start = end == std::string_view::npos ? value.size() : end;
  }
  if (options && key_follows) return std::nullopt;
  return "does not start with a key type (such as ssh-ed25519) or key options";
}

std::optional<std::string_view> Base64Problem(std::string_view value) {
  if (value.empty()) return "is empty";
  if (!base64::IsStandard(value)) return "is not standard Base64 text";
  return std::nullopt;
}

// Empty text and text that is not standard Base64 both give nullopt, so an engaged result comes
// from non-empty input.
std::optional<std::string> DecodeBase64(std::string_view value) {
  if (Base64Problem(value)) return std::nullopt;
  auto decoded = base64::Decode(value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Equal texts match without being decoded, even if they are not Base64. Otherwise both must
// decode: a nullopt for b is not equal to the decoded a.
bool SameBase64Content(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto decoded_a = DecodeBase64(a);
  return decoded_a && decoded_a == DecodeBase64(b);
}

// An empty value passes. Quotes would not help against a blank here, as it is refused wherever it
// stands.
std::optional<std::string_view> KubeletArgumentProblem(std::string_view value) {
  if (std::any_of(value.begin(), value.end(), [](char c) { return IsControl(c) || c == ' '; })) {
    return "holds a blank or a control character, which would split kubelet's command line";
  }
  return JinjaMarkupProblem(value);
}

std::optional<std::string_view> NodeLabelKeyProblem(std::string_view key) {
  // Cut at the first slash. In a/b/c the name becomes b/c, which fails because a label name has no
  // slash; /name fails on its empty prefix.
  size_t slash = key.find('/');
  std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (!IsLabelName(name) || (slash != std::string_view::npos && !IsDNSSubdomain(prefix))) {
    return "is not a valid label key ([prefix/]name, name of at most 63 letters, digits, '-', '_' or '.')";
  }
  // Keys without a prefix, or with one outside these two namespaces, are free to use.
  if (!IsOrEndsWith(prefix, "kubernetes.io") && !IsOrEndsWith(prefix, "k8s.io")) return std::nullopt;
  if (IsOrEndsWith(prefix, "kubelet.kubernetes.io") || IsOrEndsWith(prefix, "node.kubernetes.io")) {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 10> kWellKnown = {
      "kubernetes.io/hostname",
      "kubernetes.io/arch",
      "kubernetes.io/os",
      "beta.kubernetes.io/arch",
      "beta.kubernetes.io/os",
      "beta.kubernetes.io/instance-type",
      "topology.kubernetes.io/region",
      "topology.kubernetes.io/zone",
      "failure-domain.beta.kubernetes.io/region",
      "failure-domain.beta.kubernetes.io/zone",
  };
  // The whole key is compared, not the prefix: topology.kubernetes.io/zone passes,
  // node-role.kubernetes.io/worker does not.
  if (std::find(kWellKnown.begin(), kWellKnown.end(), key) != kWellKnown.end()) return std::nullopt;
  return "is in the kubernetes.io or k8s.io namespace, where kubelet sets only kubelet.kubernetes.io/, "
         "node.kubernetes.io/ and its well-known labels";
}

std::optional<std::string_view> LabelValueProblem(std::string_view value) {
  // A label may have an empty value, but a key may not have an empty name.
  if (value.empty() || IsLabelName(value)) return std::nullopt;
  return "has a value that is not a valid label value (at most 63 letters, digits, '-', '_' or '.')";
}

std::optional<std::string_view> NodeLabelProblem(std::string_view label) {
  // Cut at the first equals sign, so a=b=c has the value b=c and is refused for the second sign.
  // Without a sign the whole text is checked as a key first, and a bad key is reported before the
  // missing value.
  size_t eq = label.find('=');
  if (auto p = NodeLabelKeyProblem(label.substr(0, eq))) return p;
  if (eq == std::string_view::npos) return "is not written as key=value";
  return LabelValueProblem(label.substr(eq + 1));
}

std::optional<std::string_view> PodSecurityVersionProblem(std::string_view version) {
  if (version == "latest") return std::nullopt;
  if (version.size() > 3 && version.substr(0, 3) == "v1.") {
    std::string_view minor = version.substr(3);
    // v1.0 and v1.28 pass; v1.028 is refused for its leading zero. The size test above ensures
    // that at least one digit is left.
    if (AllOf(minor, IsDigit) && (minor.size() == 1 || minor[0] != '0') && minor.size() <= 9) return std::nullopt;
  }
  return "must be \"latest\" or v1.N (such as v1.28)";
}

// A DNS label is a DNS subdomain without a dot, so the subdomain test is reused.
std::optional<std::string_view> NamespaceNameProblem(std::string_view name) {
  const bool label =
      !name.empty() && name.size() <= 63 && name.find('.') == std::string_view::npos && IsDNSSubdomain(name);
  if (label) return std::nullopt;
  return "is not a namespace name (a DNS label: at most 63 lower-case letters, digits or '-', starting and ending "
         "with a letter or digit)";
}

std::optional<std::string_view> ImageTagProblem(std::string_view tag) {
  const bool valid = !tag.empty() && tag.size() <= 128 && tag.front() != '.' && tag.front() != '-' &&
                     AllOf(tag, [](char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; });
  if (valid) return std::nullopt;
  return "is not an image tag (1 to 128 letters, digits, '_', '.' or '-', not starting with '.' or '-')";
}

// The value is checked by its characters alone, so blanks and an empty value pass.
std::optional<std::string_view> EnvironmentFileProblem(std::string_view value) {
  if (HasControl(value)) return kControl;
  if (value.find_first_of("#\\\"'") != std::string_view::npos) {
    return "holds a character that /etc/environment cannot carry (#, \\, \" or ')";
  }
  return std::nullopt;
}

namespace {

// Every node of a JSON tree with its parent, so that a path is built only when
// one is reported.
struct Node {
  // Points into the tree that was walked, as key does, so the tree must stay alive and unchanged
  // while the nodes are used.
  const json::value* value;
  // An index into the node vector, since a pointer would break when the vector grows. The root has
  // index 0 and names itself as parent.
  size_t parent;
  std::string_view key;  // empty for array elements
  // Position in the parent array; 0 and without meaning for object members.
  size_t index;
};

// Visits the string values breadth first, with nodes serving as both queue and record. nodes must
// be empty at the call, because PathOf takes index 0 for the root. visit gets the node's index and
// text, and returns true to end the walk. Member names are not visited.
template <class Visit>
void WalkStrings(const json::value& root, std::vector<Node>& nodes, Visit visit) {
  nodes.push_back({&root, 0, {}, 0});
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Refers to the tree and not to the vector, so it stays valid when push_back moves the nodes.
    const json::value& v = *nodes[i].value;
    if (v.is_object()) {
      for (const auto& member : v.get_object()) nodes.push_back({&member.value(), i, member.key(), 0});
    } else if (v.is_array()) {
      const json::array& a = v.get_array();
      for (size_t k = 0; k < a.size(); ++k) nodes.push_back({&a[k], i, {}, k});
    } else if (v.is_string()) {
      const json::string& s = v.get_string();
      if (visit(i, std::string_view(s.data(), s.size()))) return;
    }
  }
}

std::string PathOf(const std::vector<Node>& nodes, size_t i) {
  std::vector<size_t> chain;
  // Climbs from the node to the root, which is left out, so the chain is collected backwards and
  // read in reverse below. For the string in {"files":[{"content":"x"}]} it gives
  // files[0].content; for the root itself the path is empty.
  for (; i != 0; i = nodes[i].parent) chain.push_back(i);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Node& n = nodes[*it];
    if (n.key.empty()) {
      path += fmt::format("[{}]", n.index);
    } else {
      if (!path.empty()) path += '.';
      path += n.key;
    }
  }
  return path;
}

}  // namespace

// Meant to be called before values are written into the tree: its result is the known list of
// FindNewJinjaMarkup. The texts are copies, so they outlast later changes to the tree.
std::vector<std::string> JinjaMarkupTexts(const json::value& root) {
  std::vector<std::string> texts;
  std::vector<Node> nodes;
  WalkStrings(root, nodes, [&](size_t, std::string_view s) {
    if (JinjaMarkupProblem(s)) texts.emplace_back(s);
    return false;
  });
  return texts;
}

std::optional<std::string> FindNewJinjaMarkup(const json::value& root, const std::vector<std::string>& known) {
  std::vector<Node> nodes;
  std::optional<size_t> found;
  WalkStrings(root, nodes, [&](size_t i, std::string_view s) {
    if (!JinjaMarkupProblem(s)) return false;
    // A text of the template, possibly with more appended to it (a list
    // argument such as node-labels), is the author's own.
    std::string rest(s);
    // With {{ a }} known, the text {{ a }},x=1 is reduced to ,x=1 and passes, while {{ a }},{{ b
    // }} leaves ,{{ b }} and is reported.
    for (const std::string& k : known) {
      // The search goes on at the same position because erasing moves the rest up. An empty known
      // text would make this loop endless; JinjaMarkupTexts yields none, as each of its texts
      // holds markup.
      for (size_t at = rest.find(k); at != std::string::npos; at = rest.find(k, at)) rest.erase(at, k.size());
    }
    if (JinjaMarkupProblem(rest)) found = i;
    // Ends the walk at the first hit, so the path reported is that of the shallowest new markup.
    return found.has_value();
  });
  if (!found) return std::nullopt;
  return PathOf(nodes, *found);
}

Error NewJinjaMarkupError(const VariableMap& variables, std::string_view base, std::string_view path) {
  const std::string where = path.empty() ? std::string(base) : fmt::format("{}.{}", base, path);
  // The tree does not record which variable a value came from, so the first one whose raw text
  // holds markup is named. If none does, the error below gives the place alone.
  for (const auto& [name, raw] : variables) {
    if (JinjaMarkupProblem(raw.Text())) {
      return Error(fmt::format("invalid {} variable: the value written to {} {}", name, where, kJinja));
    }
  }
  return Error(fmt::format("invalid value written to {}: {}", where, kJinja));
}

// A member of api.server with the problem "is empty" gives "invalid x variable: api.server is
// empty" for variable x. Without a member the phrase follows the colon directly.
Error InvalidVariable(std::string_view variable, std::string_view member, std::string_view problem) {
  if (member.empty()) return Error(fmt::format("invalid {} variable: {}", variable, problem));
  return Error(fmt::format("invalid {} variable: {} {}", variable, member, problem));
}

}  // namespace orlan::helpers
