/*
 * Checks the parser of listen addresses against a table of accepted texts and a list of refused
 * ones.
 */
#include "admin/bind_address.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace orlan::admin {
namespace {

TEST(ParseBindAddress, Forms) {
  const std::tuple<const char*, const char*, int> good[] = {{":8081", "", 8081},
                                                            {"127.0.0.1:0", "127.0.0.1", 0},
                                                            {"[::1]:65535", "::1", 65535},
                                                            {"localhost:8080", "localhost", 8080}};
  // The host may be empty, and brackets around an IPv6 host are removed.
  for (const auto& [text, host, port] : good) {
    auto a = ParseBindAddress(text);
    ASSERT_TRUE(a) << text << ": " << a.error().message();
    EXPECT_EQ(a->first, host) << text;
    EXPECT_EQ(a->second, port) << text;
  }
  // 65536 is one past the largest port; ::1:80 lacks the brackets that separate host from port.
  for (const char* bad : {"8081", ":", ":-1", ":65536", ":80a", "::1:80", "host:"}) {
    EXPECT_FALSE(ParseBindAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace orlan::admin
