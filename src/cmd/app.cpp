/*
 * Runs the process from its arguments to its exit status. The render and version commands are
 * answered first and return without touching the rest. Otherwise the options are parsed, logging
 * is configured, the shared tables are built, and the optional profiler, the probe and metrics
 * listeners and the webhook server are set up in that order. A step that reports an error ends the
 * run with a logged message and status 1. The serving state and the request capture are locals
 * declared before the server that uses them, so they are destroyed after it.
 */
#include "cmd/app.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "admin/observability.hpp"
#include "admin/profiler.hpp"
#include "api/registry.hpp"
#include "api/variable_catalogue.hpp"
#include "cmd/flags.hpp"
#include "cmd/render.hpp"
#include "cmd/signals.hpp"
#include "handlers/handlers.hpp"
#include "patches/patches.hpp"
#include "server/capture.hpp"
#include "server/extension_server.hpp"
#include "util/cpus.hpp"
#include "util/log.hpp"
#include "util/log_format.hpp"
#include "util/version.hpp"

namespace orlan::cmd {
namespace {

// The part after the last slash: "/usr/bin/orlan" gives "orlan", and a name without a slash is
// kept whole. A null argv0 falls back to a fixed name.
std::string ProgramName(const char* argv0) {
  std::string_view name = argv0 != nullptr ? argv0 : "orlan-extension";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

int Main(int argc, char** argv) {
  // Compared before any flag is parsed, so the command counts only as the first argument; what
  // follows it goes to RunRender as it stands.
  if (argc > 1 && argv[1] == kRenderCommand) {
    return RunRender(ProgramName(argv[0]), {argv + 2, argv + argc}, std::cin, std::cout, std::cerr);
  }
  if (argc > 1 && argv[1] == version::kVersionCommand) {
    const std::string program = ProgramName(argv[0]);
    if (argc > 2) {
      std::cerr << "Error: " << program << " " << version::kVersionCommand << " takes no arguments, got \"" << argv[2]
                << "\"\n";
      return 2;
    }
    std::cout << version::VersionLine(program) << "\n";
    return 0;
  }
  const log::Logger setup = log::Logger{}.WithName("main");

  Options opts;
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the beginning
  // of the range past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto exit_code = ParseCommandLine(ProgramName(argc > 0 ? argv[0] : nullptr), args, opts, std::cout, std::cerr)) {
    return *exit_code;
  }

  // Checked before Configure, so that refused logging options are never applied. The status is 1
  // here, while an argument the parser itself rejects gives 2.
  if (auto s = ValidateLogging(opts.logging); !s) {
    setup.Error(s.error(), "unable to start extension");
    return 1;
  }
  log::Configure(log::Settings{opts.logging.verbosity, opts.logging.vmodule});
  // Each request writes its lines in one batch (tens of KiB at the default
  // verbosity); the default 64 KiB pipe would block handlers on the reader.
  log::WidenPipe(STDERR_FILENO, log::kStderrPipeBytes);

  // Read-only data that every request shares, built before anything is served.
  api::Registry::Default();
  patches::BuildPatchTables();
  if (auto s = api::LoadVariableCatalogue(); !s) {
    setup.Error(s.error(), "failed to parse ORLAN variable definitions");
    return 1;
  }

  // Declared outside the `if` so that the profiler lives until Main returns.
  std::unique_ptr<admin::ProfilerServer> profiler;
  if (!opts.profiler_address.empty()) {
    setup.Info(log::Formatted("Profiler listening for requests at {}", opts.profiler_address));
    std::vector<std::string> cmdline(argv, argv + argc);
    profiler = std::make_unique<admin::ProfilerServer>(opts.profiler_address, std::move(cmdline), setup);
    profiler->Start();
  }

  // Probes and metrics over plain HTTP, up before the webhook server so that
  // readiness reports its start.
  server::ServingState serving_state;
  // Given the same serving_state as the webhook server below, which is how readiness can follow
  // that server's start. The result is kept in a local so that it lives as long as the serving
  // does.
  auto observability = admin::StartObservability(opts.health_probe_bind_address, opts.metrics_bind_address,
                                                 serving_state, log::Logger{}.WithName("observability"));
  if (!observability) {
    setup.Error(observability.error(), "unable to start the health probe and metrics listeners");
    return 1;
  }

  const char* tmpdir = std::getenv("TMPDIR");
  server::ServerOptions server_options;
  server_options.state = &serving_state;
  server_options.settings = opts.settings;
  server_options.port = EffectiveWebhookPort(opts.webhook_port);
  server_options.cert_dir = EffectiveCertDir(opts.webhook_cert_dir, tmpdir != nullptr ? tmpdir : "");
  // The flag checks let only values above 0 through for these three, so a value from the command
  // line does not wrap when it is made unsigned.
  server_options.max_connections = static_cast<std::size_t>(opts.max_connections);
  server_options.body_budget = static_cast<std::size_t>(opts.request_body_budget);
  server_options.memory_budget = static_cast<std::size_t>(opts.memory_budget);
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // The casts drop fractions of a millisecond: 1.5ms becomes 1ms. The timeout flags refuse less
  // than 1ms, so a timeout given there does not become 0; a shutdown delay of 999us does.
  server_options.body_timeout = duration_cast<milliseconds>(opts.request_body_timeout);
  server_options.stream_idle_timeout = duration_cast<milliseconds>(opts.stream_idle_timeout);
  server_options.write_timeout = duration_cast<milliseconds>(opts.write_timeout);
  server_options.shutdown_delay = duration_cast<milliseconds>(opts.shutdown_delay);
  server_options.handshake_timeout = duration_cast<milliseconds>(opts.tls_handshake_timeout);
  // Threads sized to the CPUs the process may use (a container's CPU limit,
  // not the node's core count).
  const unsigned cpus = cpus::UsableCpus();
  server_options.io_threads = cpus;
  // 0 stands for one handler thread per usable CPU.
  server_options.handler_threads = opts.handler_threads > 0 ? static_cast<unsigned>(opts.handler_threads) : cpus;
  setup.Info("thread pools sized", {{"cpus", std::to_string(cpus)},
                                    {"ioThreads", std::to_string(server_options.io_threads)},
                                    {"handlerThreads", std::to_string(server_options.handler_threads)}});
  // Made before the server, so that it outlives every handler that offers to it.
  std::unique_ptr<server::RequestCapture> capture;
  // Without a directory `capture` stays null, and that null is what Captured receives below.
  if (!opts.capture_requests.empty()) {
    const server::CaptureLimits limits;
    auto opened = server::RequestCapture::Open(opts.capture_requests, limits, log::Logger{}.WithName("capture"));
    if (!opened) {
      setup.Error(opened.error(), "cannot capture requests");
      return 1;
    }
    capture = std::move(*opened);
    setup.Info("capturing GeneratePatches requests: the files hold cluster variables, which may be secrets",
               {{"dir", opts.capture_requests},
                {"maxFiles", std::to_string(limits.max_files)},
                {"maxBytes", std::to_string(limits.max_bytes)}});
  }
  auto webhook = server::ExtensionServer::Create(server_options, log::Logger{}.WithName("webhook"));
  if (!webhook) {
    setup.Error(webhook.error(), "error creating webhook server");
    return 1;
  }

  const handlers::ExtensionHandlers handlers = handlers::NewExtensionHandlers(api::Registry::Default());
  const server::HandlerRegistration registrations[] = {
      {"ValidateTopology", "validate-topology", handlers::ServeValidateTopology(handlers)},
      {"GeneratePatches", "generate-patches", Captured(handlers::ServeGeneratePatches(handlers), capture.get())},
      {"DiscoverVariables", "discover-variables", handlers::ServeDiscoverVariables(handlers)},
  };
  // All handlers are added before Start, and the first one refused ends start-up, so the server
  // never runs with only some of them.
  for (const auto& registration : registrations) {
    if (auto s = (*webhook)->AddExtensionHandler(registration); !s) {
      setup.Error(s.error(), "error adding handler");
      return 1;
    }
  }

  // Installed only now, once the set-up that can fail is done; the token is what tells Start to
  // end.
  const std::stop_token stop = SetupSignalHandler();

  setup.Info("starting RuntimeExtension", {{"version", version::BuildVersion()}, {"pauseRetagFix", "enabled"}});
  if (auto s = (*webhook)->Start(stop); !s) {
    setup.Error(s.error(), "error running webhook server");
    return 1;
  }
  return 0;
}

}  // namespace orlan::cmd
