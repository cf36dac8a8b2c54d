#pragma once
// The places in the pool of JavaScript worker processes, shared by owner. An owner's share is the
// pool's limit divided among the owners that hold or wait for places (at least one place). A free
// place goes first to the longest-waiting compile of an owner below its share, then to the
// longest-waiting compile of any owner; waiters are served in the order they came, and a thread that
// gives a place back cannot take it again ahead of them. Past the limit the pool grows, up to twice
// the limit, for owners below their share only: one owner holding every place cannot keep another
// from its share.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace quillmar::program::javascript {

class WorkerShares {
 public:
  // A compile waiting for a place; it lives on its thread's stack while it is listed.
  struct Waiter {
    explicit Waiter(std::string who) : owner(std::move(who)) {}
    const std::string owner;
    std::condition_variable granted_cv;
    bool granted = false;
    std::uint64_t order = 0;
  };

  explicit WorkerShares(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // All of what follows runs under the pool's lock.
  void set_limit(std::size_t places);
  std::size_t limit() const { return limit_; }
  // Most places held at once: the limit, and as many again for owners below their share.
  std::size_t ceiling() const { return 2 * limit_; }
  std::size_t held() const { return held_; }
  std::size_t held_by(const std::string& owner) const;
  std::size_t share() const;

  // Lists `waiter` and grants every place that can be granted now (perhaps the waiter's own).
  void wait_for_place(Waiter& waiter);
  // Takes a waiter that stopped waiting off the list; false when it was granted a place meanwhile
  // (the caller then holds it).
  bool give_up(Waiter& waiter);
  // Gives back a place of `owner` and grants what that frees.
  void give_back(const std::string& owner);
  // Wakes every waiter: the pool is closing.
  void wake_all();
  // In a forked child: the parent's waiters and holders are not there. Allocates and frees nothing.
  void forget_all();

 private:
  struct Owner {
    std::size_t held = 0;
    std::deque<Waiter*> waiting;  // oldest first
  };

  void grant();
  void drop_if_idle(std::unordered_map<std::string, Owner>::iterator owner);

  std::unordered_map<std::string, Owner> owners_;  // those holding or waiting for places
  std::size_t limit_;
  std::size_t held_ = 0;
  std::uint64_t next_order_ = 0;
};

}  // namespace quillmar::program::javascript
