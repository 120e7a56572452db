// The cluster variables of one template: variable name to the value's raw JSON
// text. Ordered, so that anything iterating it is deterministic.
#pragma once

#include <map>
#include <string>

namespace orlan {

using VariableMap = std::map<std::string, std::string, std::less<>>;

}  // namespace orlan
