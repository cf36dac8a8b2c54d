#pragma once
// Lifecycle phases a run raises at fixed points, for hook runtimes and observers.
#include <cstdint>
#include <string>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

enum class LifecyclePhase : std::uint8_t {
  MessageAdmitted = 0,        // run or resume start, before its input is written
  BeforeProviderRequest = 1,
  AfterProviderResponse = 2,
  BeforeToolExecution = 3,
  AfterToolExecution = 4,
  CheckpointPublished = 5,
  BeforeTerminalPublication = 6,  // before the run's result is returned
  RunFailed = 7,
  RunCancelled = 8,
};

// Text form of a phase ("message_admitted", ...), the `type` of a lifecycle event.
const char* lifecycle_phase_name(LifecyclePhase phase);

struct LifecycleEvent {
  LifecyclePhase phase = LifecyclePhase::MessageAdmitted;
  std::string type;         // lifecycle_phase_name(phase)
  std::string owner_scope;  // the run's owner, decided when it started
  std::string run_id;
  std::string thread_id;
  std::string node_name;    // the node concerned, empty for run-level phases
  json data;                // phase data (docs/dsl.md lists it)
};

// An empty object for the data of a phase with `members` members of its own, with room for the
// members every run event gets as well.
json phase_data(std::size_t members);

// Called on the thread that reaches the phase, never with an engine lock held. Throwing from
// on_phase stops the run at that point with the thrown exception.
class LifecycleListener {
 public:
  virtual ~LifecycleListener() = default;
  virtual void on_phase(const LifecycleEvent& event) = 0;
};

}  // namespace quillmar::graph
