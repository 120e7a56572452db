// The one budget of what clients make the process hold: request bodies,
// request header bytes, unfinished HTTP/1.1 chunk framing and answers waiting
// for their client. Every connection has an account; what it holds is taken
// in leases, given back when the lease ends.
//
// Shares: while there is room anyone may grow. When a take does not fit, a
// connection that holds at most its share (a quarter of the budget, and of
// the part for request bodies) may make room: connections over their share
// are asked to end what they hold, the one that began holding first first,
// then connections within their share that began holding before the
// requester did (the slowest holders). What they hold is counted as on its
// way back at once (the process may pass the budget by that much for the
// moment it takes them to drop it). A connection over its share, or one that
// finds not enough to end, is refused. So one client holding much or for
// long cannot keep a newcomer out, and a newcomer cannot end a holder within
// its share that started after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>

namespace orlan::server {

class BudgetAccount;

class MemoryBudget {
 public:
  struct Limits {
    std::size_t total = 256ull << 20;   // everything together
    std::size_t bodies = 256ull << 20;  // the part request bodies may hold
    std::size_t shares = 4;             // one connection's share: 1/shares of each
  };

  explicit MemoryBudget(Limits limits) : limits_(limits) {}
  ~MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // An account for one connection. `preempt` is called when the budget asks
  // the connection to end what it holds: from any thread, with no lock held;
  // it must post to the connection's strand.
  std::shared_ptr<BudgetAccount> Open(std::function<void()> preempt);

  const Limits& limits() const { return limits_; }
  std::size_t share() const { return limits_.total / limits_.shares; }
  std::size_t body_share() const { return limits_.bodies / limits_.shares; }
  std::size_t used() const;
  std::size_t bodies_used() const;

 private:
  friend class BudgetAccount;
  friend class BudgetLease;

  // Takes `n` bytes for the lease of `account` that began at `seq` (0: the
  // lease holds nothing yet, and gets its number here).
  bool Take(BudgetAccount& account, std::size_t n, bool body, std::uint64_t& seq);
  void Give(BudgetAccount& account, std::size_t n, bool body, bool ends, std::uint64_t seq);
  bool Fits(std::size_t n, bool body) const;
  BudgetAccount* PickVictim(const BudgetAccount& requester, std::uint64_t requester_seq, bool bodies) const;
  void Close(BudgetAccount& account);

  const Limits limits_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::size_t bodies_ = 0;
  // Held by accounts asked to end what they hold: counted as given back.
  std::size_t reclaiming_ = 0;
  std::size_t reclaiming_bodies_ = 0;
  std::uint64_t next_seq_ = 1;  // leases in the order they began holding
  std::list<BudgetAccount*> accounts_;
};

// What one connection holds; lives as long as the connection or a lease of it.
class BudgetAccount {
 public:
  ~BudgetAccount() { budget_->Close(*this); }
  BudgetAccount(const BudgetAccount&) = delete;
  BudgetAccount& operator=(const BudgetAccount&) = delete;

  MemoryBudget& budget() const { return *budget_; }
  std::size_t held() const;
  // True from a preemption until the account holds nothing again: it can take nothing.
  bool preempted() const;

 private:
  friend class MemoryBudget;
  BudgetAccount(MemoryBudget& budget, std::function<void()> preempt) : budget_(&budget), preempt_(std::move(preempt)) {}

  MemoryBudget* budget_;
  std::function<void()> preempt_;
  std::list<BudgetAccount*>::iterator it_;
  // Under the budget's lock.
  std::size_t held_ = 0;
  std::size_t bodies_ = 0;
  bool preempted_ = false;
  std::multiset<std::uint64_t> leases_;  // when each lease holding something began
};

// Bytes one thing (a body, a header, an answer) holds of an account; given
// back when the lease ends.
class BudgetLease {
 public:
  enum class Kind { kBody, kOther };
  BudgetLease() = default;
  BudgetLease(std::shared_ptr<BudgetAccount> account, Kind kind) : account_(std::move(account)), kind_(kind) {}
  BudgetLease(BudgetLease&& o) noexcept { *this = std::move(o); }
  BudgetLease& operator=(BudgetLease&& o) noexcept;
  ~BudgetLease() { Release(); }

  // Takes `n` more bytes; false (and nothing taken) when the budget has no room.
  bool Grow(std::size_t n);
  // Holds `n` bytes in all: grows (false when that fails) or gives back.
  bool Resize(std::size_t n);
  void Release();
  std::size_t taken() const { return taken_; }
  bool active() const { return account_ != nullptr; }

 private:
  std::shared_ptr<BudgetAccount> account_;
  Kind kind_ = Kind::kOther;
  std::size_t taken_ = 0;
  std::uint64_t seq_ = 0;
};

}  // namespace orlan::server
