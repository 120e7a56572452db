/*
 * Maps lower-case URL paths to hook handlers and turns a request body into a reply with its
 * counts. Handlers are added first and discovery last, because its answer is encoded from the
 * routes present at that moment. A request is then looked up with Find and answered by
 * ServeRequest, by ServeReadError when its body could not be read, or by NotFound when no route
 * matches. Handler failures travel as HTTP 200 with a "Failure" record, so the counts take the
 * outcome from the reply's body and not from its status alone.
 */
#include "server/routes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "util/gofmt.hpp"

namespace orlan::server {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Folds A to Z and leaves other bytes as they are, whatever the locale, so a path does not
  // depend on the environment.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Encodes the "Failure" record of the route's hook; a failure of the encoder
// itself becomes HTTP 500.
Reply FailureReply(const Route& route, std::string_view message) {
  try {
    return Reply{200, "application/json", route.registration.serve.failure(message)};
  } catch (const std::exception& e) {
    return Reply{500, "text/plain; charset=utf-8", fmt::format("unable to marshal response: {}\n", e.what())};
  }
}

}  // namespace

std::string HandlerPath(std::string_view group, std::string_view version, std::string_view hook,
                        std::string_view name) {
  if (name.empty()) return fmt::format("/{}/{}/{}", group, version, Lower(hook));
  return fmt::format("/{}/{}/{}/{}", group, version, Lower(hook), Lower(name));
}

Status Routes::Add(HandlerRegistration registration) {
  if (runtime::FindHook(registration.hook) == nullptr) {
    return Fail(Error(fmt::format("hook {} does not exist in catalog", gofmt::Quote(registration.hook))));
  }
  // The serve functions decode and encode the records of one hook: it must be
  // the hook the handler is registered for.
  const auto& serve = registration.serve;
  if (!serve.serve || !serve.failure || (!serve.hook.empty() && serve.hook != registration.hook)) {
    return Fail(Error(fmt::format("handler {} does not serve the request and response types of hook {}",
                                  gofmt::Quote(registration.name), gofmt::Quote(registration.hook))));
  }
  // Braces evaluate their parts from left to right, so the path is built from the registration
  // before the registration is moved away.
  Route route{HandlerPath(runtime::kGroup, runtime::kVersion, registration.hook, registration.name),
              std::move(registration)};
  if (by_path_.contains(route.path)) {
    return Fail(Error(fmt::format("there is already a handler registered for path {}", gofmt::Quote(route.path))));
  }
  route.stats = &Stats().Hook(route.registration.hook);
  std::string path = route.path;
  auto [it, inserted] = by_path_.emplace(std::move(path), std::move(route));
  // Map nodes stay where they are when more routes are inserted, so this pointer remains valid
  // while the map lives.
  order_.push_back(&it->second);
  return Ok();
}

Status Routes::AddDiscovery() {
  runtime::DiscoveryResponse discovery;
  discovery.status = std::string(runtime::kStatusSuccess);
  // Handlers added after this loop are missing from the answer. They are listed in registration
  // order.
  for (const Route* r : order_) {
    if (r->registration.hook == "Discovery") continue;
    discovery.handlers.push_back({r->registration.name, r->registration.hook});
  }
  // The answer never changes, so it is encoded once.
  std::string encoded = runtime::Encode(discovery);
  runtime::HookServe serve;
  serve.hook = "Discovery";
  serve.serve = [encoded](const Context&, std::string_view) { return encoded; };
  serve.failure = [](std::string_view message) {
    runtime::DiscoveryResponse r;
    r.status = std::string(runtime::kStatusFailure);
    r.message = std::string(message);
    return runtime::Encode(r);
  };
  if (auto s = Add(HandlerRegistration{"Discovery", "", std::move(serve)}); !s) return s;
  // The lookup cannot miss: Add has just stored the route under this same path. A second
  // AddDiscovery call does not get here, since Add refuses the duplicate path.
  by_path_.find(HandlerPath(runtime::kGroup, runtime::kVersion, "Discovery", ""))->second.inline_serve = true;
  return Ok();
}

const Route* Routes::Find(std::string_view target) const {
  // "/g/v/hook/name?timeout=10s" is looked up as "/g/v/hook/name". The target is not lower-cased,
  // so one with capitals in the hook or name finds nothing.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  auto it = by_path_.find(target);
  return it == by_path_.end() ? nullptr : &it->second;
}

Outcome ClassifyReply(const Reply& reply) {
  if (reply.status != 200) return Outcome::kHttpError;
  // {"apiVersion":"<group/version>","kind":"<Kind>Response","status":"...": the
  // first "status" member lies within the first couple of hundred bytes.
  static constexpr std::string_view kStatus = "\"status\":\"";
  const std::string_view front = std::string_view(reply.body).substr(0, 256);
  const auto at = front.find(kStatus);
  if (at == std::string_view::npos) return Outcome::kFailure;
  // The value is cut from the whole body and not from `front`: the 10-byte key may start as late
  // as byte 246, which leaves its value wholly beyond the 256 searched.
  const std::string_view value = std::string_view(reply.body).substr(at + kStatus.size());
  // The closing quote must follow at once, or a longer word that merely begins with the success
  // status would count as success.
  if (value.starts_with(runtime::kStatusSuccess) && value.substr(runtime::kStatusSuccess.size()).starts_with('"')) {
    return Outcome::kSuccess;
  }
  return Outcome::kFailure;
}

namespace {

Reply Serve(const Route& route, const Context& ctx, std::string_view body) {
  try {
    return Reply{200, "application/json", route.registration.serve.serve(ctx, body)};
  } catch (const std::exception& e) {
    ctx.logger.ErrorText("unexpected error while serving request", {{"path", route.path}, {"error", e.what()}});
    // The caller still gets HTTP 200 here, with the error text in the record. The status becomes
    // 500 when encoding that record throws as well.
    return FailureReply(route, fmt::format("unexpected error: {}", e.what()));
  } catch (...) {
    ctx.logger.ErrorText("unexpected error while serving request", {{"path", route.path}, {"error", "unknown"}});
    return FailureReply(route, "unexpected error: unknown");
  }
}

void CountReply(HookStats* stats, const Reply& reply) {
  if (stats == nullptr) return;
  stats->CountOutcome(ClassifyReply(reply));
  stats->response_bytes.Observe(reply.body.size());
}

}  // namespace

Reply ServeRequest(const Route& route, const Context& ctx, std::string_view body) {
  HookStats* stats = route.stats;
  if (stats == nullptr) return Serve(route, ctx, body);
  // Serve turns a handler's exception into a reply, so the matching fetch_sub still runs after
  // one. The time measured is the handler's, without the reading of the body.
  stats->in_flight.fetch_add(1, std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  Reply reply = Serve(route, ctx, body);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  stats->in_flight.fetch_sub(1, std::memory_order_relaxed);
  stats->duration.Observe(static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count()));
  stats->request_bytes.Observe(body.size());
  CountReply(stats, reply);
  return reply;
}

Reply ServeReadError(const Route& route, std::string_view cause) {
  Reply reply = FailureReply(route, fmt::format("error reading request: {}", cause));
  // The outcome and the reply size are counted, but no duration or request size, as no handler ran
  // and the body is incomplete. Those two therefore hold fewer entries than the outcomes.
  CountReply(route.stats, reply);
  return reply;
}

Reply NotFound() {
  Reply reply{404, "text/plain; charset=utf-8", "404 page not found\n"};
  // Without a route there is no hook to count under, so the 404 goes to the unrouted counts.
  Stats().Unrouted().CountOutcome(Outcome::kHttpError);
  return reply;
}

}  // namespace orlan::server
