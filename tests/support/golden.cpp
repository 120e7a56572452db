#include "support/golden.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

}  // namespace orlan::testing
