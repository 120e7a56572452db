// Request bodies as the server hands them to the hooks: GeneratePatches (decode
// and the whole handler: template decode, variable merge, every patch, the
// diff) and DiscoverVariables. Whatever the body, the answer is a well-formed
// response record with status Success or Failure.
#include "api/registry.hpp"
#include "handlers/handlers.hpp"
#include "support/fuzz.hpp"
#include "util/log.hpp"

namespace {

using namespace orlan;

std::string* log_lines = nullptr;

void CheckResponse(const std::string& answer, std::string_view hook) {
  auto parsed = ParseJson(answer);
  fuzz::Check(parsed.has_value() && parsed->is_object(), "the answer is not a JSON object", answer);
  const json::string* status = FindString(parsed->get_object(), "status");
  fuzz::Check(status != nullptr && (*status == "Success" || *status == "Failure"),
              "the answer has no status Success or Failure", std::string(hook) + ": " + answer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines are produced as in the server, into memory instead of stderr.
  log_lines = new std::string;
  log::SetSinkForTesting(log_lines);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const handlers::ExtensionHandlers handlers = handlers::NewExtensionHandlers(api::Registry::Default());
  static const runtime::HookServe generate = handlers::ServeGeneratePatches(handlers);
  static const runtime::HookServe discover = handlers::ServeDiscoverVariables(handlers);

  std::string_view body = fuzz::AsText(data, size);
  CheckResponse(generate.serve(Context{}, body), "GeneratePatches");
  CheckResponse(discover.serve(Context{}, body), "DiscoverVariables");
  log_lines->clear();
  return 0;
}
