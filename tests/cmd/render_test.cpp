/*
 * Checks the render command, which takes a request and writes the patched templates as YAML, JSON
 * or unified diffs, along with the text helpers behind it. A small patch routine and a
 * shortest-edit count act as independent judges: they test the diff writer on random texts, and
 * the patch routine then replays the diffs that the command prints. The command tests go through
 * one function that replaces the standard streams with strings and returns the exit status.
 * Expected templates come from golden files, paired by position with the items of a shared request
 * file.
 */
#include "cmd/render.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "orlan_source_dir.h"

#include "support/golden.hpp"
#include "util/yaml.hpp"

namespace orlan::cmd {
namespace {

const std::string kSource = ORLAN_SOURCE_DIR;
// Built from kSource, so it must stay below it: objects at file level are initialised in the order
// in which they are defined.
const std::string kRequest = kSource + "/bench/generate_patches_request.json";
// The uids in the order of the items in the request file. Each also names a golden file, and the
// diff test looks entries up by item position, so an item added to the request needs its entry at
// the same place here.
const std::vector<std::string> kUids = {"kcp", "md-linux", "md-windows", "cluster", "cp-machine", "md-machine"};

// Binary mode keeps the line breaks exactly as stored. A file that cannot be opened gives an empty
// string and no error, so a wrong path shows up later, as a failed parse or comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each line keeps its line break, so a last line without one differs from the same line with one:
// "a\nb" gives "a\n" and "b". Joining the pieces gives back the text, and an empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Applies a unified diff as `patch` does, checking every context and removed
// line against `before`.
std::optional<std::string> ApplyUnifiedDiff(const std::string& before, const std::string& diff) {
  const std::vector<std::string> a = Lines(before);
  std::vector<std::string> d = Lines(diff);
  std::string out;
  std::size_t pos = 0;  // next line of `a` not yet copied
  std::size_t i = 2;    // after the --- and +++ lines
  // Each turn handles one hunk: it copies the untouched lines before it, then replays the marked
  // lines.
  while (i < d.size()) {
    int start_a = 0;
    int len_a = 1;
    // A length of 1 may be left out of the header, so for "@@ -1 +1,2 @@" sscanf reads one number
    // and len_a keeps its preset 1. Fewer than one number means that no hunk starts here.
    if (std::sscanf(d[i].c_str(), "@@ -%d,%d", &start_a, &len_a) < 1) return std::nullopt;
    // Line numbers in a header count from 1, so -2,7 starts at index 1. With a length of 0 the
    // number names the line before the insertion and already is the right index: -0,0 gives 0,
    // where taking one off would wrap round to a huge value.
    const std::size_t first = len_a == 0 ? static_cast<std::size_t>(start_a) : static_cast<std::size_t>(start_a - 1);
    // Hunks must come in order, must not overlap and must start inside the text. Being equal to
    // a.size() is allowed, as lines may be added at the very end.
    if (first < pos || first > a.size()) return std::nullopt;
    for (; pos < first; ++pos) out += a[pos];
    // Stops at the next header and leaves i on it for the outer loop. Content lines begin with a
    // space, + or -, so text that itself starts with @@ is not mistaken for a header.
    for (++i; i < d.size() && d[i].rfind("@@", 0) != 0; ++i) {
      const char mark = d[i][0];
      std::string line = d[i].substr(1);
      // The marker speaks of the line just before it. That line's break belongs to the diff and
      // not to the text, so it is dropped before comparing, and the marker itself is skipped.
      if (i + 1 < d.size() && d[i + 1] == "\\ No newline at end of file\n") {
        line.pop_back();
        ++i;
      }
      if (mark == ' ' || mark == '-') {
        if (pos >= a.size() || a[pos] != line) return std::nullopt;
        ++pos;
      }
      if (mark == ' ' || mark == '+') out += line;
    }
  }
  // What follows the last hunk is unchanged and is copied as it stands.
  for (; pos < a.size(); ++pos) out += a[pos];
  return out;
}

// The fewest inserted plus deleted lines (by the longest common subsequence).
std::size_t MinimalEdits(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
  // extra row and column stand for the empty tails and stay 0.
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  // Runs backwards because each cell needs those with higher indices. The test comes before the
  // decrement, so the unsigned index stops after 0 and does not wrap.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  // Each line outside the common part costs one edit. For a, b, c against a, c the common length
  // is 2, so the result is 3 + 2 - 4 = 1, the removal of b.
  return a.size() + b.size() - 2 * lcs[0][0];
}

// Counting starts after the two header lines, since --- and +++ begin with the same marks. An
// empty diff gives 0, and the marker for a missing line break starts with a backslash and is not
// counted.
std::size_t ChangedLines(const std::string& diff) {
  std::size_t n = 0;
  const auto lines = Lines(diff);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i][0] == '+' || lines[i][0] == '-') ++n;
  }
  return n;
}

// Expected texts are what `diff -u` writes for the same files.
TEST(UnifiedDiff, WritesHunksAsDiffDoes) {
  struct Case {
    const char* name;
    std::string before, after, want;
  };
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const Case cases[] = {
      {"equal texts give nothing", ten, ten, ""},
      {"one changed line with three lines of context", ten, "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n",
       "--- a\n+++ b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"insertion at the start", "x\n", "new\nx\n", "--- a\n+++ b\n@@ -1 +1,2 @@\n+new\n x\n"},
      {"everything removed", "a\nb\n", "", "--- a\n+++ b\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"from nothing", "", "a\n", "--- a\n+++ b\n@@ -0,0 +1 @@\n+a\n"},
      {"a last line without a line break", "a\nb", "a\nc",
       "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"changes six lines apart share a hunk", ten, "one\n2\n3\n4\n5\n6\n7\neight\n9\n10\n",
       "--- a\n+++ b\n@@ -1,10 +1,10 @@\n-1\n+one\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+eight\n 9\n 10\n"},
      {"changes seven lines apart do not", ten, "one\n2\n3\n4\n5\n6\n7\n8\nnine\n10\n",
       "--- a\n+++ b\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -6,5 +6,5 @@\n 6\n 7\n 8\n-9\n+nine\n 10\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnifiedDiff(c.before, c.after, "a", "b"), c.want) << c.name;
  }
}

// Random texts over a small alphabet: the diff applies, and it is a shortest
// one while within the bound; beyond the bound it still applies.
TEST(UnifiedDiff, AppliesAndIsShortestOnRandomTexts) {
  // The seed is fixed, so a failing round comes back on the next run. The numbers are taken
  // straight from the generator, whose sequence the C++ standard defines, whereas the results of
  // library distributions may differ between implementations.
  std::mt19937 rng(14);
  for (int round = 0; round < 400; ++round) {
    auto text = [&rng] {
      std::string t;
      // Up to 29 lines, each one of four letters. So few distinct lines repeat often, which gives
      // the diff many ways to align them.
      const int n = static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) t += std::string(1, static_cast<char>('a' + rng() % 4)) + "\n";
      // Roughly one text in five loses its final line break, which brings the marker for a missing
      // one into play.
      if (!t.empty() && rng() % 5 == 0) t.pop_back();
      return t;
    };
    const std::string before = text();
    const std::string after = text();
    const std::string diff = UnifiedDiff(before, after, "a", "b");
    if (before == after) {
      EXPECT_EQ(diff, "");
      continue;
    }
    auto applied = ApplyUnifiedDiff(before, diff);
    ASSERT_TRUE(applied.has_value()) << before << "\n=>\n" << after << "\n" << diff;
    EXPECT_EQ(*applied, after) << diff;
    // Both sides count a last line that differs only in its line break as one removal and one
    // insertion, because Lines keeps the break as part of the line.
    EXPECT_EQ(ChangedLines(diff), MinimalEdits(Lines(before), Lines(after))) << diff;

    const std::string bounded = UnifiedDiff(before, after, "a", "b", 3);
    auto applied_bounded = ApplyUnifiedDiff(before, bounded);
    ASSERT_TRUE(applied_bounded.has_value()) << bounded;
    EXPECT_EQ(*applied_bounded, after) << bounded;
  }
}

TEST(PrettyJson, IndentsAsTheReviewedDocumentsAre) {
  auto v = ParseJson(R"({"a":{},"b":[],"c":[1,-2,1.0,1.5,1e300,true,null],"d":{"e":"x\"y\n\u00e9"}})");
  ASSERT_TRUE(v.has_value());
  // Empty containers stay on one line, 1.0 keeps its fraction and is not shortened to 1, and the
  // escaped e with an acute accent comes out as its two UTF-8 bytes. The text ends with a line
  // break.
  EXPECT_EQ(PrettyJson(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.0,\n"
            "    1.5,\n"
            "    1e+300,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": \"x\\\"y\\n\xc3\xa9\"\n"
            "  }\n"
            "}\n");
  // The layout may change spacing and spelling but no values, so the text must parse back to an
  // equal document.
  auto back = ParseJson(PrettyJson(*v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *v);
}

TEST(DecodeBase64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    // No value marks input that must be refused. An empty string is a proper result, as the first
    // row shows.
    std::optional<std::string> want;
  };
  // In the row "+/8=" the characters stand for 62, 63 and 60, in bits 111110 111111 111100. The
  // first sixteen bits are the bytes fb and ff, and the two left over are zero. A length that is
  // not a multiple of four is an error, so padding cannot be left out.
  const Case cases[] = {
      {"", ""},
      {"W10=", "[]"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWJj", "abc"},
      {"+/8=", "\xfb\xff"},
      {"YWJ", std::nullopt},       // length
      {"YW!j", std::nullopt},      // alphabet
      {"YQ==YWJj", std::nullopt},  // padding before the end
      {"-_8=", std::nullopt},      // URL alphabet
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

// status is the exit status of the command: 0 for success, 2 for arguments or input that cannot be
// used, and 1 when the request was understood but answered with a failure.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// input takes the place of standard input and matters to the calls that pass - as the file name.
Outcome Render(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunRender("orlan-extension", args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(Render, JsonOutputIsTheReviewedPatchedTemplates) {
  json::array templates;
  // The golden files hold one template each. They are gathered in the order of kUids, so the
  // comparison also fixes the order of the output.
  for (const auto& uid : kUids) templates.push_back(*ParseJson(testing::ReadGolden("realistic/" + uid + ".json")));
  const std::string want = PrettyJson(templates);  // one list, not a stream of documents
  const Outcome r = Render({"--request", kRequest, "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST(Render, YamlOutputFromStandardInput) {
  std::string want;
  for (const auto& uid : kUids) {
    auto fixture = ParseJson(testing::ReadGolden("realistic/" + uid + ".json"));
    ASSERT_TRUE(fixture.has_value());
    auto text = yaml::Emit(*fixture);
    ASSERT_TRUE(text.has_value());
    // The separator goes between documents, so the text neither starts nor ends with it.
    if (!want.empty()) want += "---\n";
    const auto& o = fixture->get_object();
    // Each document is headed by a comment with the uid, apiVersion, kind and name. All but the
    // uid are read from the golden template, which therefore needs a metadata object.
    want += "# uid: " + uid + " (" + std::string(StringOr(o, "apiVersion")) + " " + std::string(StringOr(o, "kind")) +
            " orlan-clusters/" + std::string(StringOr(*FindObject(o, "metadata"), "name")) + ")\n" + *text;
  }
  // No output format is given, so this also shows that YAML is the default.
  const Outcome r = Render({"--request", "-"}, ReadFile(kRequest));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

TEST(Render, DiffTurnsEachTemplateIntoItsPatchedForm) {
  auto request = ParseJson(ReadFile(kRequest));
  ASSERT_TRUE(request.has_value());
  const Outcome r = Render({"--request", kRequest, "--output=json", "--diff"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One diff per item, in order, each applying to the template as sent.
  std::size_t at = 0;
  const auto& items = request->get_object().at("items").get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string header = "--- a/" + kUids[i] + ".json\n+++ b/" + kUids[i] + ".json\n";
    // The header must stand exactly at this position, so a missing diff, a different order or
    // stray text between two diffs fails here.
    ASSERT_EQ(r.out.compare(at, header.size(), header), 0) << kUids[i];
    // The pattern starts with a line break, so the search skips the header of the current diff,
    // which begins right at this position. Adding 1 then moves from that line break to the dashes
    // of the next header.
    std::size_t next = r.out.find("\n--- a/", at);
    next = next == std::string::npos ? r.out.size() : next + 1;
    const std::string diff = r.out.substr(at, next - at);
    // The patch routine compares context lines exactly, so the command has to lay out the original
    // template just as PrettyJson does.
    auto applied = ApplyUnifiedDiff(PrettyJson(items[i].get_object().at("object")), diff);
    ASSERT_TRUE(applied.has_value()) << kUids[i];
    // This compares raw text and not parsed values, so the golden files themselves must be in the
    // PrettyJson layout.
    EXPECT_EQ(*applied, testing::ReadGolden("realistic/" + kUids[i] + ".json")) << kUids[i];
    at = next;
  }
  // Nothing may follow the last diff.
  EXPECT_EQ(at, r.out.size());
}

TEST(Render, ExplainNamesTheEntriesAndThePathsTheyChanged) {
  const Outcome r = Render({"--request", kRequest, "--explain"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Entries of the control-plane table under the control-plane template, each
  // with the paths its own run changed.
  const auto kcp = r.out.find("# uid: kcp ");
  const auto md = r.out.find("# uid: md-linux ");
  ASSERT_NE(kcp, std::string::npos);
  ASSERT_NE(md, std::string::npos);
  // Cuts out the text from the first header up to the second. This relies on md-linux coming
  // directly after kcp, which the last check of this test confirms.
  const std::string section = r.out.substr(kcp, md - kcp);
  EXPECT_NE(section.find("  EtcdExtraArgs\n"
                         "    add /spec/template/spec/kubeadmConfigSpec/clusterConfiguration/etcd/local/extraArgs\n"),
            std::string::npos)
      << section;
  EXPECT_NE(section.find("  ApiServerExtraArgs\n    add /spec/template/spec/kubeadmConfigSpec/clusterConfiguration/"
                         "apiServer/extraArgs/audit-log-maxage\n"),
            std::string::npos)
      << section;
  EXPECT_EQ(r.out.find("# uid:", kcp + 1), md);
}

TEST(Render, DiscoverVariablesPrintsTheDefinitions) {
  // The input has no kind, only settings, and is still answered with variable definitions. The
  // second call states the kind outright.
  const Outcome full = Render({"--request", "-", "-o", "json"}, R"({"settings":{"flavor":"orlan"}})");
  ASSERT_EQ(full.status, 0) << full.err;
  auto list = ParseJson(full.out);
  ASSERT_TRUE(list.has_value() && list->is_array());
  EXPECT_FALSE(list->get_array().empty());
  // Another flavor is not an error: the command succeeds and prints an empty list.
  const Outcome none =
      Render({"--request", "-", "-o", "json"}, R"({"kind":"DiscoverVariablesRequest","settings":{"flavor":"other"}})");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
}

TEST(Render, BadInputExitsTwoAndAFailureOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // An unfinished JSON object: the row that uses it adds the items member and the closing brace.
  const std::string gp = R"({"kind":"GeneratePatchesRequest","settings":{"flavor":"orlan","version":"v1.2.0"},)";
  // Status 2 covers what fails before the request is handled, such as bad flags, an unreadable
  // file or a kind that is not supported. The text "items:" alone is valid YAML, gets further and
  // ends with 1 on a semver error, while "items: [" cannot be read and ends with 2.
  const Case cases[] = {
      {"no request flag", {}, "", 2, "--request or -f is required"},
      {"both request and manifests", {"--request", "-", "-f", "-"}, "", 2, "excludes"},
      {"empty", {"--request", "-"}, "\n\n", 2, "Error: empty input"},
      {"neither JSON nor YAML", {"--request", "-"}, "items: [", 2, "the request is not JSON or YAML"},
      {"YAML without items", {"--request", "-"}, "items:", 1, "Error: semver"},
      {"unknown flag", {"--request", "-", "--color"}, "{}", 2, "--color"},
      {"unknown format", {"--request", "-", "--output", "xml"}, "{}", 2, "xml not in {yaml,json}"},
      {"missing file", {"--request", "/nonexistent/request.json"}, "", 2, "cannot open /nonexistent/request.json"},
      {"not JSON", {"--request", "-"}, "{items:", 2, "the request is not JSON"},
      {"not an object", {"--request", "-"}, "[]", 2, "the request is not a JSON object"},
      {"another hook",
       {"--request", "-"},
       R"({"kind":"ValidateTopologyRequest"})",
       2,
       "unsupported request kind \"ValidateTopologyRequest\""},
      {"no way to tell", {"--request", "-"}, R"({"apiVersion":"v1"})", 2, "cannot tell the kind of request"},
      {"wrong member type", {"--request", "-"}, gp + R"("items":{}})", 2, "error unmarshalling request"},
      {"diff of variables", {"--request", "-", "--diff"}, R"({"settings":{}})", 2, "take a GeneratePatchesRequest"},
      {"answered with Failure",
       {"--request", "-"},
       R"({"kind":"GeneratePatchesRequest","settings":{"flavor":"orlan","version":"1.x"},"items":[]})",
       1,
       "Error: semver: Parse(1.x)"},
  };
  for (const auto& c : cases) {
    const Outcome r = Render(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // err is just a part of the expected message, so the text around it is free to change.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    // A failed run writes nothing to standard output, so a caller that saves it to a file does not
    // end up with part of a result.
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(Render, RegistryHostFlagsReachThePatches) {
  // From Kubernetes 1.36.0 on, the pause image re-tag names both registry hosts.
  std::string request = ReadFile(kRequest);
  const std::string old_version = "v1.31.4+orl.1";
  // Each turn searches from the start again. The loop ends because the replacement does not
  // contain the text searched for.
  for (std::size_t at; (at = request.find(old_version)) != std::string::npos;) {
    request.replace(at, old_version.size(), "v1.36.0");
  }
  struct Case {
    std::vector<std::string> flags;
    std::string want;  // in the JSON text of the patched templates
  };
  // The searched text is JSON, where a backslash is written twice, so \\. here is \. in the sed
  // script, an escaped dot that matches only a dot. The legacy host is on the replacement side,
  // where a dot has no special meaning, and stays as typed.
  const Case cases[] = {
      {{}, R"(sed 's|registry\\.orlan\\.io/|registry-legacy.orlan.io/|')"},
      {{"--default-image-registry-host=mirror.example:5000", "--legacy_image_registry_host", "old.example"},
       R"(sed 's|mirror\\.example:5000/|old.example/|')"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--request", "-", "--output", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome r = Render(args, request);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.want;
  }
  // The render command refuses a bad host as the main command line does, with status 2 and no
  // output.
  const Outcome bad = Render({"--request", "-", "--legacy-image-registry-host=old example"}, request);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("invalid --legacy-image-registry-host \"old example\""), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST(Render, ItemsThatAreNotTemplatesAreShownUnchanged) {
  // The first item has the uid of the second: answers pair with the items the
  // handler decodes, not by uid.
  const std::string request = R"({"kind":"GeneratePatchesRequest","settings":{"flavor":"orlan","version":"v1.2.0"},
    "items":[{"uid":"x","holderReference":{"apiVersion":"v1","kind":"ConfigMap","name":"n"},
              "object":{"apiVersion":"v1","kind":"ConfigMap","data":{"a":"b"}}},
             {"uid":"x","holderReference":{"apiVersion":"cluster.x-k8s.io/v1beta2","kind":"Cluster","name":"c"},
              "object":{"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta2","kind":"NorvaneClusterTemplate",
                        "spec":{"template":{"spec":{}}}}},
             {"uid":"none"}]})";
  const Outcome r = Render({"--request", "-"}, request);
  ASSERT_EQ(r.status, 0) << r.err;
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the output begins with this text. The ConfigMap comes out as it was sent, and the
  // template after it gets the usual header although both carry the uid x.
  EXPECT_EQ(r.out.rfind("# uid: x (v1 ConfigMap) not a template of this extension: unchanged\n"
                        "apiVersion: v1\nkind: ConfigMap\ndata:\n  a: b\n---\n# uid: x "
                        "(infrastructure.cluster.x-k8s.io/v1beta2 NorvaneClusterTemplate)\n",
                        0),
            0u)
      << r.out;
  // The last item has a uid but no object, and it leaves no trace in the output, not even a
  // header.
  EXPECT_EQ(r.out.find("none"), std::string::npos);
}

}  // namespace
}  // namespace orlan::cmd
