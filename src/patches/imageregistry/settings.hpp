// Process settings of the image registry patches: the two registry hosts of the
// pause image re-tag command. Main sets them from the command line once, before
// the server accepts requests; afterwards they are only read.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orlan::patches::imageregistry {

inline constexpr std::string_view kDefaultImageRegistryHost = "registry.orlan.io";
inline constexpr std::string_view kDefaultLegacyImageRegistryHost = "registry-legacy.orlan.io";

struct RegistrySettings {
  // The registry that release images are pulled from today.
  std::string default_image_registry_host{kDefaultImageRegistryHost};
  // The registry that older components still name; pause images from the
  // current registry also get a tag under this host.
  std::string legacy_image_registry_host{kDefaultLegacyImageRegistryHost};
};

// The settings in effect.
const RegistrySettings& GetRegistrySettings();

// Set one host. The value must be a plain host[:port][/path]; anything else is
// refused with an error naming the flag, and the setting keeps its value.
Status SetDefaultImageRegistryHost(std::string_view host);
Status SetLegacyImageRegistryHost(std::string_view host);

}  // namespace orlan::patches::imageregistry
