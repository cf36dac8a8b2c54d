#include "quillmar_core/graph/graph_state.hpp"

#include "quillmar_core/graph/messages.hpp"

namespace quillmar::graph {

const ChannelSlot* ChannelTable::find(const std::string& name) const {
  auto it = slots.find(name);
  return it == slots.end() ? nullptr : &it->second;
}

std::uint64_t ChannelTable::global_version() const {
  std::uint64_t sum = 0;
  for (const auto& [name, slot] : slots) sum += slot.version;
  return sum;
}

GraphState::GraphState() : table_(std::make_shared<ChannelTable>()) {}

GraphState::GraphState(std::shared_ptr<const ChannelTable> table, json overlay)
    : table_(table ? std::move(table) : std::make_shared<ChannelTable>()), overlay_(std::move(overlay)) {}

json GraphState::get(const std::string& channel) const {
  if (overlay_.is_object()) {
    auto it = overlay_.find(channel);
    if (it != overlay_.end()) return *it;
  }
  const ChannelSlot* slot = table_->find(channel);
  return slot ? slot->value : json();
}

std::vector<ChatMessage> GraphState::get_messages() const { return messages_from_json(get("messages")); }

json GraphState::serialize() const {
  json channels = json::object();
  for (const auto& name : table_->names) {
    const ChannelSlot* slot = table_->find(name);
    json entry = json::object();
    json_append_member(entry, "value", get(name));
    json_append_member(entry, "version", slot ? slot->version : 0);
    json_append_member(channels, name, std::move(entry));
  }
  json out = json::object();
  json_append_member(out, "channels", std::move(channels));
  json_append_member(out, "global_version", table_->global_version());
  return out;
}

std::vector<std::string> GraphState::channel_names() const { return table_->names; }

std::uint64_t GraphState::channel_version(const std::string& channel) const {
  const ChannelSlot* slot = table_->find(channel);
  return slot ? slot->version : 0;
}

std::uint64_t GraphState::global_version() const { return table_->global_version(); }

}  // namespace quillmar::graph
