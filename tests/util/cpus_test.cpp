/*
 * Checks how the number of usable CPUs follows from the affinity and the cgroup quota. The first
 * tests feed control file texts to the parsers and plain numbers to Usable. The CgroupTree tests
 * write a small cgroup hierarchy to disk and let CgroupCpuQuota find the limit in it.
 */
#include "util/cpus.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orlan::cpus {
namespace {

namespace fs = std::filesystem;

TEST(CpuQuota, ParsesTheControlFiles) {
  struct Case {
    std::string_view text;
    std::optional<double> quota;
  };
  // The result is quota over period: 150000 / 100000 is 1.5. A missing, zero or non-numeric part
  // gives no quota, as does max.
  for (const Case& c : std::initializer_list<Case>{
           {"max 100000\n", std::nullopt},
           {"150000 100000\n", 1.5},
           {"50000 100000", 0.5},
           {"400000 100000", 4.0},
           {"", std::nullopt},
           {"100000", std::nullopt},
           {"0 100000", std::nullopt},
           {"abc 100000", std::nullopt},
           {"100000 0", std::nullopt},
       }) {
    EXPECT_EQ(ParseCpuMax(c.text), c.quota) << c.text;
  }
  // Version 1 keeps quota and period in separate files, with -1 for no limit.
  EXPECT_EQ(ParseCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(ParseCfsQuota("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(ParseCfsQuota("x", "100000"), std::nullopt);
}

TEST(CpuQuota, UsableRoundsTheQuotaUpAndNeverExceedsTheAffinity) {
  EXPECT_EQ(Usable(64, 1.0), 1u);     // a 1-CPU limit on a 64-core node
  EXPECT_EQ(Usable(64, 1.5), 2u);
  EXPECT_EQ(Usable(64, 0.25), 1u);    // at least one thread
  EXPECT_EQ(Usable(4, 16.0), 4u);     // a quota above the CPUs it may run on
  EXPECT_EQ(Usable(8, std::nullopt), 8u);
  EXPECT_EQ(Usable(0, std::nullopt), 1u);
  // These two ask the running machine, so only the lower bound can be expected.
  EXPECT_GE(AffinityCpus(), 1u);
  EXPECT_GE(UsableCpus(), 1u);
}

// Each test gets its own directory, named by process id and test name, so parallel runs do not
// collide. Under it, sys takes the place of the cgroup mount and self that of /proc/self/cgroup.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orlan-cpus-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const fs::path& rel, std::string_view text) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // Quota reads it.
    std::ofstream(root_ / rel) << text;
  }
  std::optional<double> Quota() { return CgroupCpuQuota((root_ / "sys").string(), (root_ / "self").string()); }
  fs::path root_;
};

TEST_F(CgroupTree, Version2TakesTheLowestLimitOnThePathToTheRoot) {
  Write("self", "0::/kubepods/pod1/c1\n");
  Write("sys/cpu.max", "max 100000\n");
  Write("sys/kubepods/cpu.max", "max 100000\n");
  Write("sys/kubepods/pod1/cpu.max", "200000 100000\n");  // the pod's limit
  Write("sys/kubepods/pod1/c1/cpu.max", "max 100000\n");
  EXPECT_EQ(Quota(), 2.0);
  // Replaces the container's max. Now 0.5 is below the pod's 2.0 and wins.
  Write("sys/kubepods/pod1/c1/cpu.max", "50000 100000\n");
  EXPECT_EQ(Quota(), 0.5);
}

TEST_F(CgroupTree, Version2InsideAContainerNamespaceReadsTheRoot) {
  Write("self", "0::/\n");
  Write("sys/cpu.max", "300000 100000\n");
  EXPECT_EQ(Quota(), 3.0);
}

TEST_F(CgroupTree, Version1ReadsTheCpuController) {
  // Both lines carry the same path, so the controller list has to pick the line, and it also names
  // the directory. The root's -1 sets no limit, which leaves 1.5.
  Write("self", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n");
  Write("sys/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n");
  Write("sys/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  Write("sys/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  Write("sys/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(Quota(), 1.5);
}

TEST_F(CgroupTree, NoQuotaWhenNothingIsReadable) {
  EXPECT_EQ(Quota(), std::nullopt);  // no /proc/self/cgroup
  Write("self", "0::/a\n");
  EXPECT_EQ(Quota(), std::nullopt);  // no cpu.max anywhere
  Write("sys/a/cpu.max", "garbage");
  EXPECT_EQ(Quota(), std::nullopt);
}

}  // namespace
}  // namespace orlan::cpus
