/*
 * Masks the image policy webhook's client key in text meant for display. Typed records and file
 * entries are copied and changed in the copy, so the caller's settings keep the real key. Raw text
 * is parsed and walked recursively instead.
 */
#include "patches/security/masking.hpp"

#include "api/codec.hpp"
#include "helpers/variables.hpp"
#include "patches/security/security.hpp"

namespace orlan::patches::security {
namespace {

void MaskClientKeys(json::value& v) {
  if (json::object* o = v.if_object()) {
    for (auto& member : *o) {
      if (member.key() == "clientKey") {
        // The whole value is replaced, whatever its type, so an object or list under this name is
        // not descended into.
        member.value() = kMask;
      } else {
        MaskClientKeys(member.value());
      }
    }
  } else if (json::array* a = v.if_array()) {
    for (auto& element : *a) MaskClientKeys(element);
  }
}

}  // namespace

std::string MaskedSecurityJson(const api::v1alpha1::Security& security) {
  api::v1alpha1::Security copy = security;
  if (copy.imagePolicy && copy.imagePolicy->webhook && copy.imagePolicy->webhook->spec &&
      copy.imagePolicy->webhook->spec->clientKey) {
    copy.imagePolicy->webhook->spec->clientKey = std::string(kMask);
  }
  return api::EncodeJson(copy);
}

std::string MaskedWebhookSpecJson(const api::v1alpha1::WebhookSpec& spec) {
  api::v1alpha1::WebhookSpec copy = spec;
  if (copy.clientKey) copy.clientKey = std::string(kMask);
  return api::EncodeJson(copy);
}

std::string MaskedRawSecurity(std::string_view raw) {
  // The unaltered text comes first, so input that is already JSON is masked without passing
  // through Sanitize.
  for (const std::string& text : {std::string(raw), helpers::Sanitize(raw)}) {
    if (auto parsed = ParseJson(text)) {
      MaskClientKeys(*parsed);
      return ToJson(*parsed);
    }
  }
  return helpers::MaskSecurityClientKey(raw);
}

std::string MaskedFilesJson(const std::vector<api::File>& files) {
  json::array out;
  for (api::File f : files) {
    // Empty content stays empty, so the output still tells a missing key from a masked one.
    if (f.path == kImagePolicyServiceClientKeyPath && !f.content.empty()) f.content = kMask;
    out.emplace_back(f.ToJson());
  }
  return ToJson(out);
}

}  // namespace orlan::patches::security
