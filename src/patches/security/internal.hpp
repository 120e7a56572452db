// Small helpers shared by the files of this family.
#pragma once

#include <string>
#include <string_view>

#include "api/orlan_types.hpp"
#include "api/runtime.hpp"
#include "patches/security/security.hpp"

namespace orlan::patches::security {

// The event rate limit text of the raw variable JSON: every leading and
// trailing double quote removed, nothing unescaped.
std::string EventRateLimitText(std::string_view raw);

// security.imagePolicy.webhook.enabled and .pullAlways, present and true.
bool WebhookEnabled(const api::v1alpha1::Security& security);
bool PullAlways(const api::v1alpha1::Security& security);

// The decision record as JSON for log lines, client key masked.
std::string PodSecurityObjectJson(const PodSecurityStandardObject& object);

}  // namespace orlan::patches::security
