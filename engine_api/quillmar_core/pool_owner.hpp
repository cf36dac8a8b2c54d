#pragma once
// Whose work the process-wide pools count: a run's owner scope where it has one, else its engine.
// Each such pool (the calls stopped runs walked away from, the hook executor's threads) keeps a
// share per owner with a bound of its own and a process-wide backstop behind it, which refuses only
// owners holding more than their share of it (owner_share), so what one owner leaves stuck never
// takes another owner's place. An owner's shares are kept here; the pools guard them.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillmar_core/after_fork.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar {

class PoolOwner {
 public:
  explicit PoolOwner(std::string name);
  PoolOwner(const PoolOwner&) = delete;
  PoolOwner& operator=(const PoolOwner&) = delete;

  // How its own errors name it: "owner scope 'acme'", "this engine".
  const std::string& name() const { return name_; }

  // Its share of stoppable calls (quillmar_core/stoppable_calls.hpp): the calls that stops of its
  // runs walked away from and that still run. Both change under that pool's mutex; `abandoned` is
  // read without it.
  struct CallShare {
    std::atomic<std::size_t> abandoned{0};
    std::map<std::string, std::size_t> where;  // abandoned calls by what they run
    std::uint64_t generation = fork_generation();  // the fork generation `where` is of
  };
  CallShare calls;

  // Its share of the hook executor's threads (quillmar_core/hooks/hook_executor.hpp), guarded by
  // the executor's mutex: the threads its attempts have taken, and how many of them each nesting
  // depth holds (attempts made inside that many hook attempts).
  struct HookShare {
    std::size_t threads = 0;
    std::vector<std::size_t> by_depth;
  };
  HookShare hooks;

 private:
  std::string name_;
  // A forked child runs none of its parent's work: every share starts empty there.
  AfterForkInChild after_fork_;
};

// The least share of a pool's process-wide backstop that an owner holding some of it keeps.
inline constexpr std::size_t kLeastOwnerShare = 4;

// What each of `holders` owners (those holding any of a pool now) may hold once the pool's
// process-wide backstop `backstop` is reached: the backstop divided among them, never less than
// kLeastOwnerShare. An owner holding nothing is always below it.
constexpr std::size_t owner_share(std::size_t backstop, std::size_t holders) noexcept {
  const std::size_t even = holders == 0 ? backstop : backstop / holders;
  return even < kLeastOwnerShare ? kLeastOwnerShare : even;
}

// The owner of `owner_scope`: one object while anything holds it, however many engines serve it.
std::shared_ptr<PoolOwner> pool_owner_of_scope(const std::string& owner_scope);

// An engine's own owner, for its runs that have no owner scope.
std::shared_ptr<PoolOwner> new_engine_pool_owner();

}  // namespace quillmar
