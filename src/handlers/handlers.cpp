/*
 * Turns the raw body of a hook request into the encoded response of that hook. The Serve functions
 * wrap the matching ExtensionHandlers method in MakeServe, which parses, decodes, calls and
 * encodes, so the methods see typed records alone and report failure through the status of the
 * response. GeneratePatches reads flavor and version from the settings, then hands each decoded
 * template to MutateTemplate through WalkTemplates. The handlers object keeps a pointer to one
 * decoder, which lives as long as the process.
 */
#include "handlers/handlers.hpp"

#include <fmt/format.h>

#include "api/variable_catalogue.hpp"
#include "handlers/topology_mutation.hpp"
#include "patches/patches.hpp"
#include "topologymutation/walker.hpp"
#include "util/log_format.hpp"

namespace orlan::handlers {
namespace {

// A missing key gives an empty view, so callers cannot tell it from a setting that is present but
// empty.
std::string_view Setting(const runtime::Settings& settings, std::string_view key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string_view{} : std::string_view(it->second);
}

// Serve function for a hook: parse the body into a per-request arena, decode the
// request record, run the handler, encode the response record.
template <class Request, class Response, class DecodeFn, class HandleFn>
runtime::HookServe MakeServe(std::string hook, DecodeFn decode, HandleFn handle) {
  runtime::HookServe s;
  s.hook = std::move(hook);
  s.serve = [decode, handle](const Context& ctx, std::string_view body) -> std::string {
    const log::LineBatch batch;  // the request's lines go out in one write
    Response resp;
    // Sized so that the parsed body usually fits its first block: a parsed
    // document takes about twice its text.
    json::monotonic_resource arena(2 * body.size() + 4096);
    // The parsed tree takes its memory from the arena, so neither it nor a view into it may be
    // kept after this call. A body of 1000 bytes gets a first block of 6096.
    auto parsed = ParseJson(body, &arena);
    // Bad JSON and, below, a record that does not decode are answered with an encoded failure
    // response; the handler is not called for either.
    if (!parsed) {
      resp.status = runtime::kStatusFailure;
      resp.message = "error unmarshalling request: " + parsed.error().message();
      return runtime::Encode(resp);
    }
    auto req = decode(*parsed);
    if (!req) {
      resp.status = runtime::kStatusFailure;
      resp.message = "error unmarshalling request: " + req.error().message();
      return runtime::Encode(resp);
    }
    // The handler returns nothing: its outcome is whatever status and message it leaves in resp.
    handle(ctx, *req, resp);
    return runtime::Encode(std::move(resp));
  };
  // Builds a failure in this hook's own response type from a message alone, without a request or a
  // handler.
  s.failure = [](std::string_view message) {
    Response resp;
    resp.status = runtime::kStatusFailure;
    resp.message = std::string(message);
    return runtime::Encode(resp);
  };
  return s;
}

}  // namespace

ExtensionHandlers NewExtensionHandlers(const api::Registry& registry) {
  // Built on the first call from that call's registry and kept for later calls, whatever registry
  // they pass. Static storage keeps the pointer inside the returned handlers valid.
  static const api::Decoder decoder(registry);
  return ExtensionHandlers(decoder);
}

void ExtensionHandlers::DiscoverVariables(const Context& ctx, const runtime::DiscoverVariablesRequest& req,
                                          runtime::DiscoverVariablesResponse& resp) const {
  const std::string_view flavor = Setting(req.settings, "flavor");
  ctx.logger.Info("DiscoverVariables called", {{"Flavor", flavor}});
  // The flavor decides between the full variable text and the short list. With another flavor, or
  // none, resp.variables is left untouched and the answer is still a success.
  if (flavor == patches::kFlavorOrlan) {
    resp.variables = api::Variables().full_text;
  } else if (flavor == patches::kFlavorOrlans || flavor == patches::kFlavorMarl) {
    resp.variables = api::Variables().short_list_text;
  }
  resp.status = runtime::kStatusSuccess;
}

void ExtensionHandlers::GeneratePatches(const Context& ctx, const runtime::GeneratePatchesRequest& req,
                                        runtime::GeneratePatchesResponse& resp) const {
  ctx.logger.Info("GeneratePatches is called");
  const std::string flavor(Setting(req.settings, "flavor"));
  const std::string version_text(Setting(req.settings, "version"));
  ctx.logger.Info(log::Formatted("Flavor: {}, Version: {}", flavor, version_text));

  std::string_view bare = version_text;
  // One leading v is dropped before parsing: v1.2.3 is parsed as 1.2.3. The logs and
  // MutateTemplate still get the text as it was received.
  if (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
  auto version = semver::Parse(bare);
  if (!version) {
    // Without a version no patch can be chosen: refuse the whole request.
    resp.status = runtime::kStatusFailure;
    resp.message = fmt::format("semver: Parse({}): {}", bare, version.error().message());
    ctx.logger.Error(Error(resp.message), "failed to parse ClusterClass version");
    return;
  }
  // The callback borrows flavor, version_text and version from this call's stack, so it must not
  // be kept after WalkTemplates returns.
  topologymutation::WalkTemplates(ctx, *decoder_, req, resp,
                                  [&flavor, &version_text, &version](const Context& c, api::DecodedObject& object,
                                                                     const VariableMap& vars,
                                                                     const runtime::HolderReference& holder) {
                                    return MutateTemplate(c, flavor, version_text, *version, object, vars, holder);
                                  });
}

void ExtensionHandlers::ValidateTopology(const Context& ctx, const runtime::ValidateTopologyRequest& /*req*/,
                                         runtime::ValidateTopologyResponse& resp) const {
  // The request is not looked at: every topology is accepted.
  ctx.logger.Info("ValidateTopology called");
  resp.status = runtime::kStatusSuccess;
}

runtime::HookServe ServeValidateTopology(const ExtensionHandlers& h) {
  return MakeServe<runtime::ValidateTopologyRequest, runtime::ValidateTopologyResponse>(
      "ValidateTopology", runtime::DecodeValidateTopologyRequest,
      [&h](const Context& c, const runtime::ValidateTopologyRequest& rq, runtime::ValidateTopologyResponse& rs) {
        h.ValidateTopology(c, rq, rs);
      });
}

runtime::HookServe ServeGeneratePatches(const ExtensionHandlers& h) {
  return MakeServe<runtime::GeneratePatchesRequest, runtime::GeneratePatchesResponse>(
      "GeneratePatches", runtime::DecodeGeneratePatchesRequest,
      [&h](const Context& c, const runtime::GeneratePatchesRequest& rq, runtime::GeneratePatchesResponse& rs) {
        rs.encoded.emplace();  // items are encoded as they are made, not kept as records
        h.GeneratePatches(c, rq, rs);
      });
}

runtime::HookServe ServeDiscoverVariables(const ExtensionHandlers& h) {
  return MakeServe<runtime::DiscoverVariablesRequest, runtime::DiscoverVariablesResponse>(
      "DiscoverVariables", runtime::DecodeDiscoverVariablesRequest,
      [&h](const Context& c, const runtime::DiscoverVariablesRequest& rq, runtime::DiscoverVariablesResponse& rs) {
        h.DiscoverVariables(c, rq, rs);
      });
}

}  // namespace orlan::handlers
