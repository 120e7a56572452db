/*
 * Checks how handlers are registered under paths, found again by request target and served. The
 * tests fill a Routes table with fake handlers that echo their hook and the request body, look
 * routes up with Find and pass them to ServeRequest or ServeReadError. A handler's failure, an
 * exception or an unreadable body still gives status 200, with the failure told in the JSON body;
 * an unknown path gives a plain 404. Discovery is tested through the same path, as a route whose
 * answer lists the others.
 */
#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/json.hpp"

namespace orlan::server {
namespace {

// A handler that answers its hook name; `failure` encodes the message.
runtime::HookServe FakeServe(std::string hook, bool throws = false) {
  runtime::HookServe s;
  s.hook = hook;
  // The body is pasted in without escaping, so the answer is valid JSON only for bodies free of
  // quotes and backslashes.
  s.serve = [hook, throws](const Context&, std::string_view body) -> std::string {
    if (throws) throw std::runtime_error("boom");
    return "{\"hook\":\"" + hook + "\",\"body\":\"" + std::string(body) + "\"}";
  };
  s.failure = [](std::string_view message) {
    return "{\"status\":\"Failure\",\"message\":\"" + std::string(message) + "\"}";
  };
  return s;
}

// Registers three handlers in a fixed order and then discovery; the discovery test relies on that
// order when it compares the list.
Routes ThreeHandlers() {
  Routes routes;
  for (auto [hook, name] :
       {std::pair{"ValidateTopology", "validate-topology"}, std::pair{"GeneratePatches", "generate-patches"},
        std::pair{"DiscoverVariables", "discover-variables"}}) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_TRUE(routes.Add({hook, name, FakeServe(hook)}));
  }
  EXPECT_TRUE(routes.AddDiscovery());
  return routes;
}

TEST(HandlerPath, LowerCasesHookAndName) {
  EXPECT_EQ(HandlerPath("hooks.runtime.cluster.x-k8s.io", "v1alpha1", "GeneratePatches", "generate-patches"),
            "/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches/generate-patches");
  // An empty name drops the last segment together with its slash.
  EXPECT_EQ(HandlerPath("g", "v1", "Discovery", ""), "/g/v1/discovery");
  EXPECT_EQ(HandlerPath("g", "v1", "ValidateTopology", "My-Handler"), "/g/v1/validatetopology/my-handler");
}

TEST(Routes, RejectsUnknownHooksDuplicatePathsAndMismatchedHandlers) {
  Routes routes;
  auto unknown = routes.Add({"NoSuchHook", "x", FakeServe("NoSuchHook")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "hook \"NoSuchHook\" does not exist in catalog");

  ASSERT_TRUE(routes.Add({"GeneratePatches", "generate-patches", FakeServe("GeneratePatches")}));
  // The name differs only in letter case; paths are lower-cased on registration, so it lands on
  // the path already taken.
  auto dup = routes.Add({"GeneratePatches", "Generate-Patches", FakeServe("GeneratePatches")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "there is already a handler registered for path "
            "\"/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches/generate-patches\"");

  // The route is declared for one hook while its handler serves another; Add refuses this instead
  // of answering with the wrong kind of response.
  EXPECT_FALSE(routes.Add({"ValidateTopology", "v", FakeServe("GeneratePatches")}));
}

TEST(Routes, FindsExactPathsIgnoringTheQuery) {
  const Routes routes = ThreeHandlers();
  const std::string base = "/hooks.runtime.cluster.x-k8s.io/v1alpha1/";
  for (const char* path : {"discovery", "validatetopology/validate-topology", "generatepatches/generate-patches",
                           "discovervariables/discover-variables"}) {
    EXPECT_NE(routes.Find(base + path), nullptr) << path;
  }
  // The query is cut off before the look-up, so parameters added by the caller do not hide the
  // route.
  EXPECT_NE(routes.Find(base + "discovery?timeout=10s"), nullptr);
  // A missing name, a trailing slash and an extra segment find nothing. Neither does upper case:
  // registration lower-cases a path, but a look-up compares the target as it was sent.
  for (const char* path : {"generatepatches", "generatepatches/", "discovery/", "GeneratePatches/generate-patches",
                           "generatepatches/generate-patches/x"}) {
    EXPECT_EQ(routes.Find(base + path), nullptr) << path;
  }
  EXPECT_EQ(routes.Find("/"), nullptr);
}

TEST(Routes, DiscoveryListsTheOtherHandlersWithoutTimeoutOrPolicy) {
  const Routes routes = ThreeHandlers();
  const Route* discovery = routes.Find("/hooks.runtime.cluster.x-k8s.io/v1alpha1/discovery");
  ASSERT_NE(discovery, nullptr);
  // Discovery does not read the request body, so text that is not JSON still gets a Success
  // answer.
  const Reply reply = ServeRequest(*discovery, Context{}, "not even json");
  EXPECT_EQ(reply.status, 200u);
  auto doc = ParseJson(reply.body);
  ASSERT_TRUE(doc) << reply.body;
  const auto& o = doc->as_object();
  EXPECT_EQ(o.at("status"), "Success");
  EXPECT_EQ(o.at("kind"), "DiscoveryResponse");
  const auto& handlers = o.at("handlers").as_array();
  // Four routes are registered, but discovery leaves itself out of the list.
  ASSERT_EQ(handlers.size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : handlers) {
    const auto& ho = h.as_object();
    EXPECT_FALSE(ho.contains("timeoutSeconds"));
    EXPECT_FALSE(ho.contains("failurePolicy"));
    EXPECT_EQ(ho.at("requestHook").at("apiVersion"), "hooks.runtime.cluster.x-k8s.io/v1alpha1");
    got.emplace_back(std::string(ho.at("name").as_string()), std::string(ho.at("requestHook").at("hook").as_string()));
  }
  const std::vector<std::pair<std::string, std::string>> want = {{"validate-topology", "ValidateTopology"},
                                                                 {"generate-patches", "GeneratePatches"},
                                                                 {"discover-variables", "DiscoverVariables"}};
  EXPECT_EQ(got, want);
}

TEST(ServeRequest, HandlerResultReadErrorsAndThrowingHandlers) {
  Routes routes;
  ASSERT_TRUE(routes.Add({"GeneratePatches", "ok", FakeServe("GeneratePatches")}));
  ASSERT_TRUE(routes.Add({"GeneratePatches", "throws", FakeServe("GeneratePatches", true)}));
  const std::string base = "/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches/";
  const Route* ok = routes.Find(base + "ok");
  const Route* throws = routes.Find(base + "throws");

  Reply r = ServeRequest(*ok, Context{}, "abc");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "{\"hook\":\"GeneratePatches\",\"body\":\"abc\"}");

  // No handler runs here; the route is still needed because its failure function encodes the
  // answer for that hook.
  r = ServeReadError(*ok, "http: request body too large");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"status\":\"Failure\",\"message\":\"error reading request: http: request body too large\"}");

  std::string captured;
  // The sink points at a local string, so it must be reset before the string goes out of scope, or
  // later log lines would write to freed memory.
  log::SetSinkForTesting(&captured);
  // The exception must not leave ServeRequest: its text goes into the failure message after
  // "unexpected error: ", and a line is logged.
  r = ServeRequest(*throws, Context{}, "");
  log::SetSinkForTesting(nullptr);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"status\":\"Failure\",\"message\":\"unexpected error: boom\"}");
  EXPECT_NE(captured.find("unexpected error while serving request"), std::string::npos);

  r = NotFound();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "404 page not found\n");
}

}  // namespace
}  // namespace orlan::server
