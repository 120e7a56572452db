// Files of the resources/ folder, compiled into the binary.
#pragma once

#include <string_view>

namespace orlan::resources {

// The content of the resource at this path below resources/ (for example
// "variables/orlan.json"), or an empty view when there is none.
std::string_view Get(std::string_view name);

}  // namespace orlan::resources
