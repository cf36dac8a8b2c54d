#pragma once
// The threads hook attempts run on, process-wide and made on first use, so that waiting for a hook
// never occupies the thread that drives a run: kHookExecutorThreads threads, and one more for each
// attempt that finds them all taken. The threads are shared out per owner (quillmar_core/pool_owner.hpp):
// an owner's attempts take at most kHookThreadsPerOwner of them at once at each nesting depth (a
// callback that never returns keeps its thread). An attempt made by work that runs inside N hook
// attempts (a run a hook's callback started) is of depth N: it waits only for threads of its own
// depth, never for the ones the attempts it runs inside hold, so an owner holds at most
// kHookThreadsPerOwner x (its deepest nesting + 1) of them; once the process has kMaxHookExecutorThreads, only owners below their
// share of them (owner_share) get more, so one owner's stuck hooks, or many owners' each within its
// bound, never hold up another owner's. Threads added stay for the process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "quillmar_core/dispatch_lineage.hpp"

namespace quillmar {

class PoolOwner;
namespace graph {
class CancelToken;
}

constexpr std::size_t kHookExecutorThreads = 4;
constexpr std::size_t kHookThreadsPerOwner = 16;
constexpr std::size_t kMaxHookExecutorThreads = 256;

// The pool's first threads, for work that only waits (it takes no thread while it waits); nothing
// once the pool has been shut down.
std::optional<asio::any_io_executor> hook_executor();

// A thread for one attempt: its executor, counted as taken (by the pool and the owner) until the
// lease is dropped (when the attempt has ended).
struct HookThreadLease {
  asio::any_io_executor executor;
  std::shared_ptr<void> held;
};

// What a request for a thread got: a lease, or why not.
struct HookThreadOffer {
  enum class Refusal { None, OwnerBusy, ProcessFull, NoThread, ShutDown };
  std::optional<HookThreadLease> lease;
  Refusal refusal = Refusal::None;
  std::string reason;  // the refusal, as a hook's failure reads it
  std::uint64_t waiter = 0;  // OwnerBusy: the wait for a thread, for stop_waiting_for_hook_thread
};

// A free thread of the pool, or a new one, for an attempt of `owner` (null: work of no owner, which
// shares one share) at nesting `depth`: refused with OwnerBusy while the owner has kHookThreadsPerOwner
// taken at that depth, and then
// `when_freed` is called once one of them comes free (or the pool shuts down); with ProcessFull when
// the process's kMaxHookExecutorThreads are all taken and the owner has its share of them; NoThread when no thread could be started;
// ShutDown once the pool has been shut down.
HookThreadOffer lease_hook_thread(const std::shared_ptr<PoolOwner>& owner, std::size_t depth,
                                  std::function<void()> when_freed);

// The nesting depth of an attempt made by work of `lineage`: the hook attempts it runs inside.
std::size_t hook_attempt_depth(const std::shared_ptr<const DispatchLineage>& lineage) noexcept;

// The lineage of an attempt's callback made by work of `lineage`: one hook attempt deeper. What the
// callback starts stops when `attempt_stop` fires (the runner gave up on the attempt).
std::shared_ptr<const DispatchLineage> inside_hook_attempt(std::shared_ptr<const DispatchLineage> lineage,
                                                           std::shared_ptr<graph::CancelToken> attempt_stop);

// Forgets a wait for a thread that its attempt gave up (nothing when it was woken already).
void stop_waiting_for_hook_thread(std::uint64_t waiter);

// Stops the pool for good: queued attempts are dropped, running ones may finish until `deadline`;
// threads still busy then are left behind (with the pool) rather than waited for.
void shut_down_hook_executor(std::chrono::steady_clock::time_point deadline);

bool hook_executor_shut_down();

// The threads whose leases are held now, by every owner.
std::size_t hook_threads_taken();

}  // namespace quillmar
