#pragma once
// What a node hands back: writes, an optional routing override and sends.
#include <optional>
#include <vector>

#include "quillmar_core/graph/channel_write.hpp"
#include "quillmar_core/graph/command.hpp"

namespace quillmar::graph {

struct NodeResult {
  std::vector<ChannelWrite> writes;
  std::optional<Command> command;
  std::vector<Send> sends;
};

}  // namespace quillmar::graph
