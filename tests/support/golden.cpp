/*
 * Loads expected documents from the source tree and fills their ${key} placeholders, recording a
 * googletest failure instead of throwing when a file or a value is missing.
 */
#include "support/golden.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orlan_source_dir.h"

namespace orlan::testing {

std::string GoldenPath(std::string_view name) {
  return std::string(ORLAN_SOURCE_DIR "/tests/golden/") + std::string(name);
}

std::string ReadGolden(std::string_view name) {
  const std::string path = GoldenPath(name);
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.is_open()) << "cannot read " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string FillGolden(std::string_view name, const std::map<std::string, std::string>& values) {
  const std::string text = ReadGolden(name);
  std::string out;
  size_t at = 0;
  for (size_t open; (open = text.find("${", at)) != std::string::npos;) {
    const size_t close = text.find('}', open);
    const std::string key = text.substr(open + 2, close == std::string::npos ? close : close - open - 2);
    const auto value = values.find(key);
    // An unclosed placeholder has to stop here even if its key is known: close + 1 would wrap to 0
    // and restart the scan.
    if (close == std::string::npos || value == values.end()) {
      ADD_FAILURE() << name << ": no value for ${" << key << "}";
      return text;
    }
    // The scan goes on after the brace, so a ${ inside an inserted value stays as it is.
    out.append(text, at, open - at).append(value->second);
    at = close + 1;
  }
  return out.append(text, at);
}

}  // namespace orlan::testing
