// The reviewed documents under tests/golden/, which the end-to-end tests read
// too (harness.GOLDEN).
#pragma once

#include <string>
#include <string_view>

namespace orlan::testing {

// The path of tests/golden/<name>.
std::string GoldenPath(std::string_view name);

// The bytes of tests/golden/<name>; a failed expectation when it cannot be read.
std::string ReadGolden(std::string_view name);

}  // namespace orlan::testing
