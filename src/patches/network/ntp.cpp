// NTP servers of the control-plane and Linux worker nodes.
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/network/network.hpp"
#include "util/gofmt.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::network {
namespace {

// The servers of ntpServers; std::nullopt when there is nothing to set (absent,
// null or an empty list).
Result<std::optional<std::vector<std::string>>> ntpServers(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(
      const auto& servers, helpers::DecodeVariable<std::vector<std::string>>(
                        vars, "ntpServers", "could not load ntpServers variable", "unmarshal ntpServers variable"));
  if (!servers.has_value() || servers->empty()) return std::nullopt;
  // The bootstrap provider writes each server unquoted as a YAML list item of
  // the user data.
  for (size_t i = 0; i < servers->size(); ++i) {
    if (auto problem = helpers::NTPServerProblem((*servers)[i])) {
      return Fail(helpers::InvalidVariable("ntpServers", fmt::format("ntpServers[{}]", i), *problem));
    }
  }
  return servers;
}

// Writes the ntp record of the configuration anew: whatever it held before is dropped.
void setNTP(const Context& ctx, const api::KubeadmConfigSpec& spec, const std::vector<std::string>& servers) {
  ctx.logger.Info(log::Formatted("set NTP servers: {}", gofmt::List(servers)));
  spec.SetNTP(servers, true);
}

}  // namespace

Status PatchNtpServersForKCP(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                             const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto servers, ntpServers(vars));
  if (servers.has_value()) setNTP(ctx, tpl.MutableSpec(), *servers);
  return Ok();
}

Status PatchNtpServersForKubeadmConfig(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                       const runtime::HolderReference&) {
  return common::ForLinuxWorker(vars, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto servers, ntpServers(vars));
    if (servers.has_value()) setNTP(ctx, tpl.MutableSpec(), *servers);
    return Ok();
  });
}

}  // namespace orlan::patches::network
