// The command line of the extension: the service and logging flags, their
// parsing (underscores in flag names read as dashes; a positional argument or
// an unknown subcommand is a bad command line) into the options and the
// settings record that patches read, and the validation of the logging
// settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "util/error.hpp"
#include "util/settings.hpp"

namespace orlan::cmd {

inline constexpr int kDefaultWebhookPort = 8085;
inline constexpr int kFallbackWebhookPort = 9443;
inline constexpr std::string_view kDefaultCertDir = "/opt/app/certs/";
inline constexpr int kDefaultMaxConnections = 1024;
// Room for one body at the 64 MiB limit and a few more large ones at once.
inline constexpr std::int64_t kDefaultRequestBodyBudget = 256ll << 20;
// Everything clients make the process hold (bodies, headers, answers).
inline constexpr std::int64_t kDefaultMemoryBudget = 256ll << 20;

struct LoggingOptions {
  std::string format = "text";
  std::chrono::nanoseconds flush_frequency = std::chrono::seconds(5);
  int verbosity = 0;
  std::vector<std::pair<std::string, int>> vmodule;
  bool text_split_stream = false;
  std::int64_t text_info_buffer_size = 0;  // bytes
};

struct Options {
  std::string profiler_address;
  // Plain-HTTP listeners of the probes (/healthz, /readyz) and of /metrics;
  // empty (or "0") leaves them off.
  std::string health_probe_bind_address;
  std::string metrics_bind_address;
  int webhook_port = kDefaultWebhookPort;
  std::string webhook_cert_dir = std::string(kDefaultCertDir);
  std::string kubeconfig;  // accepted for compatibility; the service never contacts a cluster
  // --capture-requests: the directory GeneratePatches bodies are written to; empty: off.
  std::string capture_requests;
  // What patches read (the registry hosts of the pause image re-tag).
  Settings settings;
  // Limits of the HTTPS server against clients that hold resources.
  int max_connections = kDefaultMaxConnections;
  std::int64_t request_body_budget = kDefaultRequestBodyBudget;  // bytes
  std::int64_t memory_budget = kDefaultMemoryBudget;              // bytes
  std::chrono::nanoseconds request_body_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds stream_idle_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // Time from the first SIGINT/SIGTERM to the start of the drain, during
  // which /readyz answers 503 and the HTTPS port goes on serving.
  std::chrono::nanoseconds shutdown_delay{0};
  // Threads that run request handlers; 0: one per CPU the process may use.
  int handler_threads = 0;
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(5);
  LoggingOptions logging;
};

// Adds the logging flags and the service flags (profiler-address, webhook-port,
// webhook-cert-dir) to the flag set, writing into `opts`, which must outlive it.
void InitFlags(CLI::App& app, Options& opts);

// Adds the flags that other components of the process contribute (kubeconfig,
// the registry hosts of the pause image re-tag, which go to opts.settings).
// A registry host that is not a plain host[:port][/path] is a bad command line.
void AddComponentFlags(CLI::App& app, Options& opts);

// Rewrites the command line for the parser: underscores in flag names become
// dashes ("--webhook_port=1" -> "--webhook-port=1"), "-v=3" becomes "-v" "3"
// and an empty value after "=" ("--webhook-cert-dir=") becomes an empty
// argument of its own, which the parser takes as the value.
// Values, including values that follow a flag as the next argument, and every
// argument after "--" stay unchanged.
std::vector<std::string> NormalizeFlagNames(const CLI::App& app, std::vector<std::string> args);

// Runs the parser of `app` on `args` (the arguments after the program name,
// rewritten first by NormalizeFlagNames). Returns the exit status when the
// process must end now: 0 after printing the help (or the version) to `out`, 2 after printing
// "Error: <reason>" and the usage to `err`.
std::optional<int> RunParser(CLI::App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Parses the arguments after the program name into `opts`. Returns the exit
// status when the process must end now: 0 after printing the help or the
// version (--version) to `out`, 2 after printing the parser's error and the usage to `err`. A flag given
// twice keeps its last value, and every value given must be valid.
std::optional<int> ParseCommandLine(std::string_view program, const std::vector<std::string>& args, Options& opts,
                                    std::ostream& out, std::ostream& err);

// Kubernetes quantity text such as "512", "1K", "2Ki", "3M", "5Mi", "1.5Gi",
// "1e3", as a whole number of units (fractions round up).
Result<std::int64_t> ParseQuantity(std::string_view text);

// Checks the logging settings: only the "text" format exists, and the alpha
// options of the text format cannot be enabled.
Status ValidateLogging(const LoggingOptions& logging);

// The port that is served: values of 0 and below select 9443.
int EffectiveWebhookPort(int port);

// The certificate directory: an empty value selects
// $TMPDIR/k8s-webhook-server/serving-certs (/tmp when TMPDIR is empty).
std::string EffectiveCertDir(std::string_view dir, std::string_view tmpdir);

}  // namespace orlan::cmd
