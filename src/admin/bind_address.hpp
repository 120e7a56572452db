// The addresses of the plain-HTTP listeners (probes, metrics, profiler) as
// the flags give them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace orlan::admin {

// A listener address "host:port", ":port" or "[v6]:port" split into host
// (empty: every interface) and port (0 to 65535).
Result<std::pair<std::string, int>> ParseBindAddress(std::string_view address);

// True when a bind address flag leaves its listener off ("" or "0").
inline bool BindAddressOff(std::string_view address) { return address.empty() || address == "0"; }

}  // namespace orlan::admin
