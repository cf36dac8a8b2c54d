#include "javascript/worker_shares.hpp"

#include <algorithm>
#include <new>

namespace quillmar::program::javascript {

void WorkerShares::set_limit(std::size_t places) {
  limit_ = std::max<std::size_t>(places, 1);
  grant();
}

std::size_t WorkerShares::held_by(const std::string& owner) const {
  const auto found = owners_.find(owner);
  return found == owners_.end() ? 0 : found->second.held;
}

std::size_t WorkerShares::share() const {
  return std::max<std::size_t>(limit_ / std::max<std::size_t>(owners_.size(), 1), 1);
}

void WorkerShares::wait_for_place(Waiter& waiter) {
  auto [owner, added] = owners_.try_emplace(waiter.owner);
  try {
    owner->second.waiting.push_back(&waiter);
  } catch (...) {
    if (added) owners_.erase(owner);
    throw;
  }
  waiter.order = next_order_++;
  grant();
}

bool WorkerShares::give_up(Waiter& waiter) {
  if (waiter.granted) return false;
  const auto owner = owners_.find(waiter.owner);
  if (owner != owners_.end()) {
    auto& waiting = owner->second.waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), &waiter), waiting.end());
    drop_if_idle(owner);
  }
  grant();  // one owner fewer: the others' shares may have grown
  return true;
}

void WorkerShares::give_back(const std::string& owner_name) {
  const auto owner = owners_.find(owner_name);
  if (owner == owners_.end() || owner->second.held == 0) return;
  --owner->second.held;
  --held_;
  drop_if_idle(owner);
  grant();
}

void WorkerShares::wake_all() {
  for (auto& [name, owner] : owners_)
    for (Waiter* waiter : owner.waiting) waiter->granted_cv.notify_all();
}

void WorkerShares::forget_all() {
  // Made anew in place: the parent's entries are left behind, nothing allocated or freed.
  new (&owners_) std::unordered_map<std::string, Owner>();
  held_ = 0;
}

void WorkerShares::drop_if_idle(std::unordered_map<std::string, Owner>::iterator owner) {
  if (owner->second.held == 0 && owner->second.waiting.empty()) owners_.erase(owner);
}

// Grants places while one is free for a waiter: first to the owners below their share (the
// longest-waiting compile among them), then, within the limit, to the longest-waiting compile of any
// owner. Linear in the owners that wait, per place granted.
void WorkerShares::grant() {
  for (;;) {
    const std::size_t fair = share();
    Owner* below = nullptr;
    Owner* oldest = nullptr;
    for (auto& [name, owner] : owners_) {
      if (owner.waiting.empty()) continue;
      const std::uint64_t order = owner.waiting.front()->order;
      if (!oldest || order < oldest->waiting.front()->order) oldest = &owner;
      if (owner.held < fair && (!below || order < below->waiting.front()->order)) below = &owner;
    }
    Owner* chosen = below && held_ < ceiling() ? below : oldest && held_ < limit_ ? oldest : nullptr;
    if (!chosen) return;
    Waiter* waiter = chosen->waiting.front();
    chosen->waiting.pop_front();
    ++chosen->held;
    ++held_;
    waiter->granted = true;
    waiter->granted_cv.notify_one();
  }
}

}  // namespace quillmar::program::javascript
