/*
 * Answers one GeneratePatches or DiscoverVariables request in-process and prints the result as
 * templates, a diff, an explanation or a node's view. RunRender drives it: flags fill
 * RenderOptions, the request text is read from a file or built from manifests, and a Renderer
 * passes that text to the extension's handlers. Renderer pairs the answered patches with the
 * request's items, applies them, and hands the resulting ItemResult list to one of the writers.
 * Output is gathered in a string and printed at the end, while errors, notes and hints go to the
 * error stream. The variable catalogue must be loaded before the Renderer runs.
 */
#include "cmd/render.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "api/registry.hpp"
#include "api/runtime.hpp"
#include "api/variable_catalogue.hpp"
#include "cmd/flags.hpp"
#include "handlers/handlers.hpp"
#include "handlers/topology_mutation.hpp"
#include "patches/patches.hpp"
#include "preview/documents.hpp"
#include "preview/node_view.hpp"
#include "preview/request.hpp"
#include "topologymutation/jsonpatch.hpp"
#include "topologymutation/jsonpatch_apply.hpp"
#include "util/base64.hpp"
#include "util/gofmt.hpp"
#include "util/log.hpp"
#include "util/yaml.hpp"

namespace orlan::cmd {
namespace {

// The largest request read, as the server's body limit.
constexpr std::size_t kMaxRequestBytes = 64u << 20;

constexpr std::string_view kGeneratePatchesKind = "GeneratePatchesRequest";
constexpr std::string_view kDiscoverVariablesKind = "DiscoverVariablesRequest";

// Filled by ParseRenderFlags and then only read; Renderer keeps a reference to it. Either
// `request` or `files` is set, not both, and "-" in either one means standard input.
struct RenderOptions {
  std::string request;
  std::vector<std::string> files;  // -f: manifests to build the request from
  std::string patch;               // --patch: the class's external patch to use
  bool emit_request = false;
  std::string node;  // --node: the role whose bootstrap is shown
  std::string output = "yaml";
  bool diff = false;
  bool explain = false;
  int verbosity = -1;  // -1: no log lines
  Options component;   // the flags that change what patches write (component.settings)
};

// Status 1 is for a request that was understood but could not be answered or written; status 2 is
// for input or flags the user has to change, the same value RunParser returns for a bad command
// line.
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;

// ---- JSON text ----------------------------------------------------------

void AppendNumber(std::string& out, const json::value& v) {
  // Integers have one plain spelling, so the library's text is good enough; only doubles need the
  // care below.
  if (!v.is_double()) {
    out += json::serialize(v);
    return;
  }
  const double d = v.get_double();
  // JSON has no literal for infinity. An exponent far beyond the range of a double keeps the text
  // valid as a JSON number while still reading as an overflow.
  if (!std::isfinite(d)) {
    out += d < 0 ? "-1e99999" : "1e99999";
    return;
  }
  // The shortest text that reads back as the same double. A whole value such as 2.0 comes out as
  // "2", and the ".0" added next keeps it a double for a later reader; "1e+20" already has an
  // exponent and stays as it is.
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out += text;
}

// The value starts where the cursor is, since the caller has already written the indentation or
// the key; `depth` only places the nested lines and the closing bracket. At depth 0, {"a":[1]}
// puts "a" after two spaces, the 1 after four, and the "]" after two again.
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
      // Serializing the key as a JSON string escapes quotes and control characters in it.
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
  // Numbers go their own way because of the spelling of doubles; strings, booleans and null are
  // left to the library below.
  if (v.is_number()) {
    AppendNumber(out, v);
    return;
  }
  out += json::serialize(v);
}

// ---- line diff ----------------------------------------------------------

enum class EditKind { kEqual, kDelete, kInsert };

// Both positions are set for every kind, also on the side the edit does not touch: an insert still
// records where it falls in `before`. Hunk headers depend on this when a hunk begins with an
// insert or a delete.
struct Edit {
  EditKind kind;
  std::size_t a;  // position in `before` when the edit starts
  std::size_t b;  // position in `after`
};

// Lines with their line break (the last one may have none).
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" gives "a\n" and "b"; empty text
  // gives no lines at all.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The line break stays part of the line, so "b" and "b\n" compare as different and a change of
    // the final line break alone still shows up in the diff.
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
  // Positions and diagonals below are ints and diagonals can be negative, so sizes that could
  // overflow them are turned away; EditScript then takes its fallback.
  if (n_size + m_size > static_cast<std::size_t>(INT_MAX / 2)) return std::nullopt;
  const int n = static_cast<int>(n_size);
  const int m = static_cast<int>(m_size);
  // Deleting all of one side and inserting all of the other takes n + m edits, so a search never
  // needs more than that, whatever the caller allows.
  const int max_d = static_cast<int>(std::min<std::size_t>(n_size + m_size, max_edits));
  // trace[d][k + d]: the furthest x reached on diagonal k = x - y after d edits.
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= max_d && found < 0; ++d) {
    // Row d has a slot for each diagonal from -d to d, at index k + d. After d edits only every
    // second diagonal can be reached, so the slots between stay 0 and are not read.
    std::vector<int> cur(static_cast<std::size_t>(2 * d + 1), 0);
    // Points into `trace`, and is therefore used only before this round's push_back, which may
    // move the rows.
    const std::vector<int>* prev = d > 0 ? &trace.back() : nullptr;
    auto at = [&](int k) { return (*prev)[static_cast<std::size_t>(k + d - 1)]; };
    for (int k = -d; k <= d; k += 2) {
      int x = 0;
      // A point on diagonal k is reached from k + 1 by an insert (x stays, y grows) or from k - 1
      // by a delete (x grows). The outermost diagonals have one neighbour; elsewhere the one that
      // got further in x wins, and a tie goes to the delete. With d = 1, k = -1 is an insert and k
      // = 1 a delete.
      if (d > 0) x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      int y = x - k;
      // Equal lines cost no edit, so they are followed as far as they go; the two bounds also keep
      // the indexes inside the ranges.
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
    // Every row is kept, not just the latest, because the way back below has to look up the row
    // before each edit.
    trace.push_back(std::move(cur));
  }
  if (found < 0) return std::nullopt;

  // Walks from the end (n, m) back to the origin, so edits are collected last one first. For a = A
  // B and b = B C, two edits are found, and the walk yields insert C, equal B, delete A, which the
  // final reverse turns into delete A, equal B, insert C.
  std::vector<Edit> reversed;
  int x = n;
  int y = m;
  auto equal = [&] {
    --x;
    --y;
    reversed.push_back({EditKind::kEqual, lo_a + static_cast<std::size_t>(x), lo_b + static_cast<std::size_t>(y)});
  };
  for (int d = found; d > 0; --d) {
    const std::vector<int>& prev = trace[static_cast<std::size_t>(d - 1)];
    auto at = [&](int k) { return prev[static_cast<std::size_t>(k + d - 1)]; };
    const int k = x - y;
    // Must be the same choice, tie rule included, as in the forward search; with a different one
    // the walk would leave the path that was found.
    const int prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    const int prev_x = at(prev_k);
    const int prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) equal();
    // The equal lines after the edit are already consumed, so one step is left: an unchanged x
    // means it was an insert, otherwise a delete.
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

// Lines shared at the start and the end are set aside first, so the search, whose cost grows with
// the edits, sees only the middle that differs. The result covers both texts completely and in
// order, which UnifiedDiff needs for its context lines and counts.
std::vector<Edit> EditScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                             std::size_t max_edits) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may only use lines the prefix has left over. With a = x and b = x x, the prefix
  // takes the single line of `a`, and counting it again as suffix would make it appear twice.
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
    // Too many edits for the search: the whole middle is deleted and then inserted. This is a
    // correct script, only not the shortest. The deletes stay at the start of the middle in
    // `after`, and the inserts sit at its end in `before`.
    for (std::size_t i = prefix; i < hi_a; ++i) edits.push_back({EditKind::kDelete, i, prefix});
    for (std::size_t j = prefix; j < hi_b; ++j) edits.push_back({EditKind::kInsert, hi_a, j});
  }
  for (std::size_t i = 0; i < suffix; ++i) edits.push_back({EditKind::kEqual, hi_a + i, hi_b + i});
  return edits;
}

// `start` counts from zero while the header counts lines from one: start 4 with 3 lines gives
// "5,3", start 0 with 1 line gives "1", and start 0 with no lines gives "0,0".
std::string HunkRange(std::size_t start, std::size_t count) {
  // An empty range names the line before it, as `diff -u` does.
  const std::size_t first = count == 0 ? start : start + 1;
  return count == 1 ? fmt::format("{}", first) : fmt::format("{},{}", first, count);
}

// The line normally brings its own line break. Without one, the marker known from `diff` is added,
// which also keeps the next line from running on; testing for an empty line first keeps back()
// valid.
void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// ---- request and response -------------------------------------------------

Result<std::string> ReadAll(std::istream& in, std::string_view name) {
  std::string body;
  char buffer[64 * 1024];
  // The last read usually comes up short and sets the end-of-file state, but gcount() still tells
  // how many bytes arrived, so they are appended before the loop looks at the stream again.
  while (in) {
    in.read(buffer, sizeof buffer);
    body.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested after each 64 KiB piece, so an endless input is stopped at most one piece past the
    // limit instead of filling the memory. A body of exactly 64 MiB is accepted.
    if (body.size() > kMaxRequestBytes) {
      return Fail(fmt::format("{} is larger than {} bytes", name, kMaxRequestBytes));
    }
  }
  // Reaching the end also sets the stream's fail state, so only bad(), a real read error, counts
  // here.
  if (in.bad()) return Fail(fmt::format("cannot read {}: {}", name, std::strerror(errno)));
  return body;
}

Result<std::string> ReadRequest(const std::string& path, std::istream& in) {
  if (path == "-") return ReadAll(in, "standard input");
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  return ReadAll(file, path);
}

// True for empty text as well. The four characters are the same ones RunRender skips to find the
// start of the request, so text that passes this test has a first character to look at.
bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The manifests of every -f argument: a file, a directory (its .yaml, .yml
// and .json files, by name, not below it) or "-" for standard input.
Result<std::vector<preview::Document>> ReadManifests(const std::vector<std::string>& paths, std::istream& in) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (path != "-" && fs::is_directory(path, ec)) {
      std::vector<std::string> found;
      for (const auto& entry : fs::directory_iterator(path, ec)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file(ec) && (ext == ".yaml" || ext == ".yml" || ext == ".json")) {
          found.push_back(entry.path().string());
        }
      }
      if (ec) return Fail(fmt::format("cannot read the directory {}: {}", path, ec.message()));
      // Directory iteration has no fixed order; sorting makes repeated runs read the same
      // documents in the same sequence. The -f arguments themselves keep the order in which they
      // were given.
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.push_back(path);
    }
  }
  std::vector<preview::Document> out;
  std::size_t total = 0;
  for (const std::string& file : files) {
    auto text = ReadRequest(file, in);
    if (!text) return std::unexpected(text.error());
    // ReadRequest limits each file, this limits their sum: two files of 40 MiB pass one by one and
    // are refused together.
    total += text->size();
    if (total > kMaxRequestBytes) return Fail(fmt::format("the manifests are larger than {} bytes", kMaxRequestBytes));
    auto docs = preview::ReadDocuments(*text, file == "-" ? "standard input" : file);
    if (!docs) return std::unexpected(docs.error());
    for (auto& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

// What a request's settings lack for the extension to patch anything: the
// answer stays the service's, this only says which setting to add.
void HintSettings(const json::value& request, std::string_view where, std::ostream& err) {
  // A missing or non-object settings member leaves this null, and then both hints are printed. An
  // empty value counts as missing too. The request is not altered and the exit status does not
  // depend on the hints.
  const json::object* settings = request.is_object() ? FindObject(request.get_object(), "settings") : nullptr;
  for (std::string_view key : {"flavor", "version"}) {
    if (settings == nullptr || StringOr(*settings, key).empty()) {
      err << fmt::format("hint: {} have no \"{}\" setting: {}\n", where, key,
                         key == "flavor" ? "without it no patch is chosen and every template stays unchanged"
                                         : "without it the extension refuses the request");
    }
  }
}

// Text safe to print on one line: as is when it has only visible ASCII
// characters, else quoted.
std::string Label(std::string_view text) {
  // A space or a quote makes the text quoted, and so does a line break, which in the YAML output
  // would otherwise end the "# uid:" comment early. Empty text is quoted as well, so that it
  // remains visible. Bytes outside ASCII fail one of the two bounds whether char is signed or not.
  const bool plain =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f && c != '"'; });
  return plain ? std::string(text) : gofmt::Quote(text);
}

// "apiVersion Kind namespace/name" of a template, from what it carries.
std::string Describe(const json::value& object) {
  // Callers take the empty result as a sign to leave out the parentheses. A full one looks like
  // "v1 ConfigMap default/web", with "-" for a missing apiVersion or kind.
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
  // Not owned: it points to the object named by the decoded request, which must outlive the
  // results. Null when the item has no object; writers have to skip such an item before calling
  // Header or WriteDiff, which dereference it.
  const json::value* original = nullptr;
  bool answered = false;  // the handler answered it (a template it can decode)
  api::TemplateKind kind = api::TemplateKind::kOther;
  // The original with the answer's patch applied, or a plain copy when the handler did not answer
  // the item.
  json::value patched;
};

// One run of one catalogue entry. An empty `ops` means the entry ran but left the template as it
// was, which WriteExplanation lists apart.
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

  explicit SingleItemRequest(const json::object& request) {
    json::object rest;
    for (const auto& member : request) {
      if (member.key() != "items") rest.emplace(member.key(), member.value());
    }
    // Builds the text by cutting the closing brace and opening the items array:
    // {"kind":"K","items":[...]} becomes {"kind":"K","items":[ and With() adds the item and "]}".
    // When "items" is the only member, the rest is {} and no comma may follow the opening brace.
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

// Runs one request through the handlers and writes the chosen output. It holds references to the
// options and the error stream, so both must outlive it. Its methods return the exit status and,
// except for those that return a Result, report their own errors before returning a nonzero one,
// so callers just pass the status on.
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
  // The service stops at the first item it cannot patch: each item is run
  // alone to list every item's failure; a failure of the whole request (no
  // item fails alone) is reported once.
  int FailedItems(const json::value& request, const std::string& message) const;
  int ShowNode(const json::value& request, const std::vector<ItemResult>& items, std::string& out) const;
  int RunGeneratePatches(const json::value& request, const std::string& body, std::string& out) const;
  // The steps of RunGeneratePatches: each item with its answer's patch applied
  // (or unchanged when the handler does not answer it), then one writer per
  // output: the patched templates, the explanation by catalogue entry, the diff.
  int PairAnswers(const runtime::GeneratePatchesRequest& request, const json::object& resp,
                  std::vector<ItemResult>& items) const;
  std::string Header(const ItemResult& item) const;
  void WriteTemplates(const std::vector<ItemResult>& items, std::string& out) const;
  int WriteExplanation(const SingleItemRequest& single, const json::value& request_item, const ItemResult& item,
                       std::string& out) const;
  void WriteDiff(const ItemResult& item, std::string& out) const;
  Result<std::vector<EntryChange>> Explain(const SingleItemRequest& single, const json::value& object,
                                           const ItemResult& item) const;
  std::string Text(const json::value& v) const;

  const RenderOptions& opts_;
  std::ostream& err_;
  api::Decoder decoder_;
  handlers::ExtensionHandlers handlers_;
};

Result<json::object> Renderer::Answer(const runtime::HookServe& serve, const std::string& body) const {
  // The settings parsed from the component flags travel in the context, so patches see the same
  // registry hosts here as the flags would give them in the service.
  const Context ctx{log::Logger{}.WithName("render"), opts_.component.settings};
  std::string answer;
  // An exception from a handler becomes an ordinary failure with a message, so FailedItems can go
  // on to the next item.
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
  // The handler reports its own failures inside a well-formed answer, so the status has to be
  // tested after parsing; its message becomes the error.
  if (StringOr(r, "status") != runtime::kStatusSuccess) return Fail(std::string(StringOr(r, "message")));
  // `r` is a reference into `resp`, so without the explicit move the whole object would be copied.
  return std::move(r);
}

std::string Renderer::Text(const json::value& v) const {
  // WriteDiff sends both versions of a template through this one function, so differences in
  // formatting cannot show up as changes.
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
  std::string_view kind;
  // A given kind decides alone. Without one, "items" is tested before "settings", because a
  // GeneratePatchesRequest carries both and would otherwise be taken for a
  // DiscoverVariablesRequest.
  if (const json::value* k = o.if_contains("kind")) {
    if (!k->is_string()) return Bad("the request's kind is not a text");
    kind = k->get_string();
    if (kind != kGeneratePatchesKind && kind != kDiscoverVariablesKind) {
      return Bad(fmt::format("unsupported request kind {}: render takes a {} or a {}", gofmt::Quote(kind),
                             kGeneratePatchesKind, kDiscoverVariablesKind));
    }
  } else if (o.contains("items")) {
    kind = kGeneratePatchesKind;
  } else if (o.contains("settings")) {
    kind = kDiscoverVariablesKind;
  } else {
    return Bad("cannot tell the kind of request: it has no kind, items or settings");
  }
  if (kind == kDiscoverVariablesKind) {
    if (opts_.diff || opts_.explain) return Bad("--diff and --explain take a GeneratePatchesRequest");
    // The decoded form is not kept, since the handler gets the text. Decoding here makes a
    // malformed request end with status 2 and not with the status 1 of a failed answer.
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
  // An answer without a list of variables prints as an empty list, so the output is a list in
  // either case.
  out = Text(variables != nullptr && variables->is_array() ? *variables : json::value(json::array()));
  return 0;
}

// The request is needed in three forms: the JSON tree for looking up raw items, the decoded form
// for pairing, and the text for the handler. `items` points into the decoded request, so `decoded`
// has to live until the output is written.
int Renderer::RunGeneratePatches(const json::value& request, const std::string& body, std::string& out) const {
  auto decoded = runtime::DecodeGeneratePatchesRequest(request);
  if (!decoded) return Bad(fmt::format("error unmarshalling request: {}", decoded.error().message()));
  auto resp = Answer(handlers::ServeGeneratePatches(handlers_), body);
  if (!resp) return FailedItems(request, resp.error().message());
  std::vector<ItemResult> items;
  if (int status = PairAnswers(*decoded, *resp, items); status != 0) return status;

  if (!opts_.node.empty()) return ShowNode(request, items, out);
  if (!opts_.diff && !opts_.explain) {
    WriteTemplates(items, out);
    return 0;
  }
  std::optional<SingleItemRequest> single;
  // Made only for --explain, the one output here that runs items alone; the loop below
  // dereferences it under the same condition.
  if (opts_.explain) single.emplace(request.get_object());
  const json::array* request_items = FindArray(request.get_object(), "items");
  // Result i must belong to raw item i: PairAnswers pushes one result per decoded item, in order,
  // even for an item with no object. With both flags set, each item's explanation is followed by
  // its diff.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemResult& item = items[i];
    if (item.original == nullptr) continue;  // nothing to show
    if (opts_.explain) {
      if (int status = WriteExplanation(*single, (*request_items)[i], item, out); status != 0) return status;
    }
    if (opts_.diff) WriteDiff(item, out);
  }
  return 0;
}

int Renderer::PairAnswers(const runtime::GeneratePatchesRequest& request, const json::object& resp,
                          std::vector<ItemResult>& items) const {
  static const json::array kNoItems;
  const json::array* answers = FindArray(resp, "items");
  // An answer with no items list is treated as an empty one, so the first item that expects an
  // answer fails to pair with a clear message.
  if (answers == nullptr) answers = &kNoItems;
  // The handler answers, in order, every item whose object it can decode: the
  // same decoder tells which items those are, so that answers pair with items
  // even when uids repeat.
  std::size_t next = 0;
  for (const auto& item : request.items) {
    ItemResult result{item.uid, item.object, false, api::TemplateKind::kOther, {}};
    if (item.object != nullptr) {
      if (auto d = decoder_.Decode(*item.object)) {
        result.answered = true;
        result.kind = d->kind;
      }
    }
    if (result.answered) {
      // `next` moves only for items the decoder accepts. With items A, B, C where B cannot be
      // decoded, and two answers, A takes answer 0, B none, and C answer 1. Comparing the uid
      // afterwards catches a handler that answered a different set.
      const json::object* a =
          next < answers->size() && (*answers)[next].is_object() ? &(*answers)[next].get_object() : nullptr;
      ++next;
      if (a == nullptr || StringOr(*a, "uid") != item.uid) {
        return Failed(fmt::format("the answer does not pair with item {}", Label(item.uid)));
      }
      auto patch = DecodeBase64(StringOr(*a, "patch"));
      if (!patch) return Failed(fmt::format("the patch for item {}: {}", Label(item.uid), patch.error().message()));
      // The result is kept apart from the original, which the diff and the role lookup still need.
      auto applied = topologymutation::ApplyPatchText(*item.object, *patch);
      if (!applied) {
        return Failed(fmt::format("the patch for item {} does not apply to its template: {}", Label(item.uid),
                                  applied.error().message()));
      }
      result.patched = std::move(*applied);
    } else if (item.object != nullptr) {
      // The copy lets the writers treat this item like the others: it prints unchanged, and its
      // diff comes out empty.
      result.patched = *item.object;
    }
    items.push_back(std::move(result));
  }
  return 0;
}

std::string Renderer::Header(const ItemResult& item) const {
  const std::string what = Describe(*item.original);
  return what.empty() ? fmt::format("# uid: {}", Label(item.uid))
                      : fmt::format("# uid: {} ({})", Label(item.uid), what);
}

void Renderer::WriteTemplates(const std::vector<ItemResult>& items, std::string& out) const {
  // JSON allows neither comments nor several documents in one text, so the templates form a single
  // array without the uid headers. Items left unchanged are listed like the patched ones and not
  // marked.
  if (opts_.output == "json") {
    json::array listed;  // the templates as one list
    for (const ItemResult& item : items) {
      if (item.original != nullptr) listed.push_back(item.patched);
    }
    out = PrettyJson(listed);
    return;
  }
  bool first = true;
  for (const ItemResult& item : items) {
    if (item.original == nullptr) continue;  // nothing to show
    // The separator goes between documents only, so a single template prints without one.
    if (!first) out += "---\n";
    first = false;
    out += Header(item);
    if (!item.answered) out += " not a template of this extension: unchanged";
    out += '\n';
    out += Text(item.patched);
  }
}

int Renderer::WriteExplanation(const SingleItemRequest& single, const json::value& request_item,
                               const ItemResult& item, std::string& out) const {
  out += Header(item);
  out += '\n';
  // Status 0, because a foreign template is no failure and the remaining items still have to be
  // shown.
  if (!item.answered) {
    out += "  not a template of this extension: unchanged\n";
    return 0;
  }
  auto changes = Explain(single, request_item, item);
  if (!changes) return Failed(changes.error().message());
  if (item.kind == api::TemplateKind::kKubeadmControlPlaneTemplateV1Beta2 ||
      item.kind == api::TemplateKind::kKubeadmConfigTemplateV1Beta2) {
    out += "  (entries patch the v1beta1 form of this template; argument maps are shown as lists)\n";
  }
  // Entries that ran without effect are gathered into one line at the end, so the entries with
  // changes stand out, in the order they ran.
  std::vector<std::string> unchanged;
  for (const auto& change : *changes) {
    if (change.ops.empty()) {
      unchanged.push_back(change.entry);
      continue;
    }
    out += fmt::format("  {}\n", change.entry);
    for (const auto& op : change.ops) out += fmt::format("    {}\n", op);
  }
  // No recorded change at all means the observer was not called, which differs from entries that
  // ran and changed nothing.
  if (changes->empty()) out += "  no entry ran\n";
  if (!unchanged.empty()) out += fmt::format("  no change: {}\n", fmt::join(unchanged, ", "));
  return 0;
}

void Renderer::WriteDiff(const ItemResult& item, std::string& out) const {
  const char* extension = opts_.output == "json" ? "json" : "yaml";
  const std::string label = Label(item.uid);
  // UnifiedDiff returns empty text for equal input, so an unchanged template adds nothing, not
  // even file names.
  out += UnifiedDiff(Text(*item.original), Text(item.patched), fmt::format("a/{}.{}", label, extension),
                     fmt::format("b/{}.{}", label, extension));
}

int Renderer::FailedItems(const json::value& request, const std::string& message) const {
  const json::array* items = FindArray(request.get_object(), "items");
  std::vector<std::string> failures;
  std::vector<std::string> messages;
  // Reached after the whole request has failed. With one item, running it alone would merely
  // repeat that failure, so its message is reported directly.
  if (items != nullptr && items->size() > 1) {
    const SingleItemRequest single(request.get_object());
    for (const auto& item : *items) {
      // Uses the request's own settings and variables, so the item meets the same conditions as
      // before; items that succeed alone are passed over.
      auto answer = Answer(handlers::ServeGeneratePatches(handlers_), single.With(item));
      if (answer) continue;
      const std::string what = item.is_object() && item.get_object().contains("object")
                                   ? Describe(item.get_object().at("object"))
                                   : std::string();
      const std::string uid = item.is_object() ? std::string(StringOr(item.get_object(), "uid")) : std::string();
      failures.push_back(
          fmt::format("item {}{}: {}", Label(uid), what.empty() ? "" : " (" + what + ")", answer.error().message()));
      messages.push_back(answer.error().message());
    }
  }
  // Every item failing alone as the whole request did: a fault of the request, said once.
  const bool whole = items != nullptr && failures.size() == items->size() &&
                     std::all_of(messages.begin(), messages.end(), [&](const std::string& m) { return m == message; });
  // No failures here covers a request with one item or none, and one whose items pass alone but
  // not together; the original message is then all there is to say. If three items all fail with
  // that same message, it appears once; if only the second fails, its line alone is printed.
  if (failures.empty() || whole) return Failed(message);
  for (const auto& f : failures) err_ << "Error: " << f << "\n";
  return kExitFailure;
}

int Renderer::ShowNode(const json::value& request, const std::vector<ItemResult>& items, std::string& out) const {
  std::vector<std::string> roles;
  // The first item with the wanted role wins. Roles seen on the way are collected so that a
  // mistyped name can be answered with the ones that exist.
  for (const ItemResult& item : items) {
    if (item.original == nullptr || !item.answered) continue;
    const std::optional<std::string> role = preview::NodeRole(request, item.uid, *item.original);
    if (!role) continue;
    if (*role == opts_.node) {
      out = preview::NodeView(*role, item.patched);
      return 0;
    }
    roles.push_back(*role);
  }
  return Bad(fmt::format("no node {} in the request (nodes: {})", Label(opts_.node),
                         roles.empty() ? std::string("none") : fmt::format("{}", fmt::join(roles, ", "))));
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
  json::value before;
  const patches::EntryObserver observer = [&](std::string_view entry, const json::object& tpl, bool done) {
    // Copied because the observer gets the live template as const, while the conversion to lists
    // changes the tree it works on.
    json::value now(tpl);
    if (as_lists) handlers::walkExtraArgs(now, handlers::ArgsDirection::kMapToArray);
    // An entry is reported twice, before and after it runs. The first call stores the state, the
    // second compares against it, so the difference covers this one entry and not the ones that
    // ran earlier.
    if (!done) {
      before = std::move(now);
      return;
    }
    EntryChange change{std::string(entry), {}};
    for (const auto& op : topologymutation::Diff(before, now)) {
      const auto& o = op.get_object();
      // Only operation and path are kept, such as "add /spec/template"; the values are left for
      // --diff to show.
      change.ops.push_back(fmt::format("{} {}", StringOr(o, "op"), StringOr(o, "path")));
    }
    changes.push_back(std::move(change));
  };
  // Has to exist while the handler runs. It is declared after the observer and the variables the
  // observer refers to, so it is destroyed before them.
  const patches::ScopedEntryObserver watch(observer);
  // The answer is of no interest, since the changes come through the observer; just a failure is
  // passed on.
  auto resp = Answer(handlers::ServeGeneratePatches(handlers_), body);
  if (!resp) return Fail(Wrap(fmt::format("item {} alone", Label(item.uid)), resp.error()));
  return changes;
}

int Print(const std::string& text, std::ostream& out, std::ostream& err) {
  out << text;
  // Output may still sit in a buffer; flushing before the test makes a full disk or a closed pipe
  // end in status 1 rather than pass for success.
  out.flush();
  if (!out) {
    err << "Error: cannot write the output\n";
    return kExitFailure;
  }
  return 0;
}

// Returns a status when the process must end, or nothing when `opts` is ready for use. The checks
// after RunParser cover combinations of flags, which need all values to be known.
std::optional<int> ParseRenderFlags(std::string_view program, const std::vector<std::string>& args, RenderOptions& opts,
                                    std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Runs a GeneratePatchesRequest (or a DiscoverVariablesRequest) through the extension's handlers without "
      "serving, and prints the patched templates",
      fmt::format("{} {}", program, kRenderCommand));
  app.set_help_flag("-h,--help", "help for render");
  // Set before the options are added, because each one takes over the defaults in force when it is
  // created. A repeated flag thus keeps its last value; -f overrides this and collects them all.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  auto* request = app.add_option("--request", opts.request, "request file in JSON or YAML (- for standard input)")
                      ->type_name("FILE");
  auto* files =
      app.add_option("-f,--filename", opts.files,
                     "manifests (Cluster, ClusterClass, templates) to build the request from: files, directories "
                     "or - for standard input, YAML or JSON")
          ->type_name("PATH")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  request->excludes(files);
  files->excludes(request);
  app.add_option("--patch", opts.patch, "with -f: the ClusterClass's external patch to use (by name)")
      ->type_name("NAME");
  app.add_flag("--emit-request", opts.emit_request, "print the GeneratePatchesRequest (JSON) instead of answering it");
  app.add_option("--node", opts.node,
                 "print what the node's bootstrap gets after patching: control-plane or a worker pool's topology name")
      ->type_name("ROLE");
  app.add_option("-o,--output", opts.output, "format of templates and variables: yaml or json")
      ->type_name("FORMAT")
      ->capture_default_str()
      ->check(CLI::IsMember({"yaml", "json"}));
  app.add_flag("--diff", opts.diff, "print a unified diff of each template before and after instead");
  app.add_flag("--explain", opts.explain, "print which catalogue entries changed which paths instead");
  // The check refuses negative values, so the default of -1 can only mean that the flag was not
  // given; RunRender uses that to silence the log.
  app.add_option("-v,--v", opts.verbosity, "write the handlers' log lines to standard error at this verbosity")
      ->type_name("int")
      ->check(CLI::NonNegativeNumber);
  AddComponentFlags(app, opts.component);
  if (auto status = RunParser(app, args, out, err)) return status;
  if (opts.request.empty() && opts.files.empty()) {
    err << "Error: --request or -f is required\n" << app.help();
    return kExitBadInput;
  }
  // --diff and --explain count as one output since they can be combined: both together give 1,
  // while --diff with --node gives 2 and is refused.
  const int outputs = int{opts.diff || opts.explain} + int{opts.emit_request} + int{!opts.node.empty()};
  if (outputs > 1) {
    err << "Error: --emit-request, --node and --diff or --explain exclude each other\n";
    return kExitBadInput;
  }
  if (!opts.patch.empty() && opts.files.empty()) {
    err << "Error: --patch takes -f\n";
    return kExitBadInput;
  }
  return std::nullopt;
}

}  // namespace

// Ends with a line break, so the last line of two such texts compares cleanly in a diff.
std::string PrettyJson(const json::value& value) {
  std::string out;
  AppendPretty(out, value, 0);
  out += '\n';
  return out;
}

// Turns the edit script into hunks: finds the next change, widens it by context and by nearby
// changes, counts the lines of both sides for the header, then prints them. Equal texts give an
// empty result without the file name lines.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view from_name,
                        std::string_view to_name, std::size_t max_edits) {
  if (before == after) return {};
  const std::vector<std::string_view> a = SplitLines(before);
  const std::vector<std::string_view> b = SplitLines(after);
  const std::vector<Edit> edits = EditScript(a, b, max_edits);
  constexpr std::size_t kContext = 3;

  std::string out = fmt::format("--- {}\n+++ {}\n", from_name, to_name);
  // The first edit that no hunk has shown yet.
  std::size_t i = 0;
  while (i < edits.size()) {
    std::size_t change = i;
    while (change < edits.size() && edits[change].kind == EditKind::kEqual) ++change;
    if (change == edits.size()) break;
    // At most three lines of context, and none from before `i`, so a line shown by the previous
    // hunk is not repeated.
    const std::size_t start = change - std::min(change - i, kContext);
    // The hunk goes on while the equal lines between two changes are few
    // enough to be shown as context of both.
    std::size_t last = change;
    // `last` is the latest change in the hunk. Six equal lines between two changes keep them
    // together, as three serve as context for each; at the seventh the distance passes 6 and the
    // hunk ends.
    for (std::size_t j = change + 1; j < edits.size(); ++j) {
      if (edits[j].kind != EditKind::kEqual) {
        last = j;
      } else if (j - last > 2 * kContext) {
        break;
      }
    }
    // One past the end: the last change, then up to three equal lines, fewer when the text stops
    // sooner.
    const std::size_t end = std::min(edits.size(), last + kContext + 1);
    std::size_t count_a = 0;
    std::size_t count_b = 0;
    // Equal lines count on both sides, deletes only before, inserts only after. Changing the
    // second of two lines gives one equal, one delete and one insert, and so "@@ -1,2 +1,2 @@".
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

Result<std::string> DecodeBase64(std::string_view text) { return base64::Decode(text); }

int RunRender(std::string_view program, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  RenderOptions opts;
  if (auto exit_code = ParseRenderFlags(program, args, opts, out, err)) return *exit_code;

  // The handlers' log lines are wanted only when asked for; the answer is the output.
  struct Quiet {
    // The destructor turns discarding off again on every return path, so a caller that goes on in
    // the same process gets its log lines back.
    explicit Quiet(bool on) { log::SetDiscard(on); }
    ~Quiet() { log::SetDiscard(false); }
  } const quiet(opts.verbosity < 0);
  if (opts.verbosity >= 0) log::Configure(log::Settings{opts.verbosity, {}});
  api::Registry::Default();
  // Done before any request is handled; a failure gives status 1, because the definitions are not
  // part of the user's input.
  if (auto s = api::LoadVariableCatalogue(); !s) {
    err << "Error: failed to parse ORLAN variable definitions: " << s.error().message() << "\n";
    return kExitFailure;
  }

  std::string body;
  if (!opts.files.empty()) {
    auto manifests = ReadManifests(opts.files, in);
    if (!manifests) {
      err << "Error: " << manifests.error().message() << "\n";
      return kExitBadInput;
    }
    if (manifests->empty()) {
      err << "Error: empty input\n";
      return kExitBadInput;
    }
    preview::BuildResult built = preview::BuildRequest(*manifests, preview::BuildOptions{opts.patch});
    // Notes go to the error stream, so the output can be piped on without them. All errors are
    // printed before leaving, which lets the user mend the manifests in one go.
    for (const auto& note : built.notes) err << "note: " << note << "\n";
    if (!built.errors.empty()) {
      for (const auto& e : built.errors) err << "Error: " << e << "\n";
      return kExitBadInput;
    }
    HintSettings(built.request,
                 fmt::format("the settings of the ClusterClass's external patch {}", gofmt::Quote(built.patch)), err);
    if (opts.emit_request) return Print(PrettyJson(built.request), out, err);
    // Renderer takes the request as text, the form in which the handlers receive it, so a built
    // request is serialized first.
    body = json::serialize(built.request);
  } else {
    auto read = ReadRequest(opts.request, in);
    if (!read) {
      err << "Error: " << read.error().message() << "\n";
      return kExitBadInput;
    }
    if (Blank(*read)) {
      err << "Error: empty input\n";
      return kExitBadInput;
    }
    body = std::move(*read);
    // YAML (anything that does not start as JSON does) is read into JSON first.
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    // `start` is a valid index because Blank() has already refused text made of just these four
    // characters. Text starting with "[" counts as JSON here and is refused later by Run, which
    // wants an object.
    if (body[start] != '{' && body[start] != '[') {
      auto docs = preview::ReadDocuments(body, opts.request == "-" ? "standard input" : opts.request);
      if (!docs) {
        err << "Error: the request is not JSON or YAML: " << docs.error().message() << "\n";
        return kExitBadInput;
      }
      if (docs->size() != 1) {
        err << "Error: the request must be one document, not " << docs->size() << "\n";
        return kExitBadInput;
      }
      body = json::serialize((*docs)[0].value);
    }
    // Serves only the hints and --emit-request. Text that does not parse is passed over without a
    // word, since Run parses it again and reports the error.
    if (auto parsed = ParseJson(body); parsed && parsed->is_object() &&
                                       StringOr(parsed->get_object(), "kind") != kDiscoverVariablesKind &&
                                       parsed->get_object().contains("items")) {
      HintSettings(*parsed, "the request's settings", err);
      if (opts.emit_request) return Print(PrettyJson(*parsed), out, err);
    }
  }
  std::string text;
  const Renderer renderer(opts, err);
  // A failed run returns before anything is printed, so partly written text does not reach the
  // output.
  if (const int status = renderer.Run(body, text); status != 0) return status;
  return Print(text, out, err);
}

}  // namespace orlan::cmd
