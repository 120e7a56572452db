// Reads a YAML document back into a JSON tree (libyaml's parser), so tests can
// compare what a node would read rather than the exact whitespace. Plain
// scalars resolve as the YAML 1.2 core schema does (null, booleans, integers,
// floats); integers beyond int64 stay texts; quoted scalars are always texts.
#pragma once

#include <string_view>

#include "util/json.hpp"

namespace orlan::testing {

// The document as JSON; a string holding "YAML ERROR" when it does not parse.
json::value ParseYaml(std::string_view text);

}  // namespace orlan::testing
