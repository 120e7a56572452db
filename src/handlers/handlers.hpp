// The three hook handlers of the extension and the serve functions the HTTPS
// server registers for them.
#pragma once

#include "api/registry.hpp"
#include "api/runtime.hpp"
#include "util/context.hpp"

namespace orlan::handlers {

class ExtensionHandlers {
 public:
  explicit ExtensionHandlers(const api::Decoder& decoder) : decoder_(&decoder) {}

  void DiscoverVariables(const Context& ctx, const runtime::DiscoverVariablesRequest& req,
                         runtime::DiscoverVariablesResponse& resp) const;
  void GeneratePatches(const Context& ctx, const runtime::GeneratePatchesRequest& req,
                       runtime::GeneratePatchesResponse& resp) const;
  void ValidateTopology(const Context& ctx, const runtime::ValidateTopologyRequest& req,
                        runtime::ValidateTopologyResponse& resp) const;

 private:
  const api::Decoder* decoder_;
};

ExtensionHandlers NewExtensionHandlers(const api::Registry& registry);

// Serve functions (decode the body, call the handler, encode the response) for
// the server's handler registration. The handlers object must outlive them.
runtime::HookServe ServeValidateTopology(const ExtensionHandlers& h);
runtime::HookServe ServeGeneratePatches(const ExtensionHandlers& h);
runtime::HookServe ServeDiscoverVariables(const ExtensionHandlers& h);

}  // namespace orlan::handlers
