// Helpers shared by the patches that set the command-line arguments of the
// control-plane components (API server, controller manager, scheduler, etcd)
// and of the kubelet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/orlan_types.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::controlplane {

// The tls-min-version value for a security record: "VersionTLS12" when
// minimumTLSProtocol is exactly "tls_1.2", "VersionTLS13" in every other case.
std::string_view TLSMinVersionFor(const api::v1alpha1::Security& security);

// Reads the argument-map variable `name` (Sanitize, then a map of text to text;
// JSON null gives an empty map) and logs "Setting <name> map[...]".
// std::nullopt when the variable is absent. Errors: "<load_text>: <cause>",
// "unmarshal <name> variable: <cause>".
Result<std::optional<api::StringMap>> LoadArgsVariable(const Context& ctx, const VariableMap& vars,
                                                       std::string_view name, std::string_view load_text);

// "Setting <name> map[k1:v1 k2:v2]" (keys sorted).
std::string SettingArgsLine(std::string_view name, const api::StringMap& args);

// Sets args[key] = value unless the key is already there.
inline void SetDefault(api::StringMap& args, std::string_view key, std::string_view value) {
  if (args.find(key) == args.end()) args.emplace(std::string(key), std::string(value));
}

}  // namespace orlan::patches::controlplane
