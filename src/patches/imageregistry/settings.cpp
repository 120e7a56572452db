/*
 * Holds the two registry hosts in one process-wide object, which readers see through a const
 * reference; both setters share a helper that checks the value first.
 */
#include "patches/imageregistry/settings.hpp"

#include "util/shell.hpp"

namespace orlan::patches::imageregistry {
namespace {

RegistrySettings& Settings() {
  static RegistrySettings settings;
  return settings;
}

Status Set(std::string& target, std::string_view host, std::string_view flag) {
  // Returns before the assignment, so a refused host leaves the old value in place.
  ORLAN_RETURN_IF_ERROR(shell::ValidateRegistryHost(host, flag));
  target = host;
  return Ok();
}

}  // namespace

const RegistrySettings& GetRegistrySettings() { return Settings(); }

Status SetDefaultImageRegistryHost(std::string_view host) {
  return Set(Settings().default_image_registry_host, host, "--default-image-registry-host");
}

Status SetLegacyImageRegistryHost(std::string_view host) {
  return Set(Settings().legacy_image_registry_host, host, "--legacy-image-registry-host");
}

}  // namespace orlan::patches::imageregistry
