// Texts of the security settings that may be shown in log lines and errors:
// the image policy webhook's client key is replaced by a mask in all of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/orlan_types.hpp"
#include "api/templates.hpp"
#include "util/json.hpp"

namespace orlan::patches::security {

inline constexpr std::string_view kMask = "<redacted>";

// The record as JSON with a present client key replaced by the mask.
std::string MaskedSecurityJson(const api::v1alpha1::Security& security);
std::string MaskedWebhookSpecJson(const api::v1alpha1::WebhookSpec& spec);

// The raw security variable (or any text holding it) with every "clientKey"
// member masked. A text that parses as JSON (as sent or after Sanitize) is
// masked member by member, whatever escapes spell the member's name, and shown
// compact; any other text is masked by its spelling.
std::string MaskedRawSecurity(std::string_view raw);

// The file entries as a JSON list, each content shown except that of the
// client key file.
std::string MaskedFilesJson(const std::vector<api::File>& files);

}  // namespace orlan::patches::security
