/*
 * Turns the command line into an Options record using CLI11, while keeping the habits of Go flags.
 * ParseCommandLine registers the flags, has RunParser normalize and parse the arguments, and then
 * checks the values that a repeated flag overrode. Values with a syntax of their own, such as
 * durations, quantities and bind addresses, go through parse functions that the flag callbacks and
 * the later check share, so both accept the same texts. The callbacks write straight into the
 * caller's Options, which must therefore outlive the parse. ValidateLogging and the Effective
 * functions work on the parsed values afterwards.
 */
#include "cmd/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <ostream>

#include "admin/bind_address.hpp"
#include "util/duration.hpp"
#include "util/gofmt.hpp"
#include "util/log.hpp"
#include "util/shell.hpp"
#include "util/version.hpp"

namespace orlan::cmd {
namespace {

// Read by both the help text and ValidateLogging, so a format added here is offered and accepted
// together.
constexpr std::array kPermittedFormats = {std::string_view("text")};

std::string PermittedFormatsText() {
  std::string out;
  for (auto f : kPermittedFormats) {
    if (!out.empty()) out += ", ";
    out += gofmt::Quote(f);
  }
  return out;
}

// CLI11 reports a bad value through an exception that its parse() turns into
// the error text of the command line.
[[noreturn]] void BadValue(std::string_view flag, std::string_view value, const Error& err) {
  throw CLI::ValidationError(
      fmt::format("invalid argument {} for \"--{}\" flag: {}", gofmt::Quote(value), flag, err.message()));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Durations are counted in nanoseconds, so 1'000'000 is 1ms: "999us" is refused and "1ms" passes.
// The floor matters because the server options hold these timeouts in whole milliseconds, where
// anything shorter would become 0.
Result<std::chrono::nanoseconds> ParseTimeout(std::string_view v) {
  auto d = duration::Parse(v);
  if (!d) return Fail(d.error());
  if (*d < 1'000'000) return Fail("must be at least 1ms");
  return std::chrono::nanoseconds(*d);
}

// Unlike a timeout, a delay may be 0, which means no waiting.
Result<std::chrono::nanoseconds> ParseShutdownDelay(std::string_view v) {
  auto d = duration::Parse(v);
  if (!d) return Fail(d.error());
  if (*d < 0) return Fail("must not be negative");
  return std::chrono::nanoseconds(*d);
}

// A syntax error passes through with ParseQuantity's own text. The test sees the rounded number,
// so "0" is refused while "1m", a thousandth rounded up to 1, is accepted.
Result<std::int64_t> ParseRequestBodyBudget(std::string_view v) {
  auto q = ParseQuantity(v);
  if (q && *q <= 0) return Fail("must be greater than 0");
  return q;
}

// CLI11 converts only the value that a repeated flag keeps (the last); like
// Go's flag package, every value given must be valid. Checks one earlier
// value with the parse of its flag; the error text reads as that parse's.
std::optional<std::string> CheckEarlierValue(const CLI::Option& option, const std::string& value) {
  // The long name without its dashes, which is what the comparisons below use: "-v,--v" gives "v".
  const std::string name = option.get_lnames().empty() ? option.get_name() : option.get_lnames().front();
  auto bad = [&](const Error& err) {
    return fmt::format("invalid argument {} for \"--{}\" flag: {}", gofmt::Quote(value), name, err.message());
  };
  // These flags are converted by CLI11 itself, so its conversion and its wording are repeated
  // here. The ranges must match the checks set in InitFlags: 0 and up for v and handler-threads, 1
  // and up for max-connections, none for webhook-port.
  if (name == "webhook-port" || name == "v" || name == "max-connections" || name == "handler-threads") {
    int parsed = 0;
    if (!CLI::detail::lexical_cast(value, parsed)) {
      return fmt::format("Could not convert: {} = {}", option.get_name(), value);
    }
    if (((name == "v" || name == "handler-threads") && parsed < 0) || (name == "max-connections" && parsed <= 0)) {
      return fmt::format("{}: Value {} not in range", option.get_name(), value);
    }
  } else if (name == "log-flush-frequency") {
    if (auto d = duration::Parse(value); !d) return bad(d.error());
  } else if (name == "log-text-info-buffer-size") {
    if (auto q = ParseQuantity(value); !q) return bad(q.error());
  } else if (name == "request-body-timeout" || name == "stream-idle-timeout" || name == "write-timeout" ||
             name == "tls-handshake-timeout") {
    if (auto d = ParseTimeout(value); !d) return bad(d.error());
  } else if (name == "shutdown-delay") {
    if (auto d = ParseShutdownDelay(value); !d) return bad(d.error());
  } else if (name == "request-body-budget" || name == "memory-budget") {
    if (auto q = ParseRequestBodyBudget(value); !q) return bad(q.error());
  } else if (name == "health-probe-bind-address" || name == "metrics-bind-address") {
    // A value that turns the listener off is valid without being an address.
    if (!admin::BindAddressOff(value)) {
      if (auto a = admin::ParseBindAddress(value); !a) return bad(a.error());
    }
  } else if (name == "vmodule") {
    // Parsed into a list that is thrown away, so an overridden value leaves no patterns in the
    // options.
    std::vector<std::pair<std::string, int>> ignored;
    std::string error;
    if (!log::ParseVModule(value, ignored, error)) return bad(Error(error));
  }
  // A flag without a branch above gets here too. A new flag with its own value syntax needs a
  // branch, or its earlier values go unchecked here.
  return std::nullopt;
}

// Wide enough for a quantity's mantissa times its multiplier before rounding.
__extension__ typedef __int128 Int128;

// Lists the options of every help group sorted by flag name, whoever added them.
class SortedFormatter : public CLI::Formatter {
 public:
  // `opts` is this call's own copy, so sorting it changes the help text and not the order in which
  // the app holds its options.
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
    std::sort(opts.begin(), opts.end(), [](const CLI::Option* a, const CLI::Option* b) { return Key(a) < Key(b); });
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
  }

 private:
  // The long name comes first, so "-h,--help" is sorted under "help" and not under "h".
  static std::string Key(const CLI::Option* o) {
    if (!o->get_lnames().empty()) return o->get_lnames().front();
    if (!o->get_snames().empty()) return o->get_snames().front();
    return o->get_name();
  }
};

}  // namespace

// Each callback holds a reference into `opts` and runs during the parse. default_str only sets
// what the help shows: a flag that is not given leaves its field as the caller had it, so the
// shown default and the initial value in Options have to be kept equal by hand.
void InitFlags(CLI::App& app, Options& opts) {
  app.add_option_function<std::string>(
         "--log-flush-frequency",
         [&opts](const std::string& v) {
           auto d = duration::Parse(v);
           if (!d) BadValue("log-flush-frequency", v, d.error());
           opts.logging.flush_frequency = std::chrono::nanoseconds(*d);
         },
         "Maximum number of seconds between log flushes")
      ->type_name("duration")
      ->default_str("5s");
  app.add_option_function<std::string>(
         "--log-text-info-buffer-size",
         [&opts](const std::string& v) {
           auto q = ParseQuantity(v);
           if (!q) BadValue("log-text-info-buffer-size", v, q.error());
           opts.logging.text_info_buffer_size = *q;
         },
         "[Alpha] In text format with split output streams, the info messages can be buffered for a while to "
         "increase performance. The default value of zero bytes disables buffering. The size can be specified as "
         "number of bytes (512), multiples of 1000 (1K), multiples of 1024 (2Ki), or powers of those (3M, 4G, 5Mi, "
         "6Gi). Enable the LoggingAlphaOptions feature gate to use this.")
      ->type_name("quantity")
      ->default_str("0");
  // Accepted by the parser but then refused by ValidateLogging when set, just like a buffer size
  // other than 0.
  app.add_flag("--log-text-split-stream", opts.logging.text_split_stream,
               "[Alpha] In text format, write error messages to stderr and info messages to stdout. The default is to "
               "write a single stream to stdout. Enable the LoggingAlphaOptions feature gate to use this.");
  app.add_option("--logging-format", opts.logging.format,
                 fmt::format("Sets the log format. Permitted formats: {}.", PermittedFormatsText()))
      ->type_name("string")
      ->default_str("text");
  app.add_option("--profiler-address", opts.profiler_address,
                 "Bind address to expose the pprof profiler (e.g. localhost:6060)")
      ->type_name("string");
  app.add_option("--capture-requests", opts.capture_requests,
                 "Debugging aid: write each GeneratePatches request body to this directory (mode 0600 files; they "
                 "hold cluster variables, which may be secrets), at most 100 files and 256 MiB, the oldest removed")
      ->type_name("string");
  auto bind_address = [&app](std::string flag, std::string& into, std::string help) {
    // `flag` is captured by copy because the callback runs long after this helper has returned;
    // `into` refers to a member of the caller's Options, which is still there.
    app.add_option_function<std::string>(
           "--" + flag,
           [flag, &into](const std::string& v) {
             if (!admin::BindAddressOff(v)) {
               if (auto a = admin::ParseBindAddress(v); !a) BadValue(flag, v, a.error());
             }
             // The text is stored as given, also when it means off; the parsed address served only
             // as a check.
             into = v;
           },
           std::move(help))
        ->type_name("string");
  };
  bind_address("health-probe-bind-address", opts.health_probe_bind_address,
               "The address the probe endpoints (/healthz, /readyz) bind to over plain HTTP (e.g. :8081); empty "
               "or 0 disables them");
  bind_address("metrics-bind-address", opts.metrics_bind_address,
               "The address the Prometheus metrics endpoint (/metrics) binds to over plain HTTP (e.g. :8080); "
               "empty or 0 disables it");
  // The empty description keeps CLI11 from adding the name of the check to the type shown in the
  // help.
  app.add_option("-v,--v", opts.logging.verbosity, "number for the log level verbosity")
      ->check(CLI::Validator(CLI::NonNegativeNumber).description(""))
      ->type_name("Level")
      ->default_str("0");
  app.add_option_function<std::string>(
         "--vmodule",
         [&opts](const std::string& v) {
           std::string error;
           // Writes the patterns directly into the options, and reports a failure through `error`,
           // which is wrapped to fit BadValue.
           if (!log::ParseVModule(v, opts.logging.vmodule, error)) BadValue("vmodule", v, Error(error));
         },
         "comma-separated list of pattern=N settings for file-filtered logging (only works for text log format)")
      ->type_name("pattern=N,...");
  app.add_option("--webhook-cert-dir", opts.webhook_cert_dir,
                 "Webhook cert dir, only used when webhook-port is specified.")
      ->type_name("string")
      ->default_str(std::string(kDefaultCertDir));
  // No range check here: 0 and negative ports are accepted and later replaced by
  // EffectiveWebhookPort.
  app.add_option("--webhook-port", opts.webhook_port, "Webhook Server port")
      ->type_name("int")
      ->default_str(std::to_string(kDefaultWebhookPort));
  app.add_option("--max-connections", opts.max_connections,
                 "Maximum number of open client connections; a connection over it is closed at once")
      ->check(CLI::Validator(CLI::PositiveNumber).description(""))
      ->type_name("int")
      ->default_str(std::to_string(kDefaultMaxConnections));
  app.add_option("--handler-threads", opts.handler_threads,
                 "Threads that run request handlers; 0 gives one per CPU the process may use (its CPU quota "
                 "in a container)")
      ->check(CLI::Validator(CLI::NonNegativeNumber).description(""))
      ->type_name("int")
      ->default_str("0");
  // A size in bytes, greater than 0, given as a quantity.
  auto budget = [&app](std::string flag, std::int64_t& into, std::string help) {
    // Both budgets share this help default of 256Mi, so a budget with another default needs a
    // parameter for it, as the timeout helper has.
    app.add_option_function<std::string>(
           "--" + flag,
           [flag, &into](const std::string& v) {
             auto q = ParseRequestBodyBudget(v);
             if (!q) BadValue(flag, v, q.error());
             into = *q;
           },
           std::move(help))
        ->type_name("quantity")
        ->default_str("256Mi");
  };
  budget("request-body-budget", opts.request_body_budget,
         "Bytes of request bodies the process holds at once, being received or handled; a request whose body "
         "would pass it is answered with a Failure. The size is a quantity (268435456, 256Mi, 1Gi).");
  budget("memory-budget", opts.memory_budget,
         "Bytes that clients make the process hold at once: request bodies (within the request body budget), "
         "request headers, unfinished chunk framing and answers waiting for their client. One connection may "
         "hold more than a quarter of it only while others do not need the room. The size is a quantity.");
  auto timeout = [&app](std::string flag, std::chrono::nanoseconds& into, std::string help, std::string def) {
    app.add_option_function<std::string>(
           "--" + flag,
           [flag, &into](const std::string& v) {
             auto d = ParseTimeout(v);
             if (!d) BadValue(flag, v, d.error());
             into = *d;
           },
           std::move(help))
        ->type_name("duration")
        ->default_str(std::move(def));
  };
  timeout("request-body-timeout", opts.request_body_timeout,
          "Time a client has to send a whole request body (HTTP/2: a whole request) before it is closed", "1m0s");
  timeout("stream-idle-timeout", opts.stream_idle_timeout,
          "Time an HTTP/2 request may go without a frame before its stream is reset", "30s");
  timeout("write-timeout", opts.write_timeout,
          "Time a client has to take a whole response before the connection (HTTP/2: the stream) is closed", "1m0s");
  // Not made with the timeout helper, because that one refuses 0, the default of this flag.
  app.add_option_function<std::string>(
         "--shutdown-delay",
         [&opts](const std::string& v) {
           auto d = ParseShutdownDelay(v);
           if (!d) BadValue("shutdown-delay", v, d.error());
           opts.shutdown_delay = *d;
         },
         "Time from the first termination signal to the start of the graceful shutdown, while /readyz answers 503 "
         "and the webhook server goes on accepting and serving (so that load balancers stop routing here first)")
      ->type_name("duration")
      ->default_str("0s");
  timeout("tls-handshake-timeout", opts.tls_handshake_timeout,
          "Time a client has to finish the TLS handshake before the connection is closed", "5s");
}

// capture_default_str copies the current field into the help, so `opts` must already hold the
// default hosts when this is called.
void AddComponentFlags(CLI::App& app, Options& opts) {
  app.add_option("--kubeconfig", opts.kubeconfig, "Paths to a kubeconfig. Only required if out-of-cluster.")
      ->type_name("string");
  // A host that is not a plain host[:port][/path] is a bad command line.
  auto registry_host = [](const std::string& flag) {
    // For a CLI11 validator an empty string means the value is good, and any other text is the
    // error message.
    return CLI::Validator(
        [flag](std::string& value) {
          auto s = shell::ValidateRegistryHost(value, flag);
          return s ? std::string() : s.error().message();
        },
        "");
  };
  app.add_option("--default-image-registry-host", opts.settings.default_image_registry_host,
                 "Registry host that release images are pulled from; pause images held under it get an extra tag "
                 "under the legacy host (Kubernetes 1.36.0 and later)")
      ->type_name("string")
      ->capture_default_str()
      ->check(registry_host("--default-image-registry-host"));
  app.add_option("--legacy-image-registry-host", opts.settings.legacy_image_registry_host,
                 "Registry host that older components still name; the pause image re-tag adds tags under it")
      ->type_name("string")
      ->capture_default_str()
      ->check(registry_host("--legacy-image-registry-host"));
}

// Rewrites Go-style arguments into forms CLI11 reads, keeping their order. Underscores in a flag's
// name become dashes, and some "name=value" arguments are split in two: "--webhook_port=8443"
// becomes "--webhook-port=8443", and "-v=3" becomes "-v" and "3". It looks up the options
// registered in `app`, so it must run after all flags have been added. Unknown flags are passed on
// for the parser to reject.
std::vector<std::string> NormalizeFlagNames(const CLI::App& app, std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool value_next = false;  // the previous flag takes the next argument as its value
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    // A value is copied untouched, even if it begins with a dash or contains underscores;
    // otherwise "--vmodule my_file=2" could lose its underscore.
    if (value_next) {
      value_next = false;
      out.push_back(std::move(a));
      continue;
    }
    // Everything from "--" on, itself included, is passed through unchanged.
    if (a == "--") {
      for (; i < args.size(); ++i) out.push_back(std::move(args[i]));
      break;
    }
    if (a.size() < 2 || a[0] != '-' || (a[1] != '-' && IsDigit(a[1]))) {
      out.push_back(std::move(a));  // positional argument or negative number
      continue;
    }
    const size_t dashes = a[1] == '-' ? 2 : 1;
    const size_t eq = a.find('=');
    const size_t name_end = eq == std::string::npos ? a.size() : eq;
    // Stops at the equals sign, so only the name changes and the value keeps its underscores.
    for (size_t k = dashes; k < name_end; ++k) {
      if (a[k] == '_') a[k] = '-';
    }
    const std::string name = a.substr(0, name_end);
    // Looked up after the dashes are in place, since options are registered with dashes. A minimum
    // of 0 expected values marks a plain switch such as --help, which must not claim the argument
    // after it.
    const CLI::Option* opt = app.get_option_no_throw(name);
    const bool takes_value = opt != nullptr && opt->get_expected_min() != 0;
    // A long flag with a value that is not empty, such as "--v=3", is not split. Without an equals
    // sign eq + 1 wraps to 0, which equals no size here, and the last test rules that case out
    // anyway.
    if ((dashes == 1 || (takes_value && eq + 1 == a.size())) && eq != std::string::npos) {
      // "-v=3": the parser wants the short form's value apart; so does an
      // empty value ("--webhook-cert-dir="), which it reads as missing.
      out.push_back(name);
      out.push_back(a.substr(eq + 1));
      continue;
    }
    // "--v 3" and "-v 3" claim the next argument. "--v=3" and "-v3" already carry their value, so
    // the argument after them is read as a flag again.
    value_next = takes_value && eq == std::string::npos && (dashes == 2 || a.size() == 2);
    out.push_back(std::move(a));
  }
  return out;
}

// Returns nothing when the program should go on, and an exit status when it should stop. Requested
// help and version texts go to `out` with 0; a bad command line goes to `err`, followed by the
// help, with 2.
std::optional<int> RunParser(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  const std::vector<std::string> normalized = NormalizeFlagNames(app, args);
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(normalized.rbegin(), normalized.rend());
  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one, or --help would end as an error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << app.help();
    return 2;
  }
  return std::nullopt;
}

// By the time the overridden values are checked, the callbacks have already filled `opts`, so its
// contents mean something only when no exit status is returned.
std::optional<int> ParseCommandLine(std::string_view program, const std::vector<std::string>& args, Options& opts,
                                    std::ostream& out, std::ostream& err) {
  CLI::App app("Cluster API runtime extension of Orlan clusters on Norvane", std::string(program));
  app.set_help_flag("-h,--help", "help for " + std::string(program));
  // As with Go flags, a flag given twice keeps its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  auto formatter = std::make_shared<SortedFormatter>();
  formatter->column_width(40);
  app.formatter(formatter);
  // An option takes over the app's option defaults when it is added, so the flags must be added
  // after the TakeLast policy is set.
  InitFlags(app, opts);
  AddComponentFlags(app, opts);
  app.set_version_flag("--version", version::VersionLine(program),
                       "Print the version and the source revision and exit");

  if (auto exit_code = RunParser(app, args, out, err)) return exit_code;
  for (const CLI::Option* option : app.get_options()) {
    const auto& results = option->results();
    // Leaves out the last value, which the parse has already checked: "--v=x --v=2" holds two
    // results and only "x" is checked here. Written as i + 1 so that an option without results
    // does not wrap below 0.
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
      if (auto bad = CheckEarlierValue(*option, results[i])) {
        err << "Error: " << *bad << "\n" << app.help();
        return 2;
      }
    }
  }
  return std::nullopt;
}

// Reads a quantity as a whole number, rounding fractions up. The number is kept as mantissa, count
// of fraction digits and power of 2 or 10, so no floating point is involved. For "1.5Ki" the
// mantissa is 15 with one fraction digit; 15 shifted left by 10 is 15360, and divided by 10 gives
// 1536.
Result<std::int64_t> ParseQuantity(std::string_view text) {
  auto bad = [] {
    return Fail("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Mantissa: digits with an optional decimal point, kept as an integer and a
  // count of fraction digits.
  Int128 mantissa = 0;
  int frac_digits = 0;
  bool seen_digit = false;
  bool seen_dot = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i])) {
      seen_digit = true;
      // Digits are taken while the mantissa is below 10^18, so it stays below 10^19. After that
      // another whole digit is an error, while further fraction digits are dropped and not
      // counted.
      if (mantissa < static_cast<Int128>(1'000'000'000'000'000'000LL)) {
        mantissa = mantissa * 10 + (s[i] - '0');
        if (seen_dot) ++frac_digits;
      } else if (!seen_dot) {
        return Fail("quantity too large");
      }
    } else if (s[i] == '.' && !seen_dot) {
      // A second point ends the loop instead, lands in the suffix and is refused there.
      seen_dot = true;
    } else {
      break;
    }
  }
  // Refuses an empty text, a lone sign or point, and a suffix without a number such as "Ki".
  if (!seen_digit) return bad();
  const std::string_view suffix = s.substr(i);

  // The multiplier as base^exponent.
  int base = 10;
  int exponent = 0;
  if (suffix.empty()) {
  } else if (suffix == "Ki" || suffix == "Mi" || suffix == "Gi" || suffix == "Ti" || suffix == "Pi" || suffix == "Ei") {
    base = 2;
    // The position in the list gives the power of 1024: K is at 0 and gives 2^10, G is at 2 and
    // gives 2^30, E is at 5 and gives 2^60.
    exponent = 10 * (1 + static_cast<int>(std::string_view("KMGTPE").find(suffix[0])));
  } else if (suffix == "n") {
    exponent = -9;
  } else if (suffix == "u") {
    exponent = -6;
  } else if (suffix == "m") {
    // Case matters: "m" divides by a thousand while "M" multiplies by a million.
    exponent = -3;
  } else if (suffix == "k" || suffix == "K") {
    // Both spellings mean 1000; only "Ki" means 1024.
    exponent = 3;
  } else if (suffix == "M") {
    exponent = 6;
  } else if (suffix == "G") {
    exponent = 9;
  } else if (suffix == "T") {
    exponent = 12;
  } else if (suffix == "P") {
    exponent = 15;
  } else if (suffix == "E") {
    // A lone "E" is 10^18. With more characters after it, as in "1E3", it starts a decimal
    // exponent and falls to the next branch.
    exponent = 18;
  } else if ((suffix[0] == 'e' || suffix[0] == 'E') && suffix.size() > 1) {
    // Decimal exponent: "1e3", "5E-2".
    std::string_view e = suffix.substr(1);
    // std::from_chars does not accept a leading plus, so it is stepped over. The whole rest must
    // be consumed: "1e3x" and "1e+" are refused.
    const char* begin = e.data() + (e[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(begin, e.data() + e.size(), exponent);
    if (ec != std::errc() || ptr != e.data() + e.size() || begin == ptr) return bad();
    if (exponent > 40 || exponent < -40) return Fail("quantity exponent out of range");
  } else {
    return bad();
  }

  Int128 value = mantissa;
  Int128 divisor = 1;
  // The fraction digits go into the divisor, so "2.50" is held as 250 over 100.
  for (int k = 0; k < frac_digits; ++k) divisor *= 10;
  constexpr Int128 kLimit = static_cast<Int128>(std::numeric_limits<std::int64_t>::max());
  if (base == 2) {
    value <<= exponent;
  } else if (exponent >= 0) {
    // Tested after every step, so an oversized value stops early: "10E" reaches 10^19 on the last
    // of its 18 steps, which is over the limit of about 9.22 * 10^18.
    for (int k = 0; k < exponent; ++k) {
      value *= 10;
      if (value / divisor > kLimit) return Fail("quantity too large");
    }
  } else {
    // The divisor may stop growing once it passes the limit: as a power of ten it is then at least
    // 10^19, more than any mantissa, so the result is already 1, or 0 for a zero mantissa.
    for (int k = 0; k < -exponent && divisor <= kLimit; ++k) divisor *= 10;
  }
  // For "100m" this is (100 + 1000 - 1) / 1000 = 1. The sign is put back only at the end, so
  // rounding moves away from zero: "-1.5" gives -2.
  Int128 result = (value + divisor - 1) / divisor;  // rounds up, as quantities do
  if (result > kLimit) return Fail("quantity too large");
  return static_cast<std::int64_t>(negative ? -result : result);
}

// Gathers every problem before failing, so that one run reports them all. The split stream and the
// info buffer are parsed as flags, but pass only when left off and at 0.
Status ValidateLogging(const LoggingOptions& logging) {
  std::vector<Error> errs;
  bool permitted = false;
  for (auto f : kPermittedFormats) permitted = permitted || f == logging.format;
  if (!permitted) {
    errs.emplace_back(fmt::format("format: Invalid value: {}: Unsupported log format", gofmt::Quote(logging.format)));
  }
  if (logging.text_split_stream) {
    errs.emplace_back("options.text.splitStream: Forbidden: Feature LoggingAlphaOptions is disabled");
  }
  if (logging.text_info_buffer_size != 0) {
    errs.emplace_back("options.text.infoBufferSize: Forbidden: Feature LoggingAlphaOptions is disabled");
  }
  if (errs.empty()) return Ok();
  return Fail(Combine(errs));
}

// Port 0 is replaced too, so it does not ask the system for a free port.
int EffectiveWebhookPort(int port) { return port <= 0 ? kFallbackWebhookPort : port; }

// A given `dir` is returned unchanged. Otherwise the path is built under `tmpdir`, or under /tmp
// when that is empty; trailing slashes are dropped first, so "/var/tmp/" gives
// "/var/tmp/k8s-webhook-server/serving-certs".
std::string EffectiveCertDir(std::string_view dir, std::string_view tmpdir) {
  if (!dir.empty()) return std::string(dir);
  std::string base = tmpdir.empty() ? "/tmp" : std::string(tmpdir);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The loop above leaves a lone "/" in place; emptied here, it does not lead to a path with two
  // slashes at the start.
  if (base == "/") base.clear();
  return base + "/k8s-webhook-server/serving-certs";
}

}  // namespace orlan::cmd
