/*
 * Tests the shared helpers: error-passing macros, Go-style and shell quoting, registry host
 * checks, YAML output, durations, versions and batched logging. Many cases compare exact output,
 * so a change of wording or spacing in a helper shows up here. The log tests point the logger's
 * sink at a local string and must set it back to nullptr before that string is destroyed. The pipe
 * test works on real descriptors and reads F_GETPIPE_SZ, so it needs Linux.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/gofmt.hpp"
#include "util/log.hpp"
#include "util/semver.hpp"
#include "util/shell.hpp"
#include "util/yaml.hpp"

namespace orlan {
namespace {

// The smallest source of both outcomes for the macro tests. A negative odd number fails too, since
// its remainder is -1 and not zero.
Result<int> Half(int n) {
  if (n % 2) return Fail("odd");
  return n / 2;
}

// Halves twice and stops at the first odd value. With wrap, each macro call carries a text that is
// put before the error, which tells the two steps apart: 6 gives 3 and fails in the second half, 5
// fails at once in the first.
Result<int> Quarter(int n, bool wrap) {
  if (wrap) {
    ORLAN_ASSIGN_OR_RETURN(int h, Half(n), "first half");
    ORLAN_ASSIGN_OR_RETURN(int q, Half(h), "second half");
    return q;
  }
  ORLAN_ASSIGN_OR_RETURN(int h, Half(n));
  ORLAN_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

// Covers the macro that keeps no value: a Result<int> is tested for its error alone and the
// function returns a plain Status.
Status CheckEven(int n, bool wrap) {
  if (wrap) {
    ORLAN_RETURN_IF_ERROR(Half(n), fmt::format("checking {}", n));
  } else {
    ORLAN_RETURN_IF_ERROR(Half(n));
  }
  return Ok();
}

TEST(StatusMacrosTest, UnwrapOrReturnTheErrorAsIsOrWrapped) {
  EXPECT_EQ(Quarter(8, false).value(), 2);
  EXPECT_EQ(Quarter(8, true).value(), 2);
  EXPECT_EQ(Quarter(6, false).error().message(), "odd");
  EXPECT_EQ(Quarter(6, true).error().message(), "second half: odd");
  EXPECT_EQ(Quarter(5, true).error().message(), "first half: odd");
  EXPECT_TRUE(CheckEven(4, true));
  EXPECT_EQ(CheckEven(3, false).error().message(), "odd");
  EXPECT_EQ(CheckEven(3, true).error().message(), "checking 3: odd");
}

// Quoting looks at sixteen bytes at a time: every character that is escaped,
// or just not, at every place around and across those steps.
TEST(GoQuoteTest, EscapesAtEveryOffset) {
  // The quoted field holds the escaped form without the surrounding quotes, which the checks add
  // themselves.
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\t", "\\t"},
      {"\a", "\\a"},
      {"\x01", "\\x01"},
      {"\x1f", "\\x1f"},
      {"\x7f", "\\x7f"},
      {"\xff", "\\xff"},
      {"\xc3", "\\xc3"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {" ", " "},
      {"~", "~"},
      {"!", "!"},
      {std::string(1, '\0'), "\\x00"},
  };
  for (const Case& c : cases) {
    // The filler adds up to 35 characters whatever the split, so the case slides from offset 0 to
    // 35 and passes the step edges at 16 and 32.
    for (size_t before = 0; before < 36; ++before) {
      const std::string a(before, 'a');
      const std::string b(35 - before, 'b');
      EXPECT_EQ(gofmt::Quote(a + c.text + b), "\"" + a + c.quoted + b + "\"") << before << " " << c.quoted;
    }
  }
  // Long texts are written in blocks of 4096 bytes; a UTF-8 sequence across a
  // block's edge stays whole, and a text of nothing but escapes fits.
  for (size_t at : {4093, 4094, 4095, 4096, 4097}) {
    std::string text(6000, 'x');
    text.replace(at, 4, "\xf0\x9f\x99\x82");
    // The newline grows to two bytes when escaped, so output offsets no longer match input offsets
    // by the time the sequence is reached.
    text[at - 1] = '\n';
    std::string want = text;
    want.replace(at - 1, 1, "\\n");
    EXPECT_EQ(gofmt::Quote(text), "\"" + want + "\"") << at;
  }
  // Short texts: every place of every length up to 24.
  for (size_t n = 1; n <= 24; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (const Case& c : cases) {
        // The case stands in for one of the n characters, so a text of several bytes makes the
        // input longer than n: the three-byte one gives n + 2 bytes.
        const std::string text = std::string(at, 'm') + c.text + std::string(n - at - 1, 'm');
        EXPECT_EQ(gofmt::Quote(text), "\"" + std::string(at, 'm') + c.quoted + std::string(n - at - 1, 'm') + "\"")
            << n << " " << at << " " << c.quoted;
      }
    }
  }
  // Each byte here grows to four, so 10000 bytes of input become 40000 between the quotes.
  std::string escapes;
  for (int i = 0; i < 5000; ++i) escapes += "\x01\xff";
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "\\x01\\xff";
  EXPECT_EQ(gofmt::Quote(escapes), "\"" + want + "\"");
  EXPECT_EQ(gofmt::Quote(""), "\"\"");
  EXPECT_EQ(gofmt::Quote(std::string(40, 'x')), "\"" + std::string(40, 'x') + "\"");
}

TEST(ShellQuoteTest, OrdinaryValuesKeepTheirText) {
  EXPECT_EQ(shell::ShellQuote("http://proxy.example:3128"), "http://proxy.example:3128");
  EXPECT_EQ(shell::ShellQuote("10.0.0.0/8,.svc,user@host%1+x=y"), "10.0.0.0/8,.svc,user@host%1+x=y");
}

TEST(ShellQuoteTest, AnythingElseBecomesOneQuotedWord) {
  // An empty value must still be a word; left bare, the argument would vanish from the command
  // line.
  EXPECT_EQ(shell::ShellQuote(""), "''");
  EXPECT_EQ(shell::ShellQuote("a b"), "'a b'");
  EXPECT_EQ(shell::ShellQuote("x; rm -rf /"), "'x; rm -rf /'");
  EXPECT_EQ(shell::ShellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell::ShellQuote("$(id)`id`"), "'$(id)`id`'");
}

TEST(ValidateRegistryHostTest, AcceptsPlainHostsOnly) {
  for (const char* ok : {"registry.example.com", "reg.example:8443/library", "10.1.2.3:5000", "[fd00::1]:5000/a/b",
                         "harbor.local/project/", "my_registry-1.internal/x.y/z_1"}) {
    EXPECT_TRUE(shell::ValidateRegistryHost(ok, "imageRepository.host").has_value()) << ok;
  }
  // The refused hosts cover shell characters, dot and empty path segments, and bad ports: 123456
  // is all digits but above 65535, the highest TCP port. In the last one, z is not a hexadecimal
  // digit.
  for (const char* bad : {"", "reg example", "reg;id", "reg/../etc", "reg/./x", "reg:port", "reg:", "\"reg\"",
                          "reg/$(id)", "reg//x", "reg:123456", "[zz::1]"}) {
    auto s = shell::ValidateRegistryHost(bad, "imageRepository.host");
    // Must stop the test on an accepted host, because the next line reads the error.
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_NE(s.error().message().find("imageRepository.host"), std::string::npos);
  }
}

TEST(YamlTest, BlockDocumentWithQuotingRules) {
  auto doc = *ParseJson(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"kube-vip","namespace":"kube-system"},
    "spec":{"containers":[{"args":["manager"],"env":[{"name":"port","value":"6443"},{"name":"vip_arp","value":"true"},
    {"name":"address","value":"10.0.0.1"},{"name":"empty","value":""}],"resources":{},"volumeMounts":[]}],
    "hostNetwork":true,"status":null,"replicas":3}})");
  auto out = yaml::Emit(doc);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "apiVersion: v1\n"
            "kind: Pod\n"
            "metadata:\n"
            "  name: kube-vip\n"
            "  namespace: kube-system\n"
            "spec:\n"
            "  containers:\n"
            "  - args:\n"
            "    - manager\n"
            "    env:\n"
            "    - name: port\n"
            "      value: \"6443\"\n"
            "    - name: vip_arp\n"
            "      value: \"true\"\n"
            "    - name: address\n"
            "      value: 10.0.0.1\n"
            "    - name: empty\n"
            "      value: \"\"\n"
            "    resources: {}\n"
            "    volumeMounts: []\n"
            "  hostNetwork: true\n"
            "  status: null\n"
            "  replicas: 3\n");
}

TEST(YamlTest, FourSpaceIndentAndMultiLineText) {
  auto out = yaml::Emit(*ParseJson(R"({"a":{"b":["x","y"],"c":"line1\nline2\n"}})"), {.indent = 4});
  ASSERT_TRUE(out.has_value());
  // The indentation applies to nested keys and block text, but list dashes line up with their key.
  // The y is quoted because YAML 1.1 can read it as a boolean.
  EXPECT_EQ(*out, "a:\n    b:\n    - x\n    - \"y\"\n    c: |\n        line1\n        line2\n");
}

TEST(YamlTest, TextsThatReadBackAsOtherTypes) {
  // 1:20 counts as a number because YAML 1.1 has base 60 integers, where it means 80.
  for (const char* s :
       {"", "null", "~", "true", "No", "on", "12", "-1.5", "0x1F", "1e3", ".inf", "2024-01-02", "1:20"}) {
    EXPECT_TRUE(yaml::ResolvesToNonString(s)) << s;
  }
  for (const char* s : {"hello", "v1.30.0", "10.0.0.1", "eth0", "1.2.3", "kube-system", "0.0.0.0/0"}) {
    EXPECT_FALSE(yaml::ResolvesToNonString(s)) << s;
  }
}

TEST(DurationTest, ParsesAndFormatsLikeKubernetesSettings) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  // The canonical form fills in the smaller units, so 1h30m gains 0s, and picks a smaller unit
  // below one second. A bare 0 is the one number here that needs no unit.
  for (const Case& c : {Case{"8m0s", "8m0s"}, Case{"1h30m", "1h30m0s"}, Case{"1.5s", "1.5s"}, Case{"500ms", "500ms"},
                        Case{"8m20.9s", "8m20.9s"}, Case{"-2h", "-2h0m0s"}, Case{"0", "0s"}, Case{"1us", "1µs"},
                        Case{"1.5µs", "1.5µs"}, Case{"100ns", "100ns"}, Case{"+3m", "3m0s"}}) {
    auto d = duration::Parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(duration::Format(*d), c.canonical) << c.in;
  }
  // 8 minutes and 20.9 seconds are 500.9 seconds; the integer division drops the fraction.
  EXPECT_EQ(*duration::Parse("8m20.9s") / duration::kSecond, 500);
  // The last entry is about 3.6e22 nanoseconds, beyond the 9.2e18 or so that a signed 64-bit count
  // can hold.
  for (const char* bad : {"", "8", "abc", "1x", "1.s.", "-", "9999999999h"}) {
    EXPECT_FALSE(duration::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(duration::Parse("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(duration::Parse("8").error().message(), "time: missing unit in duration \"8\"");
}

TEST(SemverTest, PrecedenceAndForms) {
  // The result is dereferenced unchecked, so use this only with texts that Parse accepts.
  auto v = [](const char* s) { return *semver::Parse(s); };
  EXPECT_LT(semver::Compare(v("1.2.0-rc.1"), v("1.2.0")), 0);
  EXPECT_LT(semver::Compare(v("1.2.0-alpha"), v("1.2.0-alpha.1")), 0);
  EXPECT_LT(semver::Compare(v("1.2.0-alpha.1"), v("1.2.0-alpha.beta")), 0);
  EXPECT_LT(semver::Compare(v("1.2.0-beta.2"), v("1.2.0-beta.11")), 0);
  EXPECT_EQ(semver::Compare(v("1.2.0+build.7"), v("1.2.0")), 0);
  EXPECT_LT(semver::Compare(v("1.1.9"), v("1.2.0")), 0);
  // Outer spaces and the v are dropped and the missing patch number becomes 0.
  EXPECT_EQ(semver::ParseTolerant(" v1.24 ")->String(), "1.24.0");
  EXPECT_EQ(semver::ParseTolerant("v01.024.3")->String(), "1.24.3");
  EXPECT_LT(semver::CompareKube("v1.32.9", "v1.33.0"), 0);
  EXPECT_EQ(semver::CompareKube("v1.33", "v1.33.0"), 0);
  // Without its leading v the first text is invalid here, so it ranks below v1.0.0 despite the
  // larger number.
  EXPECT_LT(semver::CompareKube("1.40.0", "v1.0.0"), 0);  // invalid ranks lowest
  EXPECT_LT(semver::CompareKube("v1.33.0-rc.1", "v1.33.0"), 0);
  EXPECT_EQ(semver::CompareKube("v1.33.0+vmware.1", "v1.33.0"), 0);
}

}  // namespace
}  // namespace orlan

namespace orlan {
namespace {

TEST(LineBatchTest, LinesOfABatchAreWrittenTogetherAtItsEnd) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  log::Logger logger;
  {
    const log::LineBatch batch;
    logger.Info("first");
    {
      const log::LineBatch inner;
      logger.Info("second", {{"k", "v"}});
    }
    // The inner batch has ended by now, yet nothing is written: lines wait for the outermost
    // batch.
    EXPECT_EQ(sink, "");
  }
  logger.Info("third");
  // Reset ahead of the ASSERT checks, which return early on failure and would leave the logger
  // pointing at a destroyed string.
  log::SetSinkForTesting(nullptr);
  const auto first = sink.find("\"first\"");
  const auto second = sink.find("\"second\" k=\"v\"");
  const auto third = sink.find("\"third\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 3);
}

// Batches one after the other on a thread share their room, never their
// lines: each writes its own once, a large one included.
TEST(LineBatchTest, EachBatchWritesOnlyItsOwnLines) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  log::Logger logger;
  const std::string large(300 << 10, 'x');
  for (const std::string& text : {std::string("one"), large, std::string("two"), std::string("three")}) {
    // Emptied each round, so a line left over from the batch before would show up as a second
    // newline.
    sink.clear();
    {
      const log::LineBatch batch;
      logger.Info(text);
    }
    EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 1);
    EXPECT_NE(sink.find("\"" + text + "\""), std::string::npos);
  }
  log::SetSinkForTesting(nullptr);
}

// A request's batch of lines is larger than a default pipe holds: with the
// pipe widened, the write completes although no reader has taken anything.
TEST(WidenPipeTest, APipeTakesABatchWithoutAReader) {
  int fds[2];
  // Non-blocking mode makes a write to a full pipe return short instead of hanging the test, and
  // lets the drain loop below end once the pipe is empty.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string batch(200 * 1024, 'x');
  // A default Linux pipe holds 64 KiB, so the 200 KiB batch cannot fit; this proves the widening
  // below is what makes the difference.
  EXPECT_LT(::write(fds[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  char drain[64 * 1024];
  while (::read(fds[0], drain, sizeof drain) > 0) {
  }

  ASSERT_TRUE(log::WidenPipe(fds[1], 256 * 1024));
  EXPECT_GE(::fcntl(fds[0], F_GETPIPE_SZ), 256 * 1024);  // one pipe, both ends
  EXPECT_EQ(::write(fds[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  EXPECT_TRUE(log::WidenPipe(fds[1], 128 * 1024));  // already wide enough: left as it is
  EXPECT_GE(::fcntl(fds[1], F_GETPIPE_SZ), 256 * 1024);
  ::close(fds[0]);
  ::close(fds[1]);

  // Not a pipe: nothing to widen.
  char path[] = "/tmp/widen-pipe-XXXXXX";
  // mkstemp writes the final name into path, which must therefore be a writable array; unlink
  // needs that name later.
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(log::WidenPipe(file, 256 * 1024));
  ::close(file);
  ::unlink(path);
}

TEST(LineBatchTest, ABatchPastItsLimitIsWrittenEarly) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  log::Logger logger;
  {
    const log::LineBatch batch;
    logger.Info("first");
    // One short line is far below 1 MiB, so the batch keeps it; the limit of 1 byte further down
    // forces it out.
    log::LineBatch::WriteIfOver(1 << 20);
    EXPECT_EQ(sink, "");
    log::LineBatch::WriteIfOver(1);
    EXPECT_NE(sink.find("\"first\""), std::string::npos);
    logger.Info("second");
    // The early write leaves the batch open, so the second line is held until the scope ends.
    EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 1);
  }
  log::SetSinkForTesting(nullptr);
  EXPECT_NE(sink.find("\"second\""), std::string::npos);
  // Two newlines in total show that the line written early is not written again at the end.
  EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 2);
}

}  // namespace
}  // namespace orlan
