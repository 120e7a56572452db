// The process settings that change what patches write: plain values, filled
// from the command line once at start-up (the flags module checks them) and
// handed to every request through its Context.
#pragma once

#include <string>
#include <string_view>

namespace orlan {

inline constexpr std::string_view kDefaultImageRegistryHost = "registry.orlan.io";
inline constexpr std::string_view kDefaultLegacyImageRegistryHost = "registry-legacy.orlan.io";

struct Settings {
  // The registry that release images are pulled from today.
  std::string default_image_registry_host{kDefaultImageRegistryHost};
  // The registry that older components still name; pause images from the
  // current registry also get a tag under this host.
  std::string legacy_image_registry_host{kDefaultLegacyImageRegistryHost};

  // The settings of a command line without flags; never changes.
  static const Settings& Defaults();
};

}  // namespace orlan
