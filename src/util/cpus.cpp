/*
 * Works out how many CPUs the process can use, as the smaller of its scheduler affinity and its
 * cgroup CPU quota. The quota is found by reading the process's cgroup paths, then the limit files
 * of each such cgroup and its ancestors, and keeping the lowest ratio of quota to period.
 * Throughout, an empty optional means "no limit known", so missing or unreadable files never lower
 * the result.
 */
#include "util/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace orlan::cpus {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<long long> ParseInteger(std::string_view s) {
  s = Trim(s);
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole trimmed text has to be a number: "12x", an empty text and a value too large for long
  // long all give nullopt.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty side counts as no limit, so the other one wins; two empty sides stay empty.
std::optional<double> Lower(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

// The directories from `dir` (a cgroup path such as "/kubepods/pod1/c1") up to
// the hierarchy's root "", each as a path below the mount point.
std::vector<std::string> SelfAndAncestors(std::string dir) {
  // "/kubepods/pod1/c1" gives itself, "/kubepods/pod1", "/kubepods" and ""; a plain "/" gives only
  // "".
  std::vector<std::string> out;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (;;) {
    out.push_back(dir);
    const auto slash = dir.rfind('/');
    if (dir.empty() || slash == std::string::npos) break;
    dir.resize(slash);
  }
  return out;
}

}  // namespace

// Takes "quota period": "150000 100000" gives 1.5, while "max 100000" has no limit and gives
// nullopt.
std::optional<double> ParseCpuMax(std::string_view text) {
  text = Trim(text);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, blank);
  if (quota == "max") return std::nullopt;
  const auto q = ParseInteger(quota);
  const auto p = ParseInteger(text.substr(blank + 1));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> ParseCfsQuota(std::string_view quota, std::string_view period) {
  const auto q = ParseInteger(quota);
  const auto p = ParseInteger(period);
  // A quota of -1, which cgroup v1 uses for no limit, ends here as nullopt.
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> CgroupCpuQuota(const std::string& cgroup_root, const std::string& proc_self_cgroup) {
  const auto self = ReadFile(proc_self_cgroup);
  if (!self) return std::nullopt;
  std::optional<double> lowest;
  std::istringstream lines(*self);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-id:controllers:path"; cgroup v2 is "0::/path".
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      for (const auto& dir : SelfAndAncestors(path)) {
        // A limit on an ancestor binds its descendants too, so the lowest along the path is the
        // one that counts.
        if (const auto text = ReadFile(cgroup_root + dir + "/cpu.max")) lowest = Lower(lowest, ParseCpuMax(*text));
      }
      continue;
    }
    std::istringstream names(controllers);
    bool has_cpu = false;
    // Whole names are compared, so "cpuset" or "cpuacct" alone does not pass for "cpu".
    for (std::string name; std::getline(names, name, ',');) has_cpu = has_cpu || name == "cpu";
    if (!has_cpu) continue;
    // The v1 "cpu" controller is mounted as "cpu,cpuacct" or "cpu".
    for (const std::string& mount : {cgroup_root + "/cpu,cpuacct", cgroup_root + "/cpu"}) {
      for (const auto& dir : SelfAndAncestors(path)) {
        const auto quota = ReadFile(mount + dir + "/cpu.cfs_quota_us");
        const auto period = ReadFile(mount + dir + "/cpu.cfs_period_us");
        // Both mount names are tried; where one does not exist, its reads give nullopt and lowest
        // stays as it was.
        if (quota && period) lowest = Lower(lowest, ParseCfsQuota(*quota, *period));
      }
    }
  }
  return lowest;
}

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than cpu_set_t, and the count then comes
  // from hardware_concurrency, which may itself return 0.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

unsigned Usable(unsigned affinity, std::optional<double> quota) {
  unsigned n = affinity == 0 ? 1 : affinity;
  if (quota && *quota > 0) {
    // Rounded up so that a fractional quota can be used in full: 1.5 gives 2. The small
    // subtraction keeps a quota a rounding error above 2 from becoming 3.
    const double up = std::ceil(*quota - 1e-9);
    // Compared as doubles first, so the cast only sees values below n and cannot overflow
    // unsigned.
    if (up < static_cast<double>(n)) n = static_cast<unsigned>(up);
  }
  // A quota below 1e-9 rounds up to 0, which becomes 1 here.
  return n == 0 ? 1 : n;
}

unsigned UsableCpus() { return Usable(AffinityCpus(), CgroupCpuQuota()); }

}  // namespace orlan::cpus
