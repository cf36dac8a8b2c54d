/*
 * Maps each lifecycle phase to its snake_case name, and makes the empty object that a phase's data
 * starts from.
 */
#include "quillmar_core/graph/lifecycle.hpp"

namespace quillmar::graph {

const char* lifecycle_phase_name(LifecyclePhase phase) {
  switch (phase) {
    case LifecyclePhase::MessageAdmitted: return "message_admitted";
    case LifecyclePhase::BeforeProviderRequest: return "before_provider_request";
    case LifecyclePhase::AfterProviderResponse: return "after_provider_response";
    case LifecyclePhase::BeforeToolExecution: return "before_tool_execution";
    case LifecyclePhase::AfterToolExecution: return "after_tool_execution";
    case LifecyclePhase::CheckpointPublished: return "checkpoint_published";
    case LifecyclePhase::BeforeTerminalPublication: return "before_terminal_publication";
    case LifecyclePhase::RunFailed: return "run_failed";
    case LifecyclePhase::RunCancelled: return "run_cancelled";
  }
  // A value outside the listed phases gets "unknown".
  return "unknown";
}

// Reserves room for `members` plus five more, so later appends need not regrow the object.
json phase_data(std::size_t members) {
  json data = json::object();
  data.get_ref<json::object_t&>().reserve(members + 5);
  return data;
}

}  // namespace quillmar::graph
