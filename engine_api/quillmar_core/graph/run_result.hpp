#pragma once
// What a run hands back.
#include <string>
#include <vector>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct RunResult {
  // The final state, {"channels": {...}, "global_version": N, "_quillmar": {"max_steps_exhausted",
  // "steps"}}.
  json output;
  bool interrupted = false;
  std::string interrupt_node;
  json interrupt_value;  // {"reason": ..., "value": ...} when interrupted
  std::string checkpoint_id;  // the last checkpoint saved, empty without a store
  std::vector<std::string> execution_trace;  // node names in execution order
  ChatCompletion::Usage usage;                // this run's completions, subgraphs included
};

}  // namespace quillmar::graph
