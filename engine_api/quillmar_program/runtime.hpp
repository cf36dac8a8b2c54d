#pragma once
// Runs admitted program versions durably: each attempt of a run executes the steps in order,
// reusing what the run's journal says is done, on the runtime's scheduler threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_program/catalog.hpp"
#include "quillmar_program/result.hpp"
#include "quillmar_program/transitions.hpp"
#include "quillmar_program/values.hpp"
#include "quillmar_program/version.hpp"

namespace quillmar::program {

// Program values (docs/programs.md, section 6): each value a step receives or produces, in canonical
// bytes, and the run's values together (its input and what its steps made).
inline constexpr std::uint64_t kDefaultMaxValueBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kDefaultMaxRunValueBytes = std::uint64_t{64} << 20;
// The most max_value_bytes may be: a value must fit in a result record with room to spare.
inline constexpr std::uint64_t kMaxValueBytesLimit = std::uint64_t{64} << 20;
// Containers nested in one value: a result record holds a value at most two levels down and is read
// back up to 512 levels deep.
inline constexpr std::size_t kMaxProgramValueDepth = 500;
// A trace id is copied into every result of the attempt.
inline constexpr std::size_t kMaxTraceIdBytes = 4096;

struct RuntimeConfig {
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::CheckpointStore> checkpoint_store;
  std::shared_ptr<graph::Store> store;  // the long-term store the steps' nodes see; may be empty
  std::shared_ptr<ProgramTransitionStore> transitions;
  // 0: attempts run on the threads that run or wait for them.
  std::uint64_t scheduler_threads = 1;
  // Neither may be 0; max_value_bytes at most kMaxValueBytesLimit and max_run_value_bytes.
  std::uint64_t max_value_bytes = kDefaultMaxValueBytes;
  std::uint64_t max_run_value_bytes = kDefaultMaxRunValueBytes;
};

struct ProgramInvocation {
  json input;  // an object, or null for {}
  RunBudget budget;
  std::string trace_id;
  std::shared_ptr<graph::CancelToken> cancel_token;  // may be empty; cancelling it cancels the run
  // Child programs are not supported: these stay empty.
  std::string parent_run_id;
  std::string parent_operation_id;
  std::uint32_t child_depth = 0;
  std::optional<std::string> child_label;
};

struct ProgramResume {
  json value;
  std::string trace_id;
  std::shared_ptr<graph::CancelToken> cancel_token;
  std::string pending_id;  // empty: whatever the run waits for
};

// The view of one attempt of a run. Copies share the attempt.
class ProgramHandle {
 public:
  struct State;
  explicit ProgramHandle(std::shared_ptr<State> state);

  const std::string& run_id() const;
  const std::string& program_version_id() const;
  std::uint64_t attempt() const;
  // True when the attempt was queued or running; it then ends Cancelled.
  bool cancel() const;
  // Blocks until the attempt ended or paused. Both rethrow what stopped an attempt that could not
  // end with a result (memory exhausted). Called from the work of a step of the same owner, runs
  // the attempt itself when it is still queued; from the work of the attempt's own steps,
  // std::runtime_error.
  ProgramResult wait() const;
  std::optional<ProgramResult> try_result() const;

 private:
  ProgramResult outcome() const;  // of a finished attempt, under its lock

  std::shared_ptr<State> state_;
};

class ProgramRuntime {
 public:
  // std::invalid_argument for missing parts, value limits out of range or more than kMaxPoolSize
  // scheduler threads; a thread
  // that cannot be started stops the ones already started and throws std::system_error.
  explicit ProgramRuntime(RuntimeConfig config);
  ~ProgramRuntime();  // shutdown()
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;

  // The version must be admitted for `owner_scope` (std::invalid_argument otherwise, for a budget
  // above the policy's ceiling, and for an input or a trace id a result could not hold: not a
  // program value, or larger than max_value_bytes); std::runtime_error once the runtime is shut down.
  ProgramResult run(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
  ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
  // A new attempt of an interrupted, cancelled or failed run of `owner_scope`; its value and trace id
  // are checked as run's input and trace id are.
  ProgramHandle resume(std::string_view owner_scope, const std::string& run_id, ProgramResume resume);

  // Refuses new work and ends every attempt (queued ones at once, running ones at their next
  // check) as Cancelled "host shut down". Does not wait.
  void stop();
  // stop(), then joins the scheduler threads; called on one of them, a detached helper joins.
  void shutdown();
  // Whether the calling thread is one of the scheduler threads.
  bool on_scheduler_thread() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// For the end of the process: stop() every live runtime, then join their threads.
void stop_program_runtimes();
void join_program_runtimes();

}  // namespace quillmar::program
