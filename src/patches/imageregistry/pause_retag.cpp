// The re-tag of pause images: nodes of newer Kubernetes versions look for the
// pause image under the legacy registry host, so each one held under the
// default host gets a second tag there.
#include <fmt/format.h>

#include "patches/imageregistry/imageregistry.hpp"

namespace orlan::patches::imageregistry {
namespace {

// The text as a sed regular expression matching itself (the registry hosts
// hold no other special character).
std::string SedLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.' || c == '[' || c == ']' || c == '*' || c == '^' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string PauseRetagCommand(const Settings& settings) {
  // POSIX shell throughout (node commands run under sh): the new name is the
  // old one with the first occurrence of the default host replaced.
  return fmt::format(
      "for img in $(ctr -n k8s.io images ls -q 2>/dev/null | grep '{0}/orlan/pause:'); do ctr -n k8s.io images tag "
      "\"$img\" \"$(printf '%s\\n' \"$img\" | sed 's|{1}/|{2}/|')\" 2>/dev/null || true; done",
      settings.default_image_registry_host, SedLiteral(settings.default_image_registry_host),
      settings.legacy_image_registry_host);
}

}  // namespace orlan::patches::imageregistry
