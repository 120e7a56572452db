/*
 * Drives the command-line parser with whole argument lists and checks the exit code, the two
 * output texts and the filled options record. The parse tests share one helper that gives each
 * call its own options and string streams, so no state passes from one case to the next. An absent
 * exit code means the program should go on and run; 0 means help or version text was printed, and
 * 2 means the command line was refused. The other tests take the pieces alone: flag name spelling,
 * quantities, logging limits, the fallback port and directory, and the registry settings that a
 * context refers to.
 */
#include "cmd/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "admin/bind_address.hpp"
#include "util/context.hpp"
#include "util/settings.hpp"
#include "util/version.hpp"

namespace orlan::cmd {
namespace {

// What one parse leaves behind. An empty exit_code means the caller should start the program; a
// value is the status to exit with, and that includes 0 after help or version. Tests therefore
// check whether it is set before they look at its number or at opts.
struct Parsed {
  std::optional<int> exit_code;
  Options opts;
  std::string out;
  std::string err;
};

// The program name is passed apart from args, so a list starts with the first real argument. The
// streams are local to the call and copied to strings once it returns.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  std::ostringstream out, err;
  p.exit_code = ParseCommandLine("orlan-extension", args, p.opts, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(NormalizeFlagNames, RewritesFlagNamesOnly) {
  CLI::App app;
  Options opts;
  // The flags must be registered before names are rewritten: whether the argument after a flag is
  // its value or another flag depends on how that flag was declared, and the app is where that is
  // known.
  InitFlags(app, opts);
  AddComponentFlags(app, opts);
  using Args = std::vector<std::string>;
  // in and want may differ in length, because one typed argument can turn into two: -v=3 becomes
  // -v and 3.
  struct Case {
    Args in;
    Args want;
  };
  // The last row shows where rewriting ends. After a bare -- the argument --webhook_port=1 keeps
  // its underscore, and so does pos_arg, which is not a flag at all.
  const Case cases[] = {
      {{"--webhook_port=9000"}, {"--webhook-port=9000"}},
      {{"--webhook_port", "9000"}, {"--webhook-port", "9000"}},
      // A value keeps its underscores, even one that looks like a flag.
      {{"--webhook_cert_dir", "/a_b"}, {"--webhook-cert-dir", "/a_b"}},
      {{"--vmodule", "--my_file=2"}, {"--vmodule", "--my_file=2"}},
      {{"--webhook-cert-dir=/x_y"}, {"--webhook-cert-dir=/x_y"}},
      // A boolean flag takes no separate value, so the next flag is normalised.
      {{"--log_text_split_stream", "--webhook_port=1"}, {"--log-text-split-stream", "--webhook-port=1"}},
      {{"-v=3"}, {"-v", "3"}},
      // An empty value after "=" stays a value: the parser would read it as missing.
      {{"--webhook-cert-dir="}, {"--webhook-cert-dir", ""}},
      {{"--webhook_cert_dir="}, {"--webhook-cert-dir", ""}},
      {{"pos_arg", "--", "--webhook_port=1"}, {"pos_arg", "--", "--webhook_port=1"}},
  };
  for (const auto& c : cases) {
    // front() labels a failure with the first argument, so each row needs at least one.
    EXPECT_EQ(NormalizeFlagNames(app, c.in), c.want) << c.in.front();
  }
}

// An empty argument list is a valid command line, not a request for help: it leaves exit_code
// empty and the options at the values below.
TEST(ParseCommandLine, Defaults) {
  const Parsed p = Parse({});
  ASSERT_FALSE(p.exit_code);
  EXPECT_EQ(p.opts.webhook_port, 8085);
  EXPECT_EQ(p.opts.webhook_cert_dir, "/opt/app/certs/");
  EXPECT_EQ(p.opts.profiler_address, "");
  EXPECT_EQ(p.opts.logging.format, "text");
  EXPECT_EQ(p.opts.logging.flush_frequency, std::chrono::seconds(5));
  EXPECT_EQ(p.opts.logging.verbosity, 0);
  EXPECT_FALSE(p.opts.logging.text_split_stream);
  EXPECT_EQ(p.opts.logging.text_info_buffer_size, 0);
}

TEST(ParseCommandLine, AcceptsEveryFlagInItsForms) {
  const Parsed p = Parse({"--webhook_port", "9000", "--webhook-cert-dir=/certs", "-v", "4", "--vmodule=walker=5,x*=2",
                          "--log-flush-frequency=1m30s", "--log-text-info-buffer-size", "2Ki",
                          "--log-text-split-stream=true", "--logging-format", "text", "--kubeconfig=/k",
                          "--profiler-address", "localhost:6060"});
  // The parser accepts the split stream and a buffer size of 2Ki, although ValidateLogging refuses
  // both. A clean parse therefore does not mean that the logging options are usable; that check is
  // a separate step.
  ASSERT_FALSE(p.exit_code) << p.err;
  EXPECT_EQ(p.opts.webhook_port, 9000);
  EXPECT_EQ(p.opts.webhook_cert_dir, "/certs");
  EXPECT_EQ(p.opts.logging.verbosity, 4);
  // A comma parts the entries and = parts a pattern from its level. The pairs keep the order in
  // which they were typed, and x* stays as text with its star.
  const std::vector<std::pair<std::string, int>> vmodule{{"walker", 5}, {"x*", 2}};
  EXPECT_EQ(p.opts.logging.vmodule, vmodule);
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(p.opts.logging.flush_frequency, std::chrono::seconds(90));
  // 2Ki is 2 * 1024 = 2048.
  EXPECT_EQ(p.opts.logging.text_info_buffer_size, 2048);
  EXPECT_TRUE(p.opts.logging.text_split_stream);
  EXPECT_EQ(p.opts.kubeconfig, "/k");
  EXPECT_EQ(p.opts.profiler_address, "localhost:6060");

  EXPECT_EQ(Parse({"-v=2"}).opts.logging.verbosity, 2);
  EXPECT_EQ(Parse({"--v=3"}).opts.logging.verbosity, 3);
  // A negative port is accepted by the parser. EffectiveWebhookPort is the function that replaces
  // such a value with a usable port.
  EXPECT_EQ(Parse({"--webhook-port=-1"}).opts.webhook_port, -1);
  // Both spellings name the same flag, so this counts as a repeat and the later value, 2, is kept.
  // The short and long forms of the verbosity flag share one value in the same way on the next
  // line.
  EXPECT_EQ(Parse({"--webhook-port=1", "--webhook_port", "2"}).opts.webhook_port, 2);
  EXPECT_EQ(Parse({"-v", "1", "--v=5"}).opts.logging.verbosity, 5);
  EXPECT_FALSE(Parse({"--log-text-split-stream=false"}).opts.logging.text_split_stream);

  // A registry host may carry a port and a path, and the whole text is stored as one value.
  const Parsed registries = Parse({"--default_image_registry_host=reg.corp.example:5000/orlan",
                                   "--legacy-image-registry-host", "old.corp.example"});
  ASSERT_FALSE(registries.exit_code) << registries.err;
  EXPECT_EQ(registries.opts.settings.default_image_registry_host, "reg.corp.example:5000/orlan");
  EXPECT_EQ(registries.opts.settings.legacy_image_registry_host, "old.corp.example");
  EXPECT_EQ(Parse({}).opts.settings.default_image_registry_host, "registry.orlan.io");
  EXPECT_EQ(Parse({}).opts.settings.legacy_image_registry_host, "registry-legacy.orlan.io");
}

TEST(ParseCommandLine, BadCommandLineExitsTwoWithErrorAndUsage) {
  // The numeric limits differ at zero. A connection count, a budget or a --write-timeout of zero
  // is refused here, while --shutdown-delay refuses -1s but accepts 0s, as ServerLimits checks. In
  // the last row the bare -- turns --webhook-port=9443 into a positional argument, which is
  // refused just as foo is.
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-flag"},
      {"--webhook-port=abc"},
      {"--webhook-port"},
      {"-v", "-1"},
      {"--log-flush-frequency=5"},
      {"--log-text-info-buffer-size=1Q"},
      {"--vmodule=novalue"},
      {"-x"},
      {"--default-image-registry-host=reg;id"},
      {"--legacy-image-registry-host", "a b"},
      // Every value of a repeated flag must be valid, not only the one kept.
      {"--webhook-port=abc", "--webhook-port=9443"},
      {"-v", "x", "-v", "2"},
      {"--log-flush-frequency=5", "--log-flush-frequency=5s"},
      {"--vmodule=novalue", "--vmodule=a=1"},
      {"--request-body-budget=1Q", "--request-body-budget=1Mi"},
      {"--max-connections=0"},
      {"--max-connections=-3", "--max-connections=10"},
      {"--request-body-budget=0"},
      {"--memory-budget=0"},
      {"--write-timeout=0s"},
      {"--tls-handshake-timeout=abc", "--tls-handshake-timeout=1s"},
      {"--stream-idle-timeout=abc", "--stream-idle-timeout=1s"},
      {"--health-probe-bind-address=8081"},
      {"--metrics-bind-address=:http"},
      {"--metrics-bind-address=:70000", "--metrics-bind-address=:8080"},
      {"--shutdown-delay=-1s"},
      {"--shutdown-delay=5"},
      {"--shutdown-delay=x", "--shutdown-delay=5s"},
      // A positional argument or an unknown subcommand.
      {"foo"},
      {"--webhook-port=9443", "serve"},
      {"--", "--webhook-port=9443"},
  };
  for (const auto& args : cases) {
    const Parsed p = Parse(args);
    // This has to stop the test, because the next line reads the value and doing so on an empty
    // optional is undefined behaviour.
    ASSERT_TRUE(p.exit_code) << args.front();
    EXPECT_EQ(*p.exit_code, 2) << args.front();
    EXPECT_NE(p.err.find("Error: "), std::string::npos) << args.front();
    EXPECT_NE(p.err.find("--webhook-port"), std::string::npos) << "usage missing for " << args.front();
    // Errors and usage go to the error stream alone, so output that is piped elsewhere stays empty
    // after a refused command line.
    EXPECT_EQ(p.out, "");
  }
  // A bare number is not a duration, so 5 is refused where 5s is read. The wording is that of Go's
  // duration parser.
  EXPECT_NE(Parse({"--log-flush-frequency=5"}).err.find("time: missing unit in duration \"5\""), std::string::npos);
}

TEST(ParseCommandLine, ServerLimits) {
  const Parsed defaults = Parse({});
  EXPECT_EQ(defaults.opts.max_connections, 1024);
  // 256Mi is 256 * 1,048,576 = 268,435,456 bytes. The ll suffix makes the shift a 64-bit one, so a
  // larger limit written the same way, such as 4096ll << 20, does not overflow an int.
  EXPECT_EQ(defaults.opts.request_body_budget, 256ll << 20);
  EXPECT_EQ(defaults.opts.request_body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.opts.stream_idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.opts.write_timeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.opts.shutdown_delay, std::chrono::seconds(0));
  EXPECT_EQ(defaults.opts.tls_handshake_timeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults.opts.memory_budget, 256ll << 20);

  const Parsed p = Parse({"--max_connections=50", "--request-body-budget", "1Gi", "--request-body-timeout=90s",
                          "--stream-idle-timeout=1500ms", "--write-timeout=2m", "--shutdown_delay=5s",
                          "--tls-handshake-timeout=2s", "--memory-budget=64Mi"});
  ASSERT_FALSE(p.exit_code) << p.err;
  EXPECT_EQ(p.opts.max_connections, 50);
  // 1Gi is 2 to the power of 30, or 1,073,741,824.
  EXPECT_EQ(p.opts.request_body_budget, 1ll << 30);
  EXPECT_EQ(p.opts.request_body_timeout, std::chrono::seconds(90));
  // Compared in milliseconds because 1500 is one and a half seconds: an option held in whole
  // seconds would lose the half.
  EXPECT_EQ(p.opts.stream_idle_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(p.opts.write_timeout, std::chrono::minutes(2));
  EXPECT_EQ(p.opts.shutdown_delay, std::chrono::seconds(5));
  // Zero can be written out as well as left to the default.
  EXPECT_EQ(Parse({"--shutdown-delay=0s"}).opts.shutdown_delay, std::chrono::seconds(0));
  EXPECT_EQ(p.opts.tls_handshake_timeout, std::chrono::seconds(2));
  EXPECT_EQ(p.opts.memory_budget, 64ll << 20);
}

TEST(ParseCommandLine, ProbeAndMetricsAddresses) {
  const Parsed defaults = Parse({});
  EXPECT_EQ(defaults.opts.health_probe_bind_address, "");
  EXPECT_EQ(defaults.opts.metrics_bind_address, "");
  const Parsed p = Parse({"--health_probe_bind_address=:8081", "--metrics-bind-address", "127.0.0.1:8080"});
  ASSERT_FALSE(p.exit_code) << p.err;
  EXPECT_EQ(p.opts.health_probe_bind_address, ":8081");
  EXPECT_EQ(p.opts.metrics_bind_address, "127.0.0.1:8080");
  // "0" and empty leave the listener off.
  const Parsed off = Parse({"--metrics-bind-address=0", "--health-probe-bind-address="});
  ASSERT_FALSE(off.exit_code) << off.err;
  // Asking BindAddressOff checks how the stored text is understood, whichever of the two spellings
  // was typed.
  EXPECT_TRUE(admin::BindAddressOff(off.opts.metrics_bind_address));
  EXPECT_TRUE(admin::BindAddressOff(off.opts.health_probe_bind_address));
}

TEST(ParseCommandLine, EmptyCertificateDirectoryIsAValue) {
  // Nothing after the = must not count as a missing value, which would end with exit code 2 as a
  // bare --webhook-port does. NormalizeFlagNames splits such an argument into the flag and an
  // empty argument for that reason.
  const Parsed p = Parse({"--webhook-cert-dir="});
  ASSERT_FALSE(p.exit_code) << p.err;
  EXPECT_EQ(p.opts.webhook_cert_dir, "");
  // With no directory set, the result is a fixed path below the temporary directory given as the
  // second argument.
  EXPECT_EQ(EffectiveCertDir(p.opts.webhook_cert_dir, "/tmp"), "/tmp/k8s-webhook-server/serving-certs");
  // Still the last value wins.
  EXPECT_EQ(Parse({"--webhook-cert-dir=", "--webhook-cert-dir=/x"}).opts.webhook_cert_dir, "/x");
}

// Reads the flag names back out of the help text, so the one comparison covers both completeness
// and order. A new flag needs its entry in the list below, at its alphabetical place.
TEST(ParseCommandLine, HelpListsFlagsSortedAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    const Parsed p = Parse({flag});
    ASSERT_TRUE(p.exit_code);
    EXPECT_EQ(*p.exit_code, 0);
    EXPECT_EQ(p.err, "");
    std::vector<std::string> names;
    // Each pair of dashes is taken as the start of a flag name, wherever it stands in the text. A
    // description that mentioned another flag with its dashes would add an extra name and break
    // the comparison. The search goes on two characters later, just past the dashes.
    for (size_t at = p.out.find("--"); at != std::string::npos; at = p.out.find("--", at + 2)) {
      size_t end = p.out.find_first_of(" =\n", at);
      // Skips the two dashes and keeps the rest: for --help at position 10 the end is 16, which
      // leaves 16 - 10 - 2 = 4 characters. If no end is found the count is huge and substr stops
      // at the end of the text.
      names.push_back(p.out.substr(at + 2, end - at - 2));
    }
    // The order is that of plain text, so v comes before version and vmodule.
    const std::vector<std::string> want = {"capture-requests",
                                           "default-image-registry-host",
                                           "handler-threads",
                                           "health-probe-bind-address",
                                           "help",
                                           "kubeconfig",
                                           "legacy-image-registry-host",
                                           "log-flush-frequency",
                                           "log-text-info-buffer-size",
                                           "log-text-split-stream",
                                           "logging-format",
                                           "max-connections",
                                           "memory-budget",
                                           "metrics-bind-address",
                                           "profiler-address",
                                           "request-body-budget",
                                           "request-body-timeout",
                                           "shutdown-delay",
                                           "stream-idle-timeout",
                                           "tls-handshake-timeout",
                                           "v",
                                           "version",
                                           "vmodule",
                                           "webhook-cert-dir",
                                           "webhook-port",
                                           "write-timeout"};
    EXPECT_EQ(names, want) << p.out;
    EXPECT_NE(p.out.find("Sets the log format. Permitted formats: \"text\"."), std::string::npos);
    EXPECT_NE(p.out.find("Webhook cert dir, only used when webhook-port is specified."), std::string::npos);
  }
}

TEST(ParseCommandLine, VersionPrintsTheStampedVersionAndExitsZero) {
  // The port is valid and comes first, yet --version still decides the outcome: the text is
  // printed and the program does not start.
  const Parsed p = Parse({"--webhook-port=1", "--version"});
  ASSERT_TRUE(p.exit_code);
  EXPECT_EQ(*p.exit_code, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, version::VersionLine("orlan-extension") + "\n");
  EXPECT_NE(p.out.find(std::string(version::BuildVersion())), std::string::npos);
  // An empty text is found in every string, so the search above proves something only if the
  // version is not empty.
  EXPECT_FALSE(version::BuildVersion().empty());
  EXPECT_FALSE(version::BuildRevision().empty());
}

TEST(ParseQuantity, Forms) {
  // Suffixes with an i count in powers of 1024 and those without in powers of 1000, so 2Ki is 2048
  // and 3M is 3,000,000. The suffix m means thousandths: 100m is 0.1, which rounds up to 1. An E
  // followed by digits is an exponent, 2E2 = 200, whereas Ei is a suffix worth 2 to the power of
  // 60, so the parser has to look past the E to tell them apart.
  const std::pair<const char*, std::int64_t> good[] = {
      {"0", 0},           {"512", 512},          {"1K", 1000},     {"1k", 1000},       {"2Ki", 2048},
      {"3M", 3'000'000},  {"4G", 4'000'000'000}, {"5Mi", 5 << 20}, {"6Gi", 6ll << 30}, {"1.5Ki", 1536},
      {"0.5", 1},  // fractions round up
      {"100m", 1},        {"1e3", 1000},         {"2E2", 200},     {"+7", 7},          {"-1Ki", -1024},
      {"7Ei", 7ll << 60},
  };
  for (const auto& [text, want] : good) {
    auto got = ParseQuantity(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // 8Ei is 8 * 2^60 = 2^63, one more than the largest 64-bit signed value, so it must fail while
  // 7Ei above still fits. The row of nines is too large as well, and 1e has an exponent mark with
  // no digits after it.
  for (const char* text : {"", "Ki", "abc", "1Q", "1KiB", "1.2.3", "1e", "8Ei", "99999999999999999999"}) {
    EXPECT_FALSE(ParseQuantity(text)) << text;
  }
}

TEST(ValidateLogging, OnlyTextAndNoAlphaOptions) {
  EXPECT_TRUE(ValidateLogging(LoggingOptions{}));

  LoggingOptions json;
  json.format = "json";
  ASSERT_FALSE(ValidateLogging(json));
  EXPECT_EQ(ValidateLogging(json).error().message(), "format: Invalid value: \"json\": Unsupported log format");

  // The format keeps its default here, so the two refused options are the sole cause of the error.
  // Both are reported at once, joined by a comma inside square brackets, while the single error
  // above comes without brackets.
  LoggingOptions alpha;
  alpha.text_split_stream = true;
  alpha.text_info_buffer_size = 1024;
  ASSERT_FALSE(ValidateLogging(alpha));
  EXPECT_EQ(ValidateLogging(alpha).error().message(),
            "[options.text.splitStream: Forbidden: Feature LoggingAlphaOptions is disabled, "
            "options.text.infoBufferSize: Forbidden: Feature LoggingAlphaOptions is disabled]");
}

TEST(EffectiveSettings, PortAndCertificateDirectory) {
  // Zero or a negative port selects 9443. That is not the flag's own default of 8085, so leaving
  // the flag out and passing 0 lead to different ports.
  EXPECT_EQ(EffectiveWebhookPort(0), 9443);
  EXPECT_EQ(EffectiveWebhookPort(-5), 9443);
  EXPECT_EQ(EffectiveWebhookPort(8085), 8085);

  EXPECT_EQ(EffectiveCertDir("/certs", "/ignored"), "/certs");
  EXPECT_EQ(EffectiveCertDir("", "/var/tmp"), "/var/tmp/k8s-webhook-server/serving-certs");
  // The slash at the end of the temporary directory must not be doubled, so this gives the same
  // path as the line before.
  EXPECT_EQ(EffectiveCertDir("", "/var/tmp/"), "/var/tmp/k8s-webhook-server/serving-certs");
  // With neither a directory nor a temporary directory, the path starts at /tmp.
  EXPECT_EQ(EffectiveCertDir("", ""), "/tmp/k8s-webhook-server/serving-certs");
}

// ---- The settings record ----

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The default hosts can be reached in three ways: a fresh Settings, the shared
// Settings::Defaults() and an empty command line. The test keeps the three in step.
TEST(Settings, Defaults) {
  const Settings defaults;
  EXPECT_EQ(defaults.default_image_registry_host, "registry.orlan.io");
  EXPECT_EQ(defaults.legacy_image_registry_host, "registry-legacy.orlan.io");
  EXPECT_EQ(Settings::Defaults().default_image_registry_host, defaults.default_image_registry_host);
  EXPECT_EQ(Settings::Defaults().legacy_image_registry_host, defaults.legacy_image_registry_host);

  const Parsed p = Parse({});
  ASSERT_FALSE(p.exit_code) << p.err;
  EXPECT_EQ(p.opts.settings.default_image_registry_host, defaults.default_image_registry_host);
  EXPECT_EQ(p.opts.settings.legacy_image_registry_host, defaults.legacy_image_registry_host);

  // A context made without settings sees the defaults; one made with settings sees those.
  EXPECT_EQ(&Context{}.settings, &Settings::Defaults());
  Settings mine;
  mine.legacy_image_registry_host = "old.example";
  const Context ctx{log::Logger{}, mine};
  // The addresses are equal, so a context refers to the caller's record and does not copy it. The
  // record must therefore outlive the context, as mine does here.
  EXPECT_EQ(&ctx.settings, &mine);
  // A copied context must keep the settings it was made with and not fall back to the defaults.
  const Context copy = ctx;
  EXPECT_EQ(copy.settings.legacy_image_registry_host, "old.example");
}

TEST(Settings, FilledFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string default_host;
    std::string legacy_host;
  };
  // The brackets in [fd00::1]:5000 keep the colons of the address apart from the one before the
  // port. The second row sets one flag only, which also shows that the other host keeps its
  // default.
  const Case cases[] = {
      {{"--default-image-registry-host=10.0.0.1:443", "--legacy-image-registry-host=[fd00::1]:5000"},
       "10.0.0.1:443",
       "[fd00::1]:5000"},
      // A flag given twice keeps its last value.
      {{"--default-image-registry-host=a.example", "--default-image-registry-host=b.example"},
       "b.example",
       "registry-legacy.orlan.io"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_FALSE(p.exit_code) << c.args.front() << ": " << p.err;
    EXPECT_EQ(p.opts.settings.default_image_registry_host, c.default_host) << c.args.front();
    EXPECT_EQ(p.opts.settings.legacy_image_registry_host, c.legacy_host) << c.args.front();
  }
}

// The hosts end up inside a quoted sed command in the patched templates, as the render tests show,
// where a quote or a | would end the script or one of its parts. Hosts that are not written in the
// expected form are therefore refused while the command line is parsed.
TEST(Settings, BadHostsAreABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line written to standard error
  };
  // Each message names the flag twice, once as the prefix and once inside the text that follows.
  // The refused value is quoted, so an empty one shows up as a pair of quotes.
  const Case cases[] = {
      {{"--default-image-registry-host=reg example"},
       "Error: --default-image-registry-host: invalid --default-image-registry-host \"reg example\": a registry must "
       "be written as host[:port][/path]"},
      {{"--legacy-image-registry-host", "old'; reboot"},
       "Error: --legacy-image-registry-host: invalid --legacy-image-registry-host \"old'; reboot\": a registry must "
       "be written as host[:port][/path]"},
      {{"--default-image-registry-host="},
       "Error: --default-image-registry-host: invalid --default-image-registry-host \"\": a registry must be written "
       "as host[:port][/path]"},
      {{"--legacy-image-registry-host=reg.example/$(id)"},
       "Error: --legacy-image-registry-host: invalid --legacy-image-registry-host \"reg.example/$(id)\": a registry "
       "must be written as host[:port][/path]"},
      // Every value of a repeated flag must be valid, not only the one kept.
      {{"--default-image-registry-host=reg;id", "--default-image-registry-host=reg.example"},
       "Error: --default-image-registry-host: invalid --default-image-registry-host \"reg;id\": a registry must be "
       "written as host[:port][/path]"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_TRUE(p.exit_code) << c.args.front();
    EXPECT_EQ(*p.exit_code, 2) << c.args.front();
    // The usage text follows the error on the same stream, so only the first line is compared in
    // full.
    EXPECT_EQ(FirstLine(p.err), c.error);
    EXPECT_NE(p.err.find("Usage: orlan-extension"), std::string::npos) << c.args.front();
    EXPECT_EQ(p.out, "");
  }
}

}  // namespace
}  // namespace orlan::cmd
