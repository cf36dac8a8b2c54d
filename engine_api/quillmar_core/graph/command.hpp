#pragma once
// A node's routing override: state updates plus the next node, in place of the edges.
#include <string>
#include <vector>

#include "quillmar_core/graph/channel_write.hpp"

namespace quillmar::graph {

struct Command {
  std::string goto_node;
  std::vector<ChannelWrite> updates;
};

}  // namespace quillmar::graph
