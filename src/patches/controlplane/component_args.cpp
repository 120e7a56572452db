/*
 * Loads the argument-map variables that the component patches start from and renders such maps for
 * the log.
 */
#include "patches/controlplane/component_args.hpp"

#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "util/gofmt.hpp"

namespace orlan::patches::controlplane {

std::string_view TLSMinVersionFor(const api::v1alpha1::Security& security) {
  const auto& protocol = security.minimumTLSProtocol;
  // The optional is tested before it is read, so an unset protocol takes the VersionTLS13 branch.
  return protocol && *protocol == "tls_1.2" ? "VersionTLS12" : "VersionTLS13";
}

std::string SettingArgsLine(std::string_view name, const api::StringMap& args) {
  return fmt::format("Setting {} {}", name, gofmt::Map(args));
}

Result<std::optional<api::StringMap>> LoadArgsVariable(const Context& ctx, const VariableMap& vars,
                                                       std::string_view name, std::string_view load_text) {
  ORLAN_ASSIGN_OR_RETURN(const auto& args, helpers::DecodeVariable<api::StringMap>(
                                        vars, name, load_text, fmt::format("unmarshal {} variable", name)));
  if (args.has_value()) ctx.logger.Info(SettingArgsLine(name, *args));
  // args is a const reference, so this copies the map; callers may add defaults without changing
  // the decoded value.
  return args;
}

}  // namespace orlan::patches::controlplane
