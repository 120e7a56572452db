// The request context handed to handlers, drivers and patches: the logger and
// the two request values that the mutation function logs.
#pragma once

#include <string>

#include "util/log.hpp"

namespace orlan {

struct Context {
  log::Logger logger;
  std::string cluster_class_version;  // the "version" setting as received
  std::string flavor;                 // the "flavor" setting
};

}  // namespace orlan
