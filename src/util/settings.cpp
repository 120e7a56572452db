/*
 * Builds the default settings once, on first use, and shares them.
 */
#include "util/settings.hpp"

namespace orlan {

const Settings& Settings::Defaults() {
  static const Settings defaults;
  return defaults;
}

}  // namespace orlan
