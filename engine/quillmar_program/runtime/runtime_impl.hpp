#pragma once
// What the program runtime keeps: runs, attempts, the queue and the scheduler threads.
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillmar_program/runtime.hpp"

namespace quillmar::program {

// One program run across its attempts.
struct RunRecord {
  std::string run_id;
  std::string owner_scope;
  std::shared_ptr<const AdmittedProgram> program;
  RunBudget budget;  // effective: zero fields set no limit
  json input;
  std::uint64_t input_bytes = 0;  // canonical

  std::mutex mutex;  // guards what follows; never held while a step runs
  ProgramUsage usage;
  std::uint64_t attempts = 0;
  std::shared_ptr<ProgramHandle::State> active;  // the attempt that has not ended
  std::optional<ProgramTerminalStatus> status;   // of the last attempt that ended
  std::string pending_id;                        // while the run is Interrupted
};

// One attempt, shared by its handles and the runtime.
struct ProgramHandle::State {
  std::shared_ptr<RunRecord> run;
  std::string run_id;
  std::string version_id;
  std::uint64_t attempt = 1;
  std::string trace_id;
  bool resumed = false;
  json resume_value;
  std::shared_ptr<graph::CancelToken> cancel = std::make_shared<graph::CancelToken>();
  std::shared_ptr<graph::CancelToken> caller_token;
  std::weak_ptr<ProgramRuntime::Impl> runtime;

  std::mutex mutex;
  std::condition_variable ended;
  bool started = false;  // taken off the queue
  bool finished = false;
  std::string cancel_reason = "cancelled";
  std::optional<ProgramResult> result;
  std::exception_ptr failure;  // ended without a result: what stopped it (memory exhausted)
};

struct ProgramRuntime::Impl : std::enable_shared_from_this<ProgramRuntime::Impl> {
  explicit Impl(RuntimeConfig config);
  ~Impl();

  RuntimeConfig config;
  std::mutex mutex;  // guards the queue, the run table, `running` and `stopping`
  std::condition_variable work;
  std::deque<std::shared_ptr<ProgramHandle::State>> queue;
  std::set<std::shared_ptr<ProgramHandle::State>> running;
  std::map<std::string, std::shared_ptr<RunRecord>> runs;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::mutex join_mutex;
  // Names this runtime in the dispatch lineage of the work its steps do (kept alive by each link
  // that names it, so its address is never another's while one does).
  std::shared_ptr<const int> step_holder = std::make_shared<const int>(0);

  void start_threads();  // all or none
  void start_scheduler_thread();
  // Takes the oldest queued attempt off the queue, marked started; empty when none is queued.
  std::shared_ptr<ProgramHandle::State> take_queued();
  // Runs an attempt taken off the queue to its end on this thread. Never throws: an attempt that
  // cannot even end with a result of its own ends with the failure.
  void execute(const std::shared_ptr<ProgramHandle::State>& attempt) noexcept;
  // Ends an attempt that never ran as Cancelled.
  void cancel_unstarted(const std::shared_ptr<ProgramHandle::State>& attempt, const std::string& reason);
  // Takes a queued attempt off the queue, marked started; false when it is not queued.
  bool dequeue(const std::shared_ptr<ProgramHandle::State>& attempt);
  void enqueue(const std::shared_ptr<ProgramHandle::State>& attempt);
  bool on_scheduler_thread() const;
  // Whether the calling thread does work of a step this runtime runs for `owner_scope` (its Python
  // nodes, tools and providers, on whatever thread): that step holds a scheduler thread.
  bool inside_step(const std::string& owner_scope) const;
  void stop();
  void join();
  // In a forked child, on its only thread: the scheduler threads are the parent's.
  void abandon_threads_after_fork() noexcept;
  bool forked_away = false;  // set in a forked child whose runtime had scheduler threads
};

// Runs one attempt's steps; never throws.
ProgramResult execute_attempt(const RuntimeConfig& config, ProgramHandle::State& attempt);
// The result of an attempt that ends before it runs anything.
ProgramResult unstarted_result(ProgramHandle::State& attempt, ProgramTerminalStatus status, ProgramFailure failure);
// What remains of `budget` after `usage`; unlimited fields read as their largest value.
RunBudget remaining_budget(const RunBudget& budget, const ProgramUsage& usage);

}  // namespace quillmar::program
