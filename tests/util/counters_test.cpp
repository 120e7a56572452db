#include "util/counters.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orlan::counters {
namespace {

TEST(NamedCounters, CountsDeclaredNamesAndTheRestUnderOther) {
  NamedCounters c;
  c.Add("before");  // nothing declared yet: other
  c.Declare({"b", "a", "b", "other"});
  c.Add("a");
  c.Add("b", 2);
  c.Add("c");
  c.Add("");
  using V = std::vector<std::pair<std::string, std::uint64_t>>;
  // Counts under the earlier set are not carried over.
  EXPECT_EQ(c.Snapshot(), (V{{"a", 1}, {"b", 2}, {"other", 2}}));
  c.Declare({"a", "b"});  // the same set: the counts stay
  EXPECT_EQ(c.Snapshot(), (V{{"a", 1}, {"b", 2}, {"other", 2}}));
}

TEST(NamedCounters, ConcurrentAddsAreAllCounted) {
  NamedCounters c;
  c.Declare({"x", "y"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) c.Add(i % 2 == 0 ? "x" : "y");
    });
  }
  for (auto& t : threads) t.join();
  using V = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(c.Snapshot(), (V{{"x", 20000}, {"y", 20000}, {"other", 0}}));
}

}  // namespace
}  // namespace orlan::counters
