/*
 * Runs one hook request through the extension's handlers in-process and prints what they would
 * change. RunRender parses the flags, sets up logging, loads the variable catalogue and reads the
 * request, then hands the text to a Renderer. That settles the request's kind, checks that it
 * decodes, calls the matching handler and, for patches, pairs the answers with the items and
 * applies them. The result is the patched templates, an account per catalogue entry, a line diff
 * or a list of variables. It gathers in one string that is written out only after the whole run
 * has succeeded, so a failed run prints just its error.
 */
#include "server/render.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "api/registry.hpp"
#include "api/runtime.hpp"
#include "api/variable_catalogue.hpp"
#include "handlers/handlers.hpp"
#include "handlers/topology_mutation.hpp"
#include "patches/patches.hpp"
#include "server/flags.hpp"
#include "topologymutation/jsonpatch.hpp"
#include "topologymutation/jsonpatch_apply.hpp"
#include "util/gofmt.hpp"
#include "util/log.hpp"
#include "util/yaml.hpp"

namespace orlan::server {
namespace {

// The largest request read, as the server's body limit.
constexpr std::size_t kMaxRequestBytes = 64u << 20;

constexpr std::string_view kGeneratePatchesKind = "GeneratePatchesRequest";
constexpr std::string_view kDiscoverVariablesKind = "DiscoverVariablesRequest";

// ParseRenderFlags fills this in, and Renderer keeps a reference to it, so it must outlive the
// renderer. `diff` and `explain` may both be set: an item's explanation then comes before its
// diff.
struct RenderOptions {
  std::string request;
  std::string output = "yaml";
  bool diff = false;
  bool explain = false;
  int verbosity = -1;  // -1: no log lines
  Options component;   // the flags that change what patches write (component.settings)
};

// Exit statuses: 2 when the request cannot be read, parsed or decoded, 1 when a handler, a patch,
// the variable catalogue or writing the output fails.
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;

// ---- JSON text ----------------------------------------------------------

void AppendNumber(std::string& out, const json::value& v) {
  // Integers have one exact text, so only doubles need the care below.
  if (!v.is_double()) {
    out += json::serialize(v);
    return;
  }
  const double d = v.get_double();
  // JSON has no token for infinity, so a literal beyond the range of a double is written, with the
  // sign kept.
  if (!std::isfinite(d)) {
    out += d < 0 ? "-1e99999" : "1e99999";
    return;
  }
  // A whole double such as 2.0 can be formatted as "2", which would be read back as an integer.
  // The added ".0" keeps it a double; texts like "1e+20" or "0.5" already show what they are.
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out += text;
}

// Writes `v` from the current position on, so the caller has already indented the first line, and
// adds no line break at the end. `depth` is the level of the line the value starts on: members go
// one level deeper and the closing bracket returns to `depth`. For {"a":[1]} at depth 0, "a"
// stands behind 2 spaces, 1 behind 4 and the "]" behind 2. It recurses once per nesting level.
void AppendPretty(std::string& out, const json::value& v, int depth) {
  const auto indent = [&out](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      // The key goes through the serializer so that quotes and control characters in it are
      // escaped.
      out += json::serialize(json::string(kv.key()));
      out += ": ";
      AppendPretty(out, kv.value(), depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
    return;
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ",\n";
      indent(depth + 1);
      AppendPretty(out, a[i], depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
    return;
  }
  if (v.is_number()) {
    AppendNumber(out, v);
    return;
  }
  out += json::serialize(v);
}

// ---- line diff ----------------------------------------------------------

enum class EditKind { kEqual, kDelete, kInsert };

// Both positions are filled for every kind. An insert has no line in `before`, so its `a` is the
// count of lines already consumed there, and likewise `b` for a delete. UnifiedDiff needs both to
// number a hunk, whatever edit the hunk starts with.
struct Edit {
  EditKind kind;
  std::size_t a;  // position in `before` when the edit starts
  std::size_t b;  // position in `after`
};

// Lines with their line break (the last one may have none).
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. Empty text gives no lines, and
  // "a\nb" gives "a\n" and "b". With the break kept, "b" and "b\n" compare unequal, so a missing
  // final line break shows up as a change.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Shortest edit script between a[lo_a, hi_a) and b[lo_b, hi_b) by Myers'
// greedy algorithm, or nothing when it needs more than `max_edits` edits.
// Memory grows with the square of the number of edits, hence the bound.
std::optional<std::vector<Edit>> Myers(const std::vector<std::string_view>& a, std::size_t lo_a, std::size_t hi_a,
                                       const std::vector<std::string_view>& b, std::size_t lo_b, std::size_t hi_b,
                                       std::size_t max_edits) {
  const std::size_t n_size = hi_a - lo_a;
  const std::size_t m_size = hi_b - lo_b;
  // The search counts in int; this keeps the sums and diagonal numbers below within its range.
  if (n_size + m_size > static_cast<std::size_t>(INT_MAX / 2)) return std::nullopt;
  const int n = static_cast<int>(n_size);
  const int m = static_cast<int>(m_size);
  // Deleting all of `a` and inserting all of `b` takes n + m edits, so no search needs more rounds
  // than that. With a smaller `max_edits` the loop may end without a result.
  const int max_d = static_cast<int>(std::min<std::size_t>(n_size + m_size, max_edits));
  // trace[d][k + d]: the furthest x reached on diagonal k = x - y after d edits.
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= max_d && found < 0; ++d) {
    // Diagonals -d to d are stored at offset d. Just those with the parity of d are filled; the
    // next round reads k - 1 and k + 1, which have exactly that parity, so the gaps are not used.
    std::vector<int> cur(static_cast<std::size_t>(2 * d + 1), 0);
    const std::vector<int>* prev = d > 0 ? &trace.back() : nullptr;
    auto at = [&](int k) { return (*prev)[static_cast<std::size_t>(k + d - 1)]; };
    for (int k = -d; k <= d; k += 2) {
      int x = 0;
      // Diagonal k is reached from k + 1 by an insert (x stays) or from k - 1 by a delete (x grows
      // by one), whichever neighbour got further. The tests for k == -d and k != d come first
      // because those edges have one neighbour, and reading the other would leave `prev`. A tie
      // takes the delete: with 3 on both sides, x becomes 4.
      if (d > 0) x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      int y = x - k;
      // Equal lines cost no edit, so the path slides along them as far as it can. The bounds are
      // tested first because the step above may have gone past the end of either side.
      while (x < n && y < m && a[lo_a + static_cast<std::size_t>(x)] == b[lo_b + static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      cur[static_cast<std::size_t>(k + d)] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
    // Appended only after the inner loop, since `prev` points into `trace` and growing the vector
    // could move what it points at.
    trace.push_back(std::move(cur));
  }
  if (found < 0) return std::nullopt;

  // The way back starts at (n, m) and undoes one round at a time: first the run of equal lines,
  // then the single edit before it. The edits come out last to first, hence the reversal at the
  // end.
  std::vector<Edit> reversed;
  int x = n;
  int y = m;
  auto equal = [&] {
    // Stepping back before recording makes the positions name the equal line itself, counted from
    // 0.
    --x;
    --y;
    reversed.push_back({EditKind::kEqual, lo_a + static_cast<std::size_t>(x), lo_b + static_cast<std::size_t>(y)});
  };
  for (int d = found; d > 0; --d) {
    const std::vector<int>& prev = trace[static_cast<std::size_t>(d - 1)];
    auto at = [&](int k) { return prev[static_cast<std::size_t>(k + d - 1)]; };
    const int k = x - y;
    // This must stay the same choice as in the forward search, ties included; otherwise the walk
    // would head for a point the search did not come from.
    const int prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    const int prev_x = at(prev_k);
    const int prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) equal();
    // Once the equal run is undone, one step separates the point from the previous one. If x
    // already matches, that step was an insert. For a previous point (2, 1) and a current one (4,
    // 4), two equal lines lead back to (2, 2), and the insert to (2, 1).
    if (x == prev_x) {
      --y;
      reversed.push_back({EditKind::kInsert, lo_a + static_cast<std::size_t>(x), lo_b + static_cast<std::size_t>(y)});
    } else {
      --x;
      reversed.push_back({EditKind::kDelete, lo_a + static_cast<std::size_t>(x), lo_b + static_cast<std::size_t>(y)});
    }
  }
  while (x > 0 && y > 0) equal();
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

// Strips the common start and end, which need no search, and gives only the middle to Myers. If
// that gives up, the whole middle is deleted and then inserted: longer than necessary, but still a
// correct script. The edits are in order and cover each line of both sides.
std::vector<Edit> EditScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                             std::size_t max_edits) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may use only lines the prefix has left, or a line would count twice. For one line x
  // against x, x the prefix takes 1 and the suffix 0, which leaves one insert.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < prefix; ++i) edits.push_back({EditKind::kEqual, i, i});
  const std::size_t hi_a = a.size() - suffix;
  const std::size_t hi_b = b.size() - suffix;
  if (auto middle = Myers(a, prefix, hi_a, b, prefix, hi_b, max_edits)) {
    edits.insert(edits.end(), middle->begin(), middle->end());
  } else {
    // While deleting, the position in `b` stays at the start of the middle; while inserting, the
    // one in `a` stays at its end. Hunk numbering relies on this.
    for (std::size_t i = prefix; i < hi_a; ++i) edits.push_back({EditKind::kDelete, i, prefix});
    for (std::size_t j = prefix; j < hi_b; ++j) edits.push_back({EditKind::kInsert, hi_a, j});
  }
  for (std::size_t i = 0; i < suffix; ++i) edits.push_back({EditKind::kEqual, hi_a + i, hi_b + i});
  return edits;
}

// `start` counts from 0 and the printed number from 1. Start 4 gives "5,3" for three lines, "5"
// for one line and "4,0" for none.
std::string HunkRange(std::size_t start, std::size_t count) {
  // An empty range names the line before it, as `diff -u` does.
  const std::size_t first = count == 0 ? start : start + 1;
  return count == 1 ? fmt::format("{}", first) : fmt::format("{},{}", first, count);
}

// `line` brings its own line break. Only the last line of a text can lack one, and then the marker
// line supplies the break so that the next output starts on a fresh line.
void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// ---- request and response -------------------------------------------------

Result<std::string> ReadAll(std::istream& in, std::string_view name) {
  std::string body;
  char buffer[64 * 1024];
  // The last read is usually short: it sets the stream's end and fail flags, yet gcount still
  // tells how many bytes arrived. Checking the size after each chunk keeps the body within one
  // buffer of the limit, even on an endless input.
  while (in) {
    in.read(buffer, sizeof buffer);
    body.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (body.size() > kMaxRequestBytes) {
      return Fail(fmt::format("{} is larger than {} bytes", name, kMaxRequestBytes));
    }
  }
  // Reaching the end sets eof and fail but not bad, so this reports real read errors only.
  if (in.bad()) return Fail(fmt::format("cannot read {}: {}", name, std::strerror(errno)));
  return body;
}

Result<std::string> ReadRequest(const std::string& path, std::istream& in) {
  if (path == "-") return ReadAll(in, "standard input");
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  return ReadAll(file, path);
}

// Text safe to print on one line: as is when it has only visible ASCII
// characters, else quoted.
std::string Label(std::string_view text) {
  // Empty text is quoted so that it stays visible, and a space also forces quotes: abc stays bare,
  // "a b" does not. Bytes above ASCII fail the test whether char is signed or not.
  const bool plain =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f && c != '"'; });
  return plain ? std::string(text) : gofmt::Quote(text);
}

// "apiVersion Kind namespace/name" of a template, from what it carries.
std::string Describe(const json::value& object) {
  // An empty result tells the caller to leave out the parentheses after the uid. A missing
  // apiVersion or kind shows as "-", and a namespace is shown only together with a name.
  if (!object.is_object()) return {};
  const auto& o = object.get_object();
  std::string text = fmt::format("{} {}", Label(StringOr(o, "apiVersion", "-")), Label(StringOr(o, "kind", "-")));
  if (const json::object* meta = FindObject(o, "metadata")) {
    const std::string_view ns = StringOr(*meta, "namespace");
    const std::string_view name = StringOr(*meta, "name");
    if (!name.empty()) text += " " + (ns.empty() ? Label(name) : Label(fmt::format("{}/{}", ns, name)));
  }
  return text;
}

// What the command learns about one item of the request.
struct ItemResult {
  std::string uid;
  // Borrowed, not owned. Null when the item carries no object; such an item is not printed.
  const json::value* original = nullptr;
  bool answered = false;  // the handler answered it (a template it can decode)
  api::TemplateKind kind = api::TemplateKind::kOther;
  // The template after its patch, or a plain copy of the original when the handler does not answer
  // the item.
  json::value patched;
};

// What one catalogue entry did to a template. Empty `ops` means that the entry ran and changed
// nothing.
struct EntryChange {
  std::string entry;
  std::vector<std::string> ops;  // "op path"
};

// The request's text around one item: its settings, variables and every other
// member with "items" holding that item alone. Made once, so that explaining
// each item copies only that item, not the whole request.
struct SingleItemRequest {
  std::string head;  // up to and with `"items":[`
  std::string tail = "]}";

  // Serializes the other members and reopens the object at its end: {"settings":[]} becomes
  // {"settings":[],"items":[ and waits for the item and the tail. With no other member only the
  // brace is left, and a comma after it would be invalid JSON.
  explicit SingleItemRequest(const json::object& request) {
    json::object rest;
    for (const auto& member : request) {
      if (member.key() != "items") rest.emplace(member.key(), member.value());
    }
    head = json::serialize(rest);
    head.pop_back();  // the closing brace
    if (!rest.empty()) head += ',';
    head += "\"items\":[";
  }

  std::string With(const json::value& item) const {
    std::string body = head;
    body += json::serialize(item);
    body += tail;
    return body;
  }
};

// Keeps references to the options and the error stream, so both must outlive it. The decoder and
// the handlers are built on the same registry, which is what lets RunGeneratePatches predict the
// items a handler answers.
class Renderer {
 public:
  Renderer(const RenderOptions& opts, std::ostream& err)
      : opts_(opts),
        err_(err),
        decoder_(api::Registry::Default()),
        handlers_(handlers::NewExtensionHandlers(api::Registry::Default())) {}

  // The text to print and the exit status.
  int Run(const std::string& body, std::string& out) const;

 private:
  // Reports a bad input and gives its exit status.
  int Bad(std::string_view message) const {
    err_ << "Error: " << message << "\n";
    return kExitBadInput;
  }
  int Failed(std::string_view message) const {
    err_ << "Error: " << message << "\n";
    return kExitFailure;
  }
  // The handler's answer to `body` when its status is "Success"; else its message.
  Result<json::object> Answer(const runtime::HookServe& serve, const std::string& body) const;
  int RunDiscoverVariables(const std::string& body, std::string& out) const;
  // `request` is the parsed form of `body`: the handler gets the text, while pairing and
  // explaining work on the tree.
  int RunGeneratePatches(const json::value& request, const std::string& body, std::string& out) const;
  Result<std::vector<EntryChange>> Explain(const SingleItemRequest& single, const json::value& object,
                                           const ItemResult& item) const;
  std::string Text(const json::value& v) const;

  const RenderOptions& opts_;
  std::ostream& err_;
  api::Decoder decoder_;
  handlers::ExtensionHandlers handlers_;
};

Result<json::object> Renderer::Answer(const runtime::HookServe& serve, const std::string& body) const {
  // The component flags reach the handler through this context, so patches come out as those
  // settings make them.
  const Context ctx{log::Logger{}.WithName("render"), opts_.component.settings};
  std::string answer;
  // An exception from a handler becomes an ordinary error, so the command ends with a message and
  // an exit status.
  try {
    answer = serve.serve(ctx, body);
  } catch (const std::exception& e) {
    return Fail(fmt::format("unexpected error: {}", e.what()));
  } catch (...) {
    return Fail("unexpected error: unknown");
  }
  auto resp = ParseJson(answer);
  if (!resp || !resp->is_object()) return Fail("unreadable answer from the handler");
  json::object& r = resp->get_object();
  if (StringOr(r, "status") != runtime::kStatusSuccess) return Fail(std::string(StringOr(r, "message")));
  // `r` is a reference into `resp`, so without the move the whole object would be copied.
  return std::move(r);
}

std::string Renderer::Text(const json::value& v) const {
  if (opts_.output == "json") return PrettyJson(v);
  auto text = yaml::Emit(v);
  // The writer takes every JSON tree; keep the JSON text if it ever refuses one.
  return text ? *text : PrettyJson(v);
}

int Renderer::Run(const std::string& body, std::string& out) const {
  auto parsed = ParseJson(body);
  if (!parsed) return Bad(fmt::format("the request is not JSON: {}", parsed.error().message()));
  if (!parsed->is_object()) return Bad("the request is not a JSON object");
  const json::object& o = parsed->get_object();
  // Stays a view into `parsed` or a constant, both of which live until the end of this method.
  std::string_view kind;
  if (const json::value* k = o.if_contains("kind")) {
    if (!k->is_string()) return Bad("the request's kind is not a text");
    kind = k->get_string();
    if (kind != kGeneratePatchesKind && kind != kDiscoverVariablesKind) {
      return Bad(fmt::format("unsupported request kind {}: render takes a {} or a {}", gofmt::Quote(kind),
                             kGeneratePatchesKind, kDiscoverVariablesKind));
    }
  } else if (o.contains("items")) {
    // Tested before "settings" because a request with items may carry settings too: one with both
    // and no kind is taken as a GeneratePatchesRequest.
    kind = kGeneratePatchesKind;
  } else if (o.contains("settings")) {
    kind = kDiscoverVariablesKind;
  } else {
    return Bad("cannot tell the kind of request: it has no kind, items or settings");
  }
  if (kind == kDiscoverVariablesKind) {
    // Both flags compare a template before and after, and an answer about variables has no
    // template.
    if (opts_.diff || opts_.explain) return Bad("--diff and --explain take a GeneratePatchesRequest");
    // The decoded value is not used. Decoding here makes a malformed request end as bad input (2)
    // instead of as a failure of the handler (1).
    if (auto decoded = runtime::DecodeDiscoverVariablesRequest(*parsed); !decoded) {
      return Bad(fmt::format("error unmarshalling request: {}", decoded.error().message()));
    }
    return RunDiscoverVariables(body, out);
  }
  return RunGeneratePatches(*parsed, body, out);
}

int Renderer::RunDiscoverVariables(const std::string& body, std::string& out) const {
  auto resp = Answer(handlers::ServeDiscoverVariables(handlers_), body);
  if (!resp) return Failed(resp.error().message());
  const json::value* variables = resp->if_contains("variables");
  // An answer without a list of variables prints as an empty list.
  out = Text(variables != nullptr && variables->is_array() ? *variables : json::value(json::array()));
  return 0;
}

int Renderer::RunGeneratePatches(const json::value& request, const std::string& body, std::string& out) const {
  auto decoded = runtime::DecodeGeneratePatchesRequest(request);
  if (!decoded) return Bad(fmt::format("error unmarshalling request: {}", decoded.error().message()));

  auto resp = Answer(handlers::ServeGeneratePatches(handlers_), body);
  if (!resp) return Failed(resp.error().message());
  static const json::array kNoItems;
  const json::array* answers = FindArray(*resp, "items");
  // A missing list counts as an empty one, so the first item that expects an answer fails the
  // pairing below.
  if (answers == nullptr) answers = &kNoItems;

  // The handler answers, in order, every item whose object it can decode: the
  // same decoder tells which items those are, so that answers pair with items
  // even when uids repeat.
  std::vector<ItemResult> items;
  // The next unused answer, which moves on only for items the handler answers. With items A, B and
  // C where B does not decode, A takes answer 0 and C answer 1.
  std::size_t next = 0;
  for (const auto& item : decoded->items) {
    ItemResult result{item.uid, item.object, false, api::TemplateKind::kOther, {}};
    if (item.object != nullptr) {
      if (auto d = decoder_.Decode(*item.object)) {
        result.answered = true;
        result.kind = d->kind;
      }
    }
    if (result.answered) {
      const json::object* a =
          next < answers->size() && (*answers)[next].is_object() ? &(*answers)[next].get_object() : nullptr;
      ++next;
      // Running out of answers or meeting another uid means the two sides are out of step. Going
      // on would apply a patch to the wrong template.
      if (a == nullptr || StringOr(*a, "uid") != item.uid) {
        return Failed(fmt::format("the answer does not pair with item {}", Label(item.uid)));
      }
      auto patch = DecodeBase64(StringOr(*a, "patch"));
      if (!patch) return Failed(fmt::format("the patch for item {}: {}", Label(item.uid), patch.error().message()));
      // The patched template is kept beside the original, as --diff needs both.
      auto applied = topologymutation::ApplyPatchText(*item.object, *patch);
      if (!applied) {
        return Failed(fmt::format("the patch for item {} does not apply to its template: {}", Label(item.uid),
                                  applied.error().message()));
      }
      result.patched = std::move(*applied);
    } else if (item.object != nullptr) {
      result.patched = *item.object;
    }
    // Items without an object are stored too, so that index i here matches index i in the
    // request's own list, which Explain is given below.
    items.push_back(std::move(result));
  }

  std::optional<SingleItemRequest> single;
  if (opts_.explain) single.emplace(request.get_object());
  const json::array* request_items = FindArray(request.get_object(), "items");
  const char* extension = opts_.output == "json" ? "json" : "yaml";
  bool first = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemResult& item = items[i];
    if (item.original == nullptr) continue;  // nothing to show
    const std::string what = Describe(*item.original);
    const std::string header =
        what.empty() ? fmt::format("# uid: {}", Label(item.uid)) : fmt::format("# uid: {} ({})", Label(item.uid), what);
    if (!opts_.diff && !opts_.explain) {
      // JSON has no comments, so the uid header and the "---" separator are left out and the
      // documents simply follow one another.
      if (opts_.output == "json") {
        out += PrettyJson(item.patched);
        continue;
      }
      // The separator goes between documents only; together with headers that are YAML comments,
      // the output stays a readable YAML stream.
      if (!first) out += "---\n";
      first = false;
      out += header;
      if (!item.answered) out += " not a template of this extension: unchanged";
      out += '\n';
      out += Text(item.patched);
      continue;
    }
    if (opts_.explain) {
      out += header;
      out += '\n';
      if (!item.answered) {
        out += "  not a template of this extension: unchanged\n";
        // This skips the diff as well, which would be empty since the patched copy equals the
        // original.
        continue;
      }
      // The handler runs again for this item alone; the first run served all items at once and
      // could not tell whose entries were whose.
      auto changes = Explain(*single, (*request_items)[i], item);
      if (!changes) return Failed(changes.error().message());
      if (item.kind == api::TemplateKind::kKubeadmControlPlaneTemplateV1Beta2 ||
          item.kind == api::TemplateKind::kKubeadmConfigTemplateV1Beta2) {
        out += "  (entries patch the v1beta1 form of this template; argument maps are shown as lists)\n";
      }
      // Entries without effect are collected into one closing line, while those that changed
      // something are listed in the order they ran.
      std::vector<std::string> unchanged;
      for (const auto& change : *changes) {
        if (change.ops.empty()) {
          unchanged.push_back(change.entry);
          continue;
        }
        out += fmt::format("  {}\n", change.entry);
        for (const auto& op : change.ops) out += fmt::format("    {}\n", op);
      }
      if (changes->empty()) out += "  no entry ran\n";
      if (!unchanged.empty()) out += fmt::format("  no change: {}\n", fmt::join(unchanged, ", "));
    }
    if (opts_.diff) {
      const std::string label = Label(item.uid);
      // Equal texts give an empty diff, so with --diff alone an unchanged item prints nothing.
      out += UnifiedDiff(Text(*item.original), Text(item.patched), fmt::format("a/{}.{}", label, extension),
                         fmt::format("b/{}.{}", label, extension));
    }
  }
  return 0;
}

Result<std::vector<EntryChange>> Renderer::Explain(const SingleItemRequest& single, const json::value& object,
                                                   const ItemResult& item) const {
  // The item alone, with the request's settings and variables: the entries it
  // runs then belong to it.
  const std::string body = single.With(object);

  // v1beta2 kubeadm templates are patched in their v1beta1 form, with argument
  // maps where v1beta2 has lists; the lists are what the answer changes.
  const bool as_lists = item.kind == api::TemplateKind::kKubeadmControlPlaneTemplateV1Beta2 ||
                        item.kind == api::TemplateKind::kKubeadmConfigTemplateV1Beta2;
  std::vector<EntryChange> changes;
  // Holds the snapshot taken before an entry until the call after it. This relies on entries
  // running one after another: a nested one would overwrite it.
  json::value before;
  const patches::EntryObserver observer = [&](std::string_view entry, const json::object& tpl, bool done) {
    // A copy, because the conversion below alters it and the snapshot has to survive the entry's
    // own changes to the template.
    json::value now(tpl);
    if (as_lists) handlers::walkExtraArgs(now, handlers::ArgsDirection::kMapToArray);
    if (!done) {
      before = std::move(now);
      return;
    }
    EntryChange change{std::string(entry), {}};
    for (const auto& op : topologymutation::Diff(before, now)) {
      const auto& o = op.get_object();
      change.ops.push_back(fmt::format("{} {}", StringOr(o, "op"), StringOr(o, "path")));
    }
    changes.push_back(std::move(change));
  };
  // Declared after the observer and everything it captures, so it is destroyed before them.
  const patches::ScopedEntryObserver watch(observer);
  // The answer itself is dropped, as the observer has recorded the changes; only a failure matters
  // here.
  auto resp = Answer(handlers::ServeGeneratePatches(handlers_), body);
  if (!resp) return Fail(Wrap(fmt::format("item {} alone", Label(item.uid)), resp.error()));
  return changes;
}

// An empty result means go on; a number is the exit status to return at once. The parser writes
// straight into `opts`, whose preset values remain for flags not given.
std::optional<int> ParseRenderFlags(std::string_view program, const std::vector<std::string>& args, RenderOptions& opts,
                                    std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Runs a GeneratePatchesRequest (or a DiscoverVariablesRequest) through the extension's handlers without "
      "serving, and prints the patched templates",
      fmt::format("{} {}", program, kRenderCommand));
  app.set_help_flag("-h,--help", "help for render");
  // Must come before the options are added, since only later ones inherit it. With it a repeated
  // option takes its last value instead of being an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--request", opts.request, "request file in JSON (- for standard input)")
      ->type_name("FILE")
      ->required();
  app.add_option("-o,--output", opts.output, "format of templates and variables: yaml or json")
      ->type_name("FORMAT")
      ->capture_default_str()
      ->check(CLI::IsMember({"yaml", "json"}));
  app.add_flag("--diff", opts.diff, "print a unified diff of each template before and after instead");
  app.add_flag("--explain", opts.explain, "print which catalogue entries changed which paths instead");
  // The check refuses negative numbers, so -1 can only mean that the flag was not given.
  app.add_option("-v,--v", opts.verbosity, "write the handlers' log lines to standard error at this verbosity")
      ->type_name("int")
      ->check(CLI::NonNegativeNumber);
  AddComponentFlags(app, opts.component);
  return RunParser(app, args, out, err);
}

}  // namespace

// The text ends with exactly one line break, so documents can be written one after another and
// diffed without a missing-newline marker.
std::string PrettyJson(const json::value& value) {
  std::string out;
  AppendPretty(out, value, 0);
  out += '\n';
  return out;
}

// Equal texts give an empty string, without even the file names. Otherwise the edit script is cut
// into hunks, each holding nearby changes and up to three equal lines around them.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view from_name,
                        std::string_view to_name, std::size_t max_edits) {
  if (before == after) return {};
  const std::vector<std::string_view> a = SplitLines(before);
  const std::vector<std::string_view> b = SplitLines(after);
  const std::vector<Edit> edits = EditScript(a, b, max_edits);
  constexpr std::size_t kContext = 3;

  std::string out = fmt::format("--- {}\n+++ {}\n", from_name, to_name);
  std::size_t i = 0;
  while (i < edits.size()) {
    std::size_t change = i;
    while (change < edits.size() && edits[change].kind == EditKind::kEqual) ++change;
    if (change == edits.size()) break;
    // Context reaches back three lines at most and never before `i`, where the previous hunk
    // ended, so no line is printed twice. With i = 10, a change at 12 starts the hunk at 10 and a
    // change at 20 starts it at 17.
    const std::size_t start = change - std::min(change - i, kContext);
    // The hunk goes on while the equal lines between two changes are few
    // enough to be shown as context of both.
    std::size_t last = change;
    for (std::size_t j = change + 1; j < edits.size(); ++j) {
      if (edits[j].kind != EditKind::kEqual) {
        last = j;
      } else if (j - last > 2 * kContext) {
        break;
      }
    }
    const std::size_t end = std::min(edits.size(), last + kContext + 1);
    std::size_t count_a = 0;
    std::size_t count_b = 0;
    // Equal lines count on both sides, deletes only in the old text and inserts only in the new
    // one.
    for (std::size_t j = start; j < end; ++j) {
      if (edits[j].kind != EditKind::kInsert) ++count_a;
      if (edits[j].kind != EditKind::kDelete) ++count_b;
    }
    out += fmt::format("@@ -{} +{} @@\n", HunkRange(edits[start].a, count_a), HunkRange(edits[start].b, count_b));
    for (std::size_t j = start; j < end; ++j) {
      switch (edits[j].kind) {
        case EditKind::kEqual: AppendLine(out, ' ', a[edits[j].a]); break;
        case EditKind::kDelete: AppendLine(out, '-', a[edits[j].a]); break;
        case EditKind::kInsert: AppendLine(out, '+', b[edits[j].b]); break;
      }
    }
    i = end;
  }
  return out;
}

// Strict decoding: padding is required, and line breaks or spaces are illegal data. Empty text
// decodes to an empty string.
Result<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Fail("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is recognised only at the end of the last group; a "=" elsewhere has no value and is
    // refused. "TWE=" has pad 1 and gives "Ma", "TQ==" has pad 2 and gives "M".
    const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k >= 4 - static_cast<std::size_t>(pad) ? 0 : value(text[i + k]);
      if (v < 0) return Fail(fmt::format("base64: illegal data at input byte {}", i + k));
      // Four characters of 6 bits make 24 bits, or three bytes. Padding is shifted in as zeros so
      // that the real bytes keep their places, and the bytes it stands for are then not written.
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

int RunRender(std::string_view program, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  // Declared before the renderer, which refers to it until the end of the run.
  RenderOptions opts;
  if (auto exit_code = ParseRenderFlags(program, args, opts, out, err)) return *exit_code;

  // The handlers' log lines are wanted only when asked for; the answer is the output.
  struct Quiet {
    explicit Quiet(bool on) { log::SetDiscard(on); }
    // Discarding is a global switch, so every return below has to turn it off again; the
    // destructor sees to that.
    ~Quiet() { log::SetDiscard(false); }
  } const quiet(opts.verbosity < 0);
  if (opts.verbosity >= 0) log::Configure(log::Settings{opts.verbosity, {}});
  api::Registry::Default();
  if (auto s = api::LoadVariableCatalogue(); !s) {
    err << "Error: failed to parse ORLAN variable definitions: " << s.error().message() << "\n";
    return kExitFailure;
  }

  auto body = ReadRequest(opts.request, in);
  if (!body) {
    err << "Error: " << body.error().message() << "\n";
    return kExitBadInput;
  }
  std::string text;
  const Renderer renderer(opts, err);
  // Leaves before anything is written, so a failure at a later item does not print the earlier
  // ones.
  if (const int status = renderer.Run(*body, text); status != 0) return status;
  out << text;
  // A buffered write may fail only when flushed, so the flush has to come before the check.
  out.flush();
  if (!out) {
    err << "Error: cannot write the output\n";
    return kExitFailure;
  }
  return 0;
}

}  // namespace orlan::server
