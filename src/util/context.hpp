// The request context handed to handlers, drivers and patches: the logger and
// the process settings.
#pragma once

#include "util/log.hpp"
#include "util/settings.hpp"

namespace orlan {

struct Context {
  log::Logger logger;
  // The settings Main built from the command line, which live as long as the
  // process; a Context made without them sees the defaults.
  const Settings& settings = Settings::Defaults();
};

}  // namespace orlan
