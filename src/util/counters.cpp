/*
 * Keeps named counts that several threads can raise without a lock. Declare builds a fresh table
 * of sorted names and zeroed counts and publishes it through one atomic pointer; Add and Snapshot
 * load that pointer once and work on the table it gives. Replaced tables stay owned until the
 * NamedCounters object goes, so a thread still holding an older one can finish with it.
 */
#include "util/counters.hpp"

#include <algorithm>

namespace orlan::counters {

struct NamedCounters::Table {
  std::vector<std::string> names;                        // sorted, unique
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // one per name, then kOther
};

NamedCounters::NamedCounters() {
  auto table = std::make_unique<Table>();
  // One zeroed slot for kOther, so Add and Snapshot work before Declare is called.
  table->counts = std::make_unique<std::atomic<std::uint64_t>[]>(1);
  table_.store(table.get(), std::memory_order_release);
  tables_.push_back(std::move(table));
}

NamedCounters::~NamedCounters() = default;

void NamedCounters::Declare(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::erase(names, kOther);  // the catch-all has its own slot
  std::lock_guard lock(declare_mu_);
  // The same set again keeps its counts.
  if (table_.load(std::memory_order_acquire)->names == names) return;
  auto table = std::make_unique<Table>();
  table->counts = std::make_unique<std::atomic<std::uint64_t>[]>(names.size() + 1);
  table->names = std::move(names);
  // Published only when fully built: the release store pairs with the acquire loads, so a reader
  // that sees the pointer also sees the names and zeroed counts.
  table_.store(table.get(), std::memory_order_release);
  tables_.push_back(std::move(table));
}

void NamedCounters::Add(std::string_view name, std::uint64_t n) {
  const Table* t = table_.load(std::memory_order_acquire);
  auto it = std::lower_bound(t->names.begin(), t->names.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // A name's position is also its index in counts, and names.size() is the slot of kOther: with
  // names {"a", "c"}, "c" gives 1 and "b" gives 2.
  const std::size_t i =
      it != t->names.end() && *it == name ? static_cast<std::size_t>(it - t->names.begin()) : t->names.size();
  t->counts[i].fetch_add(n, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, std::uint64_t>> NamedCounters::Snapshot() const {
  const Table* t = table_.load(std::memory_order_acquire);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(t->names.size() + 1);
  for (std::size_t i = 0; i < t->names.size(); ++i) {
    // Each count is loaded on its own, so adds made meanwhile may show in some counts and not in
    // others.
    out.emplace_back(t->names[i], t->counts[i].load(std::memory_order_relaxed));
  }
  out.emplace_back(std::string(kOther), t->counts[t->names.size()].load(std::memory_order_relaxed));
  return out;
}

NamedCounters& TemplateItems() {
  static NamedCounters counters;
  return counters;
}

NamedCounters& PatchFailures() {
  static NamedCounters counters;
  return counters;
}

namespace {
std::atomic<std::uint64_t> skipped_items{0};
}  // namespace

void CountSkippedItem() { skipped_items.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t SkippedItems() { return skipped_items.load(std::memory_order_relaxed); }

}  // namespace orlan::counters
