#pragma once
// Writes to state channels and sends, the values nodes hand back to the engine.
#include <string>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct ChannelWrite {
  enum Mode : int { REDUCE = 0, OVERWRITE = 1 };
  std::string channel;
  json value;
  Mode mode = REDUCE;
};

struct Send {
  std::string target_node;
  json input;
  std::string origin_task;  // engine-only: the task that issued the send
};

}  // namespace quillmar::graph
