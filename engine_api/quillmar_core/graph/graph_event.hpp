#pragma once
// One event of a streaming run.
#include <cstdint>
#include <functional>
#include <string>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct GraphEvent {
  enum class Type : std::int32_t {
    NODE_START = 0,
    NODE_END = 1,
    LLM_TOKEN = 2,
    CHANNEL_WRITE = 3,
    INTERRUPT = 4,
    ERROR = 5,
  };
  Type type = Type::NODE_START;
  std::string node_name;
  json data;  // payload, shaped by `type` (docs/dsl.md lists them)
};

// Receives events; may be called from any engine thread. Empty means no sink.
using EventCallback = std::function<void(const GraphEvent&)>;

}  // namespace quillmar::graph
