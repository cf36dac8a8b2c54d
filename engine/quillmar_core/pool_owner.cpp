#include "quillmar_core/pool_owner.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "quillmar_core/errors.hpp"

namespace quillmar {
namespace {

// The owners of the scopes held now. A fork holds the mutex; entries whose owner is gone are
// dropped as the map grows.
struct Scopes {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<PoolOwner>> owners;
  std::size_t pruned_at = 64;
};

Scopes& scopes() {
  static Scopes* const state = [] {
    auto* made = new Scopes();
    pthread_atfork([] { scopes().mutex.lock(); }, [] { scopes().mutex.unlock(); }, [] { scopes().mutex.unlock(); });
    return made;
  }();
  return *state;
}

}  // namespace

PoolOwner::PoolOwner(std::string name)
    : name_(std::move(name)), after_fork_([this] {
        // Plain stores only; `calls.where` is emptied at its first use in the child.
        calls.abandoned.store(0);
        hooks.threads = 0;
        for (std::size_t& held : hooks.by_depth) held = 0;
      }) {}

std::shared_ptr<PoolOwner> pool_owner_of_scope(const std::string& owner_scope) {
  Scopes& state = scopes();
  std::lock_guard lock(state.mutex);
  std::weak_ptr<PoolOwner>& slot = state.owners[owner_scope];
  if (std::shared_ptr<PoolOwner> held = slot.lock()) return held;
  auto made = std::make_shared<PoolOwner>("owner scope " + quote_text(owner_scope));
  slot = made;
  if (state.owners.size() >= state.pruned_at) {
    std::erase_if(state.owners, [](const auto& entry) { return entry.second.expired(); });
    state.pruned_at = std::max<std::size_t>(64, state.owners.size() * 2);
  }
  return made;
}

std::shared_ptr<PoolOwner> new_engine_pool_owner() { return std::make_shared<PoolOwner>("this engine"); }

}  // namespace quillmar
