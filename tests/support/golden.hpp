// The reviewed documents under tests/golden/, which the end-to-end tests read
// too (harness.GOLDEN).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orlan::testing {

// The path of tests/golden/<name>.
std::string GoldenPath(std::string_view name);

// The bytes of tests/golden/<name>; a failed expectation when it cannot be read.
std::string ReadGolden(std::string_view name);

// tests/golden/<name> with each ${key} replaced by its value (the placeholders
// of Python's string.Template, which the end-to-end tests fill the same way); a
// failed expectation when a placeholder has no value.
std::string FillGolden(std::string_view name, const std::map<std::string, std::string>& values);

}  // namespace orlan::testing
