// The hook handler registrations of the extension server: the map from URL
// path to handler, the discovery response built from it, and the serving of one
// request once its body is read. Knows nothing of sockets, so both HTTP
// versions share it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime.hpp"
#include "server/metrics.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::server {

// One handler as Main registers it.
struct HandlerRegistration {
  std::string hook;  // catalogue name, e.g. "GeneratePatches"
  std::string name;  // handler name, e.g. "generate-patches"; empty for discovery
  runtime::HookServe serve;
};

// A stored registration under its path.
struct Route {
  std::string path;
  HandlerRegistration registration;
  // Answered on the connection's own thread: the handler reads no body and
  // costs nothing (discovery), so it never waits behind other requests.
  bool inline_serve = false;
  // The hook's counts, resolved when the route is added.
  HookStats* stats = nullptr;
};

// "/group/version/hook/name" with hook and name in lower case; without the last
// part when the name is empty.
std::string HandlerPath(std::string_view group, std::string_view version, std::string_view hook, std::string_view name);

// An HTTP answer ready to be written.
struct Reply {
  unsigned status = 200;
  std::string_view content_type = "application/json";
  std::string body;
};

class Routes {
 public:
  // Checks the hook against the catalogue and the path against earlier
  // registrations, then stores the registration.
  Status Add(HandlerRegistration registration);

  // Registers the discovery handler, which lists every handler registered so far.
  Status AddDiscovery();

  // The route of a request target (the query is ignored), or nullptr.
  const Route* Find(std::string_view target) const;

  // Routes in registration order.
  const std::vector<const Route*>& InOrder() const { return order_; }

 private:
  std::map<std::string, Route, std::less<>> by_path_;
  std::vector<const Route*> order_;
};

// What an answer said: its HTTP status, or the "status" member of the response
// record, read from the front of the encoding where the record keeps it
// (after apiVersion and kind) instead of parsing the whole body.
Outcome ClassifyReply(const Reply& reply);

// Runs the handler on a request whose body was read in full. Anything the
// handler throws is answered as the hook's "Failure" record. Counts the
// request, its outcome, duration and body sizes under the route's hook.
Reply ServeRequest(const Route& route, const Context& ctx, std::string_view body);

// Answers a request whose body could not be read: the hook's "Failure" record
// with "error reading request: <cause>".
Reply ServeReadError(const Route& route, std::string_view cause);

// The answer for paths without a handler.
Reply NotFound();

}  // namespace orlan::server
