// Counts that the template walk and the patch drivers keep for the server's
// metrics: GeneratePatches items by template kind, items skipped, and failed
// patch functions by catalogue entry name. Counting is lock-free; the server
// reads the counts when it is scraped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlan::counters {

// Counters under a fixed, bounded set of names. Add finds the name by binary
// search in a table that never changes once published and adds with a relaxed
// atomic; a name outside the set counts under kOther, so that no label value
// ever comes from request data.
class NamedCounters {
 public:
  static constexpr std::string_view kOther = "other";

  NamedCounters();
  ~NamedCounters();
  NamedCounters(const NamedCounters&) = delete;
  NamedCounters& operator=(const NamedCounters&) = delete;

  // Sets the names (duplicates merged). Meant for start-up, before counting
  // begins: counts kept under an earlier, different set are not carried over.
  void Declare(std::vector<std::string> names);

  void Add(std::string_view name, std::uint64_t n = 1);

  // Every declared name with its count, in name order, then kOther.
  std::vector<std::pair<std::string, std::uint64_t>> Snapshot() const;

 private:
  struct Table;
  std::atomic<const Table*> table_;
  std::mutex declare_mu_;                       // Declare only
  std::vector<std::unique_ptr<Table>> tables_;  // every table published, kept for late readers
};

// GeneratePatches items that decoded, by template kind (the kinds of the type registry).
NamedCounters& TemplateItems();
// Patch functions that failed, by catalogue entry name.
NamedCounters& PatchFailures();
// GeneratePatches items skipped: without a template, or not a template of ours.
void CountSkippedItem();
std::uint64_t SkippedItems();

}  // namespace orlan::counters
