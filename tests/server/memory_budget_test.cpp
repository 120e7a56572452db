#include "server/memory_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace orlan::server {
namespace {

using Kind = BudgetLease::Kind;

// Accounts that count how often the budget asked them to end what they hold.
struct Accounts {
  explicit Accounts(MemoryBudget& budget) : budget(budget) {}
  std::shared_ptr<BudgetAccount> Open() {
    preempted.push_back(std::make_shared<int>(0));
    auto counter = preempted.back();
    return budget.Open([counter] { ++*counter; });
  }
  MemoryBudget& budget;
  std::vector<std::shared_ptr<int>> preempted;
};

TEST(MemoryBudget, AnyoneGrowsWhileThereIsRoom) {
  MemoryBudget budget({100, 40, 4});
  Accounts accounts(budget);
  auto a = accounts.Open();
  BudgetLease body(a, Kind::kBody);
  BudgetLease answer(a, Kind::kOther);
  EXPECT_TRUE(body.Grow(40));  // over its share of bodies (10), alone: fine
  EXPECT_FALSE(body.Grow(1));  // the part for bodies is full
  EXPECT_TRUE(answer.Grow(60));
  EXPECT_FALSE(answer.Grow(1));
  EXPECT_EQ(budget.used(), 100u);
  EXPECT_EQ(budget.bodies_used(), 40u);
  EXPECT_TRUE(answer.Resize(10));
  EXPECT_EQ(budget.used(), 50u);
  BudgetLease moved = std::move(body);
  EXPECT_EQ(budget.bodies_used(), 40u);
  moved = BudgetLease();
  EXPECT_EQ(budget.used(), 10u);
  EXPECT_EQ(budget.bodies_used(), 0u);
  EXPECT_EQ(*accounts.preempted[0], 0);
}

TEST(MemoryBudget, ANewcomerWithinItsShareEndsTheSlowestHolderOverItsShare) {
  MemoryBudget budget({80, 80, 4});  // share 20
  Accounts accounts(budget);
  auto slow = accounts.Open();
  auto other = accounts.Open();
  auto newcomer = accounts.Open();
  BudgetLease first(slow, Kind::kBody);
  BudgetLease second(other, Kind::kBody);
  ASSERT_TRUE(first.Grow(15));   // within its share, began first
  ASSERT_TRUE(second.Grow(35));  // over its share, began later
  ASSERT_TRUE(first.Grow(30));   // now over its share too: 45 + 35 = 80
  BudgetLease fresh(newcomer, Kind::kBody);
  EXPECT_TRUE(fresh.Grow(10));
  // Both are over their share; the one that began holding first is ended.
  EXPECT_EQ(*accounts.preempted[0], 1);
  EXPECT_EQ(*accounts.preempted[1], 0);
  EXPECT_TRUE(slow->preempted());
  // What it holds counts as on its way back; it takes nothing more.
  EXPECT_EQ(budget.used(), 45u);
  EXPECT_FALSE(first.Grow(1));
  first.Release();
  EXPECT_FALSE(slow->preempted());
  EXPECT_EQ(budget.used(), 45u);
  EXPECT_TRUE(first.Grow(1));
}

TEST(MemoryBudget, OverItsShareARequesterIsRefusedAndAnyoneWithinTheirsEndsIt) {
  MemoryBudget budget({80, 80, 4});  // share 20
  Accounts accounts(budget);
  auto hog = accounts.Open();
  auto early = accounts.Open();
  BudgetLease early_lease(early, Kind::kOther);
  ASSERT_TRUE(early_lease.Grow(10));
  BudgetLease hog_lease(hog, Kind::kOther);
  ASSERT_TRUE(hog_lease.Grow(70));
  // Over its share, the hog cannot make room for itself.
  EXPECT_FALSE(hog_lease.Grow(5));
  EXPECT_EQ(*accounts.preempted[1], 0);
  // The early holder, within its share, ends the hog although it began later.
  EXPECT_TRUE(early_lease.Grow(5));
  EXPECT_EQ(*accounts.preempted[0], 1);
  EXPECT_EQ(*accounts.preempted[1], 0);
}

TEST(MemoryBudget, NobodyEndsAHolderWithinItsShareThatBeganAfterIt) {
  MemoryBudget budget({40, 40, 2});  // share 20
  Accounts accounts(budget);
  auto first = accounts.Open();
  BudgetLease first_lease(first, Kind::kOther);
  ASSERT_TRUE(first_lease.Grow(10));
  auto second = accounts.Open();
  BudgetLease second_lease(second, Kind::kOther);
  ASSERT_TRUE(second_lease.Grow(20));
  auto third = accounts.Open();
  BudgetLease third_lease(third, Kind::kOther);
  ASSERT_TRUE(third_lease.Grow(10));
  // Full, nobody over its share: the oldest holder finds nobody older.
  EXPECT_FALSE(first_lease.Grow(5));
  EXPECT_EQ(budget.used(), 40u);
  // The youngest ends the oldest.
  EXPECT_TRUE(third_lease.Grow(5));
  EXPECT_EQ(*accounts.preempted[0], 1);
  EXPECT_EQ(*accounts.preempted[1], 0);
  EXPECT_EQ(*accounts.preempted[2], 0);
}

TEST(MemoryBudget, HoldersWithinTheirShareAreEndedOldestFirstAndOnlyAsNeeded) {
  MemoryBudget budget({60, 60, 3});  // share 20
  Accounts accounts(budget);
  std::vector<std::shared_ptr<BudgetAccount>> holders;
  std::vector<BudgetLease> leases;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(accounts.Open());
    leases.emplace_back(holders.back(), Kind::kOther);
    ASSERT_TRUE(leases.back().Grow(20));
  }
  auto newcomer = accounts.Open();
  BudgetLease fresh(newcomer, Kind::kOther);
  EXPECT_TRUE(fresh.Grow(20));
  EXPECT_EQ(*accounts.preempted[0], 1);
  EXPECT_EQ(*accounts.preempted[1], 0);
  EXPECT_EQ(*accounts.preempted[2], 0);
  // More than its share is never made room for.
  auto greedy = accounts.Open();
  BudgetLease big(greedy, Kind::kOther);
  EXPECT_FALSE(big.Grow(21));
  EXPECT_EQ(*accounts.preempted[1], 0);
}

TEST(MemoryBudget, BodiesMakeRoomOnlyFromBodyHolders) {
  MemoryBudget budget({100, 20, 4});  // body share 5
  Accounts accounts(budget);
  auto answers = accounts.Open();
  auto uploads = accounts.Open();
  BudgetLease answer(answers, Kind::kOther);
  ASSERT_TRUE(answer.Grow(50));
  BudgetLease upload(uploads, Kind::kBody);
  ASSERT_TRUE(upload.Grow(20));
  auto newcomer = accounts.Open();
  BudgetLease body(newcomer, Kind::kBody);
  EXPECT_TRUE(body.Grow(5));
  EXPECT_EQ(*accounts.preempted[0], 0);  // the older answer holds no body
  EXPECT_EQ(*accounts.preempted[1], 1);
}

}  // namespace
}  // namespace orlan::server
