#pragma once
// Read-only view of a graph's channels as a node or condition sees them.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct ChannelSlot {
  json value;
  std::uint64_t version = 0;
};

// Channel values and versions, names in declaration order.
struct ChannelTable {
  std::vector<std::string> names;
  std::unordered_map<std::string, ChannelSlot> slots;

  const ChannelSlot* find(const std::string& name) const;
  std::uint64_t global_version() const;
};

// A view over a shared table. A send's task sees its input as an overlay: every member of the
// overlay object shadows the channel of the same name, other names read through to the channels.
class GraphState {
 public:
  GraphState();
  explicit GraphState(std::shared_ptr<const ChannelTable> table, json overlay = json());

  // The value, or null for a channel the state does not hold.
  json get(const std::string& channel) const;
  // The `messages` value parsed as chat messages.
  std::vector<ChatMessage> get_messages() const;
  // {"channels": {name: {"value": v, "version": n}}, "global_version": N}; shadowed channels show
  // the shadowing value.
  json serialize() const;
  std::vector<std::string> channel_names() const;
  std::uint64_t channel_version(const std::string& channel) const;
  std::uint64_t global_version() const;

  const ChannelTable& table() const { return *table_; }
  const json& overlay() const { return overlay_; }

 private:
  std::shared_ptr<const ChannelTable> table_;
  json overlay_;
};

}  // namespace quillmar::graph
