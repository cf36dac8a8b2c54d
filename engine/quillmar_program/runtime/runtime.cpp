/*
 * Runs program attempts, either on a pool of scheduler threads or on the thread that waits for
 * them. Each runtime (ProgramRuntime::Impl) keeps a queue of attempts, the set of running ones and
 * a table of runs by id. A scheduler thread pops an attempt and executes it, and finish or fail
 * records the outcome on both the run record and the attempt state before waking its waiters. A
 * handle can cancel, poll or wait for an attempt. A wait made on a scheduler thread, with no
 * scheduler threads, or inside a step of the same owner runs queued work itself instead of
 * blocking. A process-wide registry of weak references lets stop_program_runtimes and
 * join_program_runtimes reach every runtime, and is emptied in a forked child.
 */
#include <pthread.h>

#include <stdexcept>
#include <new>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/host_lock.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "quillmar_core/utf8.hpp"
#include "runtime/program_values.hpp"
#include "runtime/runtime_impl.hpp"

namespace quillmar::program {
namespace {

// Set on each scheduler thread to the runtime that owns it; on_scheduler_thread compares against
// it.
thread_local const ProgramRuntime::Impl* tl_scheduler = nullptr;

// The place a running step holds, per owner scope: a step's work may run an attempt of its own
// owner that it waits for, never another owner's.
std::string step_place(const std::string& owner_scope) { return "program step of " + owner_scope; }
// The place of the attempt itself: its work waiting for it would wait for ever.
constexpr std::string_view kAttemptPlace = "program attempt";

// Declared ahead because the fork child handler in registry_mutex uses it.
std::vector<std::weak_ptr<ProgramRuntime::Impl>>& live_runtimes();

// A fork holds the mutex. In a forked child, the runtimes made before the fork lose their
// scheduler threads (the parent's) and leave the registry: the child never stops or joins them.
std::mutex& registry_mutex() {
  // The mutex is allocated once and never deleted. The first call also registers the fork
  // handlers: prepare locks the registry so no other thread is partway through changing it at the
  // fork, and the parent unlocks it afterwards.
  static std::mutex* const mutex = [] {
    auto* made = new std::mutex();
    pthread_atfork([] { registry_mutex().lock(); }, [] { registry_mutex().unlock(); },
                   [] {
                     for (const auto& weak : live_runtimes())
                       if (auto impl = weak.lock()) impl->abandon_threads_after_fork();
                     // Made anew in place: nothing freed in the child's handler.
                     new (&live_runtimes()) std::vector<std::weak_ptr<ProgramRuntime::Impl>>();
                     registry_mutex().unlock();
                   });
    return made;
  }();
  return *mutex;
}

// Every runtime of the process, for stop_program_runtimes and join_program_runtimes.
std::vector<std::weak_ptr<ProgramRuntime::Impl>>& live_runtimes() {
  // Weak references, so the registry never keeps a runtime alive; expired entries are pruned by
  // runtimes_alive.
  static std::vector<std::weak_ptr<ProgramRuntime::Impl>> runtimes;
  return runtimes;
}

// Copies strong references out under the lock, so callers stop or join the runtimes without
// holding the registry.
std::vector<std::shared_ptr<ProgramRuntime::Impl>> runtimes_alive() {
  std::lock_guard lock(registry_mutex());
  std::vector<std::shared_ptr<ProgramRuntime::Impl>> out;
  auto& all = live_runtimes();
  for (auto it = all.begin(); it != all.end();) {
    if (auto impl = it->lock()) {
      out.push_back(std::move(impl));
      ++it;
    } else {
      it = all.erase(it);
    }
  }
  return out;
}

// Updates the run record, then the attempt, then wakes waiters. pending_id is kept only for an
// Interrupted result whose output has a string "pending_id"; resume compares against it.
void finish(const std::shared_ptr<ProgramHandle::State>& attempt, ProgramResult result) {
  RunRecord& run = *attempt->run;
  {
    std::lock_guard lock(run.mutex);
    run.status = result.status();
    const json& pending = json_member(result.output(), "pending_id");
    run.pending_id = result.status() == ProgramTerminalStatus::Interrupted && pending.is_string()
                         ? pending.get<std::string>()
                         : std::string();
    // The run's active attempt is cleared only when it is still this attempt.
    if (run.active == attempt) run.active.reset();
  }
  {
    std::lock_guard lock(attempt->mutex);
    attempt->result = std::move(result);
    attempt->finished = true;
  }
  attempt->ended.notify_all();
}

// Ends an attempt without a result: waiting for it raises `failure`. Allocates nothing.
void fail(const std::shared_ptr<ProgramHandle::State>& attempt, std::exception_ptr failure) noexcept {
  RunRecord& run = *attempt->run;
  {
    std::lock_guard lock(run.mutex);
    run.status = ProgramTerminalStatus::Failed;
    if (run.active == attempt) run.active.reset();
  }
  {
    std::lock_guard lock(attempt->mutex);
    // An attempt that already finished keeps its result, and its waiters are not woken again.
    if (attempt->finished) return;
    attempt->failure = std::move(failure);
    attempt->finished = true;
  }
  attempt->ended.notify_all();
}

// Effective = the request where set, else the ceiling; a request above a set ceiling is refused.
RunBudget effective_budget(const RunBudget& request, const BudgetLimits& ceiling) {
  const auto pick = [](std::uint64_t asked, std::uint64_t limit, const char* field) -> std::uint64_t {
    if (asked == 0) return limit;
    if (limit != 0 && asked > limit)
      throw std::invalid_argument(std::string("budget ") + field + " " + std::to_string(asked) +
                                  " is above the host's ceiling of " + std::to_string(limit));
    return asked;
  };
  RunBudget b;
  b.wall_time_ms = pick(request.wall_time_ms, ceiling.wall_time_ms, "wall_time_ms");
  b.model_tokens = pick(request.model_tokens, ceiling.model_tokens, "model_tokens");
  b.monetary_microunits = pick(request.monetary_microunits, ceiling.monetary_microunits, "monetary_microunits");
  b.max_concurrency =
      static_cast<std::uint32_t>(pick(request.max_concurrency, ceiling.max_concurrency, "max_concurrency"));
  b.max_program_operations =
      pick(request.max_program_operations, ceiling.max_program_operations, "max_program_operations");
  b.max_core_steps = pick(request.max_core_steps, ceiling.max_core_steps, "max_core_steps");
  b.max_dynamic_compiles = pick(request.max_dynamic_compiles, ceiling.max_dynamic_compiles, "max_dynamic_compiles");
  b.max_child_depth =
      static_cast<std::uint32_t>(pick(request.max_child_depth, ceiling.max_child_depth, "max_child_depth"));
  b.max_total_children = pick(request.max_total_children, ceiling.max_total_children, "max_total_children");
  // Concurrency left unset by both the request and the ceiling becomes 1 before the pool size is
  // checked.
  if (b.max_concurrency == 0) b.max_concurrency = 1;
  check_pool_size(b.max_concurrency, "budget max_concurrency");
  return b;
}

// The canonical size of a value given from outside (the input, a resume value); refused with
// std::invalid_argument when a step could not take it.
std::uint64_t entering_value(const json& value, const char* what, const RuntimeConfig& config) {
  try {
    return detail::measure_value(value, config.max_value_bytes);
  } catch (const detail::ValueRefusal& refusal) {
    throw std::invalid_argument(detail::refusal_text(what, refusal));
  }
}

// The length is checked first, then the UTF-8; the error names the offset of the first bad byte.
void check_trace_id(const std::string& trace_id) {
  if (trace_id.size() > kMaxTraceIdBytes)
    throw std::invalid_argument("program trace id is longer than " + std::to_string(kMaxTraceIdBytes) + " bytes");
  if (const std::size_t bad = invalid_utf8_offset(trace_id); bad != std::string_view::npos)
    throw std::invalid_argument("program trace id is not valid UTF-8 at byte " + std::to_string(bad));
}

}  // namespace

// ---- the runtime's state ------------------------------------------------------------------------

ProgramRuntime::Impl::Impl(RuntimeConfig c) : config(std::move(c)) {}

ProgramRuntime::Impl::~Impl() {
  for (auto& thread : threads) join_unless_self(thread);
}

void ProgramRuntime::Impl::start_threads() {
  try {
    // With scheduler_threads at 0 no thread starts, and waits run the queued work themselves.
    for (std::uint64_t i = 0; i < config.scheduler_threads; ++i) start_scheduler_thread();
  } catch (...) {
    // All or none: the threads already started are stopped before the error goes on.
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
    for (auto& t : threads) join_unless_self(t);
    threads.clear();
    throw;
  }
}

void ProgramRuntime::Impl::start_scheduler_thread() {
  // Room is reserved before the thread starts, so push_back cannot throw and destroy a joinable
  // std::thread, which would terminate the process.
  threads.reserve(threads.size() + 1);  // a started thread is never dropped for want of room
  threads.push_back(start_thread("a program scheduler thread", [this] {
    tl_scheduler = this;
    for (;;) {
      std::shared_ptr<ProgramHandle::State> next;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !queue.empty(); });
        // A thread exits only once stopping is set and the queue is empty, so work queued before
        // stopping is still taken.
        if (queue.empty()) {
          lock.unlock();
          end_thread_library_state();
          return;
        }  // stopping
        next = queue.front();
        queue.pop_front();
        // Marked started under the same lock that removed it from the queue.
        next->started = true;
      }
      execute(next);
    }
  }));
}

// Lets a waiting thread run queued work inline; it returns null when nothing is queued.
std::shared_ptr<ProgramHandle::State> ProgramRuntime::Impl::take_queued() {
  std::lock_guard lock(mutex);
  if (queue.empty()) return nullptr;
  auto next = queue.front();
  queue.pop_front();
  next->started = true;
  return next;
}

// Registers the attempt as running, so stop can cancel it. If stop already happened, the attempt
// is cancelled before it begins.
void ProgramRuntime::Impl::execute(const std::shared_ptr<ProgramHandle::State>& attempt) noexcept {
  std::exception_ptr failure;
  try {
    {
      std::lock_guard lock(mutex);
      running.insert(attempt);
      if (stopping) {
        std::lock_guard state(attempt->mutex);
        attempt->cancel_reason = "host shut down";
        attempt->cancel->cancel();
      }
    }
    // For the length of execute_attempt, this thread's lineage shows step_holder holding the
    // owner's step place and the attempt holding kAttemptPlace. wait() and inside_step read these
    // places.
    ProgramResult result = [&] {
      // What the attempt's steps run (on this thread or on helpers) knows it holds this thread.
      DispatchLineageScope inside(holding_place(
          holding_place(current_dispatch_lineage(), step_holder, step_place(attempt->run->owner_scope)), attempt,
          std::string(kAttemptPlace)));
      return execute_attempt(config, *attempt);
    }();
    {
      std::lock_guard lock(mutex);
      running.erase(attempt);
    }
    finish(attempt, std::move(result));
    return;
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex);
    running.erase(attempt);
  }
  fail(attempt, failure);
}

// Finishes an attempt that never ran, with a Cancelled result whose CANCELLED failure carries the
// reason.
void ProgramRuntime::Impl::cancel_unstarted(const std::shared_ptr<ProgramHandle::State>& attempt,
                                            const std::string& reason) {
  finish(attempt, unstarted_result(*attempt, ProgramTerminalStatus::Cancelled,
                                   ProgramFailure{"CANCELLED", reason, "", "", 0, json()}));
}

// True only while the current thread runs inside execute for an attempt of this owner scope.
bool ProgramRuntime::Impl::inside_step(const std::string& owner_scope) const {
  return holds_place(current_dispatch_lineage(), step_holder.get(), step_place(owner_scope));
}

// Removes the attempt only while it is still queued. A caller that gets true must then run or
// cancel the attempt itself, and false means it is running, finished or not in this queue.
bool ProgramRuntime::Impl::dequeue(const std::shared_ptr<ProgramHandle::State>& attempt) {
  std::lock_guard lock(mutex);
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it != attempt) continue;
    queue.erase(it);
    attempt->started = true;
    return true;
  }
  return false;
}

void ProgramRuntime::Impl::abandon_threads_after_fork() noexcept {
  // A runtime without threads is left as it is: its waits still run work inline in the child.
  if (threads.empty()) return;
  // Never joined or destroyed: the threads are the parent's, and destroying `work`, which they
  // may wait on, would wait for them. The runtime is kept alive for good by a count of its own
  // (a weak reference's lock would allocate nothing, but dropping the last owner would free).
  new (&threads) std::vector<std::thread>();
  alignas(std::shared_ptr<Impl>) static unsigned char kept[sizeof(std::shared_ptr<Impl>)];
  new (kept) std::shared_ptr<Impl>(shared_from_this());  // NOLINT: never destroyed
  // From now on enqueue throws and stop does nothing.
  forked_away = true;
}

void ProgramRuntime::Impl::enqueue(const std::shared_ptr<ProgramHandle::State>& attempt) {
  if (forked_away)
    throw std::runtime_error(
        "program runtime: its scheduler threads belong to the process that made it, not to this forked child; make "
        "a new host in the child");
  {
    std::lock_guard lock(mutex);
    if (stopping) throw std::runtime_error("program runtime is shut down");
    queue.push_back(attempt);
  }
  // One thread is woken for each queued attempt.
  work.notify_one();
}

bool ProgramRuntime::Impl::on_scheduler_thread() const { return tl_scheduler == this; }

// Sets stopping and takes the whole queue out under the lock, and cancels every running attempt.
// It then wakes all threads so each exits once the queue is empty, and finishes the taken attempts
// as cancelled outside the lock.
void ProgramRuntime::Impl::stop() {
  if (forked_away) return;  // its state is the parent's, as its threads left it
  std::deque<std::shared_ptr<ProgramHandle::State>> queued;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    queued.swap(queue);
    for (const auto& attempt : running) {
      {
        std::lock_guard state(attempt->mutex);
        // The reason is set under the attempt's lock before its token is cancelled, so the attempt
        // reads it with the cancel.
        attempt->cancel_reason = "host shut down";
      }
      attempt->cancel->cancel();
    }
  }
  work.notify_all();
  for (const auto& attempt : queued) cancel_unstarted(attempt, "host shut down");
}

void ProgramRuntime::Impl::join() {
  HostLockReleased unlocked;  // another thread may be joining already
  // join_mutex serialises joiners, and the calling thread's own thread is skipped.
  std::lock_guard lock(join_mutex);
  for (auto& thread : threads)
    if (thread.get_id() != std::this_thread::get_id()) join_unless_self(thread);
}

// ---- handles -------------------------------------------------------------------------------------

ProgramHandle::ProgramHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& ProgramHandle::run_id() const { return state_->run_id; }
const std::string& ProgramHandle::program_version_id() const { return state_->version_id; }
std::uint64_t ProgramHandle::attempt() const { return state_->attempt; }

// A still-queued attempt is removed and finished as Cancelled at once. A finished attempt returns
// false. A running attempt has its token cancelled, and it ends in its own time.
bool ProgramHandle::cancel() const {
  if (auto runtime = state_->runtime.lock(); runtime && runtime->dequeue(state_)) {
    runtime->cancel_unstarted(state_, "cancelled");
    return true;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return false;
  }
  state_->cancel->cancel();
  return true;
}

// Rethrows a failure, and returns empty while the attempt has not finished.
std::optional<ProgramResult> ProgramHandle::try_result() const {
  std::lock_guard lock(state_->mutex);
  if (state_->failure) std::rethrow_exception(state_->failure);
  return state_->result;
}

ProgramResult ProgramHandle::wait() const {
  // The current thread runs this very attempt, so waiting here could never end.
  if (holds_place(current_dispatch_lineage(), state_.get(), kAttemptPlace))
    throw std::runtime_error("program run " + quote_text(state_->run_id) +
                             " waits for itself: a step of it waits for its own attempt, which ends only after that step");
  auto runtime = state_->runtime.lock();
  // A step's work never waits for the scheduler thread its step holds: an attempt of the step's
  // owner that is still queued runs here, inside that step (and stops with it).
  if (runtime && runtime->inside_step(state_->run->owner_scope) && runtime->dequeue(state_)) runtime->execute(state_);
  // Without scheduler threads, and on a scheduler thread itself, the waiting thread runs queued work.
  if (runtime && (runtime->config.scheduler_threads == 0 || runtime->on_scheduler_thread())) {
    // Between queued attempts this loop checks for the result, then waits up to 20 ms for it
    // before looking again.
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return outcome();
      }
      if (auto next = runtime->take_queued()) {
        runtime->execute(next);
        continue;
      }
      {
        std::unique_lock lock(state_->mutex);
        state_->ended.wait_for(lock, std::chrono::milliseconds(20), [&] { return state_->finished; });
      }
      check_wait_watch();
    }
  }
  // The runtime reference is dropped before blocking, so the waiting handle does not keep the
  // runtime alive.
  runtime.reset();
  wait_watched([&](std::chrono::milliseconds slice) {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, slice, [&] { return state_->finished; });
  });
  std::lock_guard lock(state_->mutex);
  return outcome();
}

// The caller holds the attempt's mutex; an attempt that finished without a failure always has a
// result.
ProgramResult ProgramHandle::outcome() const {
  if (state_->failure) std::rethrow_exception(state_->failure);
  return *state_->result;
}

// ---- the runtime ---------------------------------------------------------------------------------

ProgramRuntime::ProgramRuntime(RuntimeConfig config) {
  if (!config.catalog || !config.checkpoint_store || !config.transitions)
    throw std::invalid_argument("program runtime: needs a catalog, a checkpoint store and a transition store");
  check_pool_size(config.scheduler_threads, "program runtime: scheduler_threads");
  // max_value_bytes must be from 1 to kMaxValueBytesLimit and no more than max_run_value_bytes.
  if (config.max_value_bytes == 0 || config.max_value_bytes > kMaxValueBytesLimit ||
      config.max_run_value_bytes < config.max_value_bytes)
    throw std::invalid_argument("program runtime: max_value_bytes must be 1 to " + std::to_string(kMaxValueBytesLimit) +
                                " and at most max_run_value_bytes");
  impl_ = std::make_shared<Impl>(std::move(config));
  impl_->start_threads();
  // The runtime is registered only after its threads start, so a failed start leaves nothing in
  // the registry.
  std::lock_guard lock(registry_mutex());
  live_runtimes().push_back(impl_);
}

ProgramRuntime::~ProgramRuntime() { shutdown(); }

namespace {

// Copies the run's identity into a new attempt state; the attempt number and resume fields are set
// by resume.
std::shared_ptr<ProgramHandle::State> new_attempt(const std::shared_ptr<ProgramRuntime::Impl>& impl,
                                                  std::shared_ptr<RunRecord> run, std::string trace_id,
                                                  std::shared_ptr<graph::CancelToken> caller_token) {
  auto attempt = std::make_shared<ProgramHandle::State>();
  attempt->run_id = run->run_id;
  attempt->version_id = run->program->version.id();
  attempt->trace_id = std::move(trace_id);
  attempt->caller_token = std::move(caller_token);
  attempt->runtime = impl;
  attempt->run = std::move(run);
  return attempt;
}

}  // namespace

static std::shared_ptr<ProgramHandle::State> new_run(const std::shared_ptr<ProgramRuntime::Impl>& impl,
                                                     std::string_view owner_scope, const ProgramVersion& version,
                                                     ProgramInvocation invocation) {
  if (!invocation.parent_run_id.empty() || !invocation.parent_operation_id.empty() || invocation.child_depth != 0 ||
      invocation.child_label)
    throw std::invalid_argument("program runtime: child programs are not supported");
  {
    std::lock_guard lock(impl->mutex);
    if (impl->stopping) throw std::runtime_error("program runtime is shut down");
  }
  auto program = impl->config.catalog->resolve(owner_scope, version);
  if (!invocation.input.is_null() && !invocation.input.is_object())
    throw std::invalid_argument("program input must be an object (or None)");
  check_trace_id(invocation.trace_id);
  // A null input counts 2 bytes, the size of "{}", and is stored as an empty object.
  const std::uint64_t input_bytes =
      invocation.input.is_null() ? 2 : entering_value(invocation.input, "program input", impl->config);
  auto run = std::make_shared<RunRecord>();
  run->run_id = uuid_v7();
  run->owner_scope = std::string(owner_scope);
  run->program = std::move(program);
  run->budget = effective_budget(invocation.budget, run->program->policy.budget_ceiling());
  run->input = invocation.input.is_null() ? json::object() : std::move(invocation.input);
  run->input_bytes = input_bytes;
  auto attempt = new_attempt(impl, run, std::move(invocation.trace_id), std::move(invocation.cancel_token));
  // The first attempt is the run's active one, and the run enters the table only after every check
  // has passed.
  run->attempts = 1;
  run->active = attempt;
  std::lock_guard lock(impl->mutex);
  impl->runs.emplace(run->run_id, run);
  return attempt;
}

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  ProgramInvocation invocation) {
  // The calling thread's wait watch cancels the run as its caller's token does.
  LinkedCancelToken stop = LinkedCancelToken::watched(invocation.cancel_token);
  invocation.cancel_token = stop.token();
  auto attempt = new_run(impl_, owner_scope, version, std::move(invocation));
  // The caller would only wait: it runs the attempt itself unless earlier ones are queued.
  bool queued = false;
  {
    std::lock_guard lock(impl_->mutex);
    // Checked again because the lock was released after the check in new_run.
    if (impl_->stopping) throw std::runtime_error("program runtime is shut down");
    // With nothing queued, the attempt runs on the calling thread without entering the queue;
    // otherwise it waits its turn behind earlier attempts.
    if (impl_->queue.empty()) {
      attempt->started = true;
    } else {
      impl_->queue.push_back(attempt);
      queued = true;
    }
  }
  if (queued) {
    impl_->work.notify_one();
    return ProgramHandle(attempt).wait();
  }
  impl_->execute(attempt);
  std::lock_guard lock(attempt->mutex);
  return *attempt->result;
}

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    ProgramInvocation invocation) {
  auto attempt = new_run(impl_, owner_scope, version, std::move(invocation));
  impl_->enqueue(attempt);
  return ProgramHandle(attempt);
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, const std::string& run_id, ProgramResume resume) {
  std::shared_ptr<RunRecord> run;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) throw std::runtime_error("program runtime is shut down");
    // Only an id in this runtime's table and owned by the same scope is found; anything else is
    // refused as unknown.
    if (auto it = impl_->runs.find(run_id); it != impl_->runs.end()) run = it->second;
  }
  if (!run || run->owner_scope != owner_scope) throw std::invalid_argument("unknown program run " + quote_text(run_id));
  check_trace_id(resume.trace_id);
  // The resume value is measured only so that one a step could not take is refused.
  entering_value(resume.value, "program resume value", impl_->config);
  std::shared_ptr<ProgramHandle::State> attempt;
  {
    std::lock_guard lock(run->mutex);
    if (run->active) throw std::runtime_error("program run " + quote_text(run_id) + " has an attempt in progress");
    // An empty pending_id skips this check.
    if (!resume.pending_id.empty() && resume.pending_id != run->pending_id)
      throw std::invalid_argument("program run " + quote_text(run_id) + " does not wait for " +
                                  quote_text(resume.pending_id));
    // A run with no recorded status is treated as Completed and so is refused.
    const auto status = run->status.value_or(ProgramTerminalStatus::Completed);
    if (status != ProgramTerminalStatus::Interrupted && status != ProgramTerminalStatus::Cancelled &&
        status != ProgramTerminalStatus::Failed)
      throw std::runtime_error("program run " + quote_text(run_id) + " ended " + std::string(status_name(status)) +
                               "; only an interrupted, cancelled or failed run resumes");
    attempt = new_attempt(impl_, run, std::move(resume.trace_id), std::move(resume.cancel_token));
    // The attempt count and the active attempt are undone below if the enqueue fails.
    attempt->attempt = ++run->attempts;
    attempt->resumed = true;
    attempt->resume_value = std::move(resume.value);
    run->active = attempt;
  }
  try {
    impl_->enqueue(attempt);
  } catch (...) {
    std::lock_guard lock(run->mutex);
    run->active.reset();
    --run->attempts;
    throw;
  }
  return ProgramHandle(attempt);
}

void ProgramRuntime::stop() { impl_->stop(); }

bool ProgramRuntime::on_scheduler_thread() const { return impl_->on_scheduler_thread(); }

void ProgramRuntime::shutdown() {
  impl_->stop();
  // On a scheduler thread, joining would wait for the other threads from inside one of them. A
  // detached thread joins instead, holding its own reference to the runtime.
  if (impl_->on_scheduler_thread()) {
    std::thread(engine_thread_body([impl = impl_] { impl->join(); })).detach();
    return;
  }
  impl_->join();
}

void stop_program_runtimes() {
  // Stops each runtime alive in the process; it does not join them.
  for (const auto& impl : runtimes_alive()) impl->stop();
}

void join_program_runtimes() {
  // Joins each runtime alive in the process, one after another.
  for (const auto& impl : runtimes_alive()) impl->join();
}

}  // namespace quillmar::program
