/*
 * Keeps the byte counts behind the leases and decides who must yield when a request does not fit.
 * A lease's Grow and Resize go through Take and Give, which update the budget's totals and the
 * account's own together under the one mutex. Take may mark other accounts as preempted; their
 * bytes then count as free although still held, until Give sees them returned. Preempt callbacks
 * run only after the mutex is released.
 */
#include "server/memory_budget.hpp"

#include <utility>
#include <vector>

namespace orlan::server {

std::shared_ptr<BudgetAccount> MemoryBudget::Open(std::function<void()> preempt) {
  std::shared_ptr<BudgetAccount> account(new BudgetAccount(*this, std::move(preempt)));
  std::lock_guard lock(mu_);
  account->it_ = accounts_.insert(accounts_.end(), account.get());
  return account;
}

// Runs first in the account's destructor; taking the lock here means a PickVictim walk under way
// finishes before the account's members go.
void MemoryBudget::Close(BudgetAccount& account) {
  std::lock_guard lock(mu_);
  accounts_.erase(account.it_);
}

std::size_t MemoryBudget::used() const {
  std::lock_guard lock(mu_);
  return used_ - reclaiming_;
}

std::size_t MemoryBudget::bodies_used() const {
  std::lock_guard lock(mu_);
  return bodies_ - reclaiming_bodies_;
}

std::size_t BudgetAccount::held() const {
  std::lock_guard lock(budget_->mu_);
  return held_;
}

bool BudgetAccount::preempted() const {
  std::lock_guard lock(budget_->mu_);
  return preempted_;
}

// Needs the lock. Checking n against the limit first keeps the subtraction from wrapping: with a
// limit of 256 and 250 used, 10 fails because 250 > 246.
bool MemoryBudget::Fits(std::size_t n, bool body) const {
  const std::size_t used = used_ - reclaiming_;
  if (n > limits_.total || used > limits_.total - n) return false;
  if (!body) return true;
  const std::size_t bodies = bodies_ - reclaiming_bodies_;
  return n <= limits_.bodies && bodies <= limits_.bodies - n;
}

// A holder over its share, the one whose oldest lease is the oldest; else
// the holder within its share that began holding the longest before the
// requester did.
BudgetAccount* MemoryBudget::PickVictim(const BudgetAccount& requester, std::uint64_t requester_seq,
                                        bool bodies) const {
  BudgetAccount* best = nullptr;
  std::pair<int, std::uint64_t> best_key{2, 0};
  for (BudgetAccount* a : accounts_) {
    if (a == &requester || a->preempted_ || a->leases_.empty()) continue;
    if (bodies && a->bodies_ == 0) continue;
    const std::uint64_t oldest = *a->leases_.begin();
    const bool over = a->held_ > share() || a->bodies_ > body_share();
    if (!over && oldest >= requester_seq) continue;
    // Pairs compare by the first number, so an over-share holder that began at 9 gives {0, 9} and
    // goes before a within-share one at {1, 3}.
    const std::pair<int, std::uint64_t> key{over ? 0 : 1, oldest};
    if (best == nullptr || key < best_key) {
      best = a;
      best_key = key;
    }
  }
  return best;
}

bool MemoryBudget::Take(BudgetAccount& account, std::size_t n, bool body, std::uint64_t& seq) {
  if (n == 0) return true;
  std::vector<std::function<void()>> preempt;
  {
    std::lock_guard lock(mu_);
    if (account.preempted_) return false;
    if (!Fits(n, body)) {
      // Only a connection within its share may make room.
      if (account.held_ + n > share() || (body && account.bodies_ + n > body_share())) return false;
      // The account's oldest lease sets its age; one holding nothing counts as the newest, so
      // every current holder began before it.
      const std::uint64_t since = !account.leases_.empty() ? *account.leases_.begin() : seq != 0 ? seq : next_seq_;
      std::vector<BudgetAccount*> victims;
      while (!Fits(n, body)) {
        const std::size_t used = used_ - reclaiming_;
        // When only the body part is short, ending an account without bodies would free nothing
        // useful, so PickVictim then skips those.
        const bool total_short = n > limits_.total || used > limits_.total - n;
        BudgetAccount* victim = PickVictim(account, since, body && !total_short);
        if (victim == nullptr) {
          // Not enough to end: nobody is asked to.
          for (BudgetAccount* v : victims) {
            // The lock was held throughout, so held_ and bodies_ are unchanged and these
            // subtractions undo the marking exactly.
            v->preempted_ = false;
            reclaiming_ -= v->held_;
            reclaiming_bodies_ -= v->bodies_;
          }
          return false;
        }
        victim->preempted_ = true;
        reclaiming_ += victim->held_;
        reclaiming_bodies_ += victim->bodies_;
        victims.push_back(victim);
      }
      // Copied, so the calls below need neither the lock nor a victim account that still exists.
      for (BudgetAccount* v : victims) preempt.push_back(v->preempt_);
    }
    if (seq == 0) {
      seq = next_seq_++;
      account.leases_.insert(seq);
    }
    used_ += n;
    account.held_ += n;
    if (body) {
      bodies_ += n;
      account.bodies_ += n;
    }
  }
  for (auto& fn : preempt) {
    if (fn) fn();
  }
  return true;
}

void MemoryBudget::Give(BudgetAccount& account, std::size_t n, bool body, bool ends, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  used_ -= n;
  account.held_ -= n;
  if (body) {
    bodies_ -= n;
    account.bodies_ -= n;
  }
  if (account.preempted_) {
    // used_ fell by the same n, so the difference that Fits checks stays put: these bytes were
    // already counted as free.
    reclaiming_ -= n;
    if (body) reclaiming_bodies_ -= n;
    if (account.held_ == 0) account.preempted_ = false;
  }
  if (ends) {
    if (auto it = account.leases_.find(seq); it != account.leases_.end()) account.leases_.erase(it);
  }
}

BudgetLease& BudgetLease::operator=(BudgetLease&& o) noexcept {
  if (this != &o) {
    // Must come before account_ is replaced, since the bytes go back to the old account.
    Release();
    account_ = std::move(o.account_);
    kind_ = o.kind_;
    taken_ = std::exchange(o.taken_, 0);
    seq_ = std::exchange(o.seq_, 0);
  }
  return *this;
}

bool BudgetLease::Grow(std::size_t n) {
  if (account_ == nullptr) return false;
  if (!account_->budget().Take(*account_, n, kind_ == Kind::kBody, seq_)) return false;
  taken_ += n;
  return true;
}

bool BudgetLease::Resize(std::size_t n) {
  if (n > taken_) return Grow(n - taken_);
  if (n < taken_ && account_ != nullptr) {
    const bool ends = n == 0;
    account_->budget().Give(*account_, taken_ - n, kind_ == Kind::kBody, ends, seq_);
    taken_ = n;
    // A later Grow then draws a new number, so the lease ranks by its new start.
    if (ends) seq_ = 0;
  }
  return true;
}

void BudgetLease::Release() { Resize(0); }

}  // namespace orlan::server
