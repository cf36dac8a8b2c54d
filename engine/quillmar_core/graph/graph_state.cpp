/*
 * Reads channel values from a shared, read-only ChannelTable, letting an optional JSON object
 * overlay shadow single channels, and reports per-channel versions plus a global version that is
 * their sum. serialize and take_state_json build the same {"channels", "global_version"} document
 * through one template. serialize copies each value as seen through the overlay. take_state_json
 * moves the values out of a mutable table.
 */
#include "quillmar_core/graph/graph_state.hpp"

#include "graph/step_logic.hpp"
#include "quillmar_core/graph/messages.hpp"

namespace quillmar::graph {

const ChannelSlot* ChannelTable::find(const std::string& name) const {
  auto it = slots.find(name);
  return it == slots.end() ? nullptr : &it->second;
}

// Sums every slot's version, so a bump to any channel raises the result; slots at versions 2 and 3
// give 5.
std::uint64_t ChannelTable::global_version() const {
  std::uint64_t sum = 0;
  for (const auto& [name, slot] : slots) sum += slot.version;
  return sum;
}

GraphState::GraphState() : table_(std::make_shared<ChannelTable>()) {}

// A null table is replaced by an empty one, so table_ is never null; get and channel_version
// dereference it without checking.
GraphState::GraphState(std::shared_ptr<const ChannelTable> table, json overlay)
    : table_(table ? std::move(table) : std::make_shared<ChannelTable>()), overlay_(std::move(overlay)) {}

json GraphState::get(const std::string& channel) const {
  // The overlay is consulted only when it is an object. A key found there wins over the table even
  // if its value is null. A channel missing from both yields a null json.
  if (overlay_.is_object()) {
    auto it = overlay_.find(channel);
    if (it != overlay_.end()) return *it;
  }
  const ChannelSlot* slot = table_->find(channel);
  return slot ? slot->value : json();
}

std::vector<ChatMessage> GraphState::get_messages() const { return messages_from_json(get("messages")); }

namespace {

// {"channels": {name: {"value": v, "version": n}}, "global_version": N}, each v from value_of(name).
template <typename ValueOf>
json state_json(const ChannelTable& table, ValueOf&& value_of, std::size_t more_members = 0) {
  json channels = json::object();
  channels.get_ref<json::object_t&>().reserve(table.names.size());
  // Output follows the order of table.names, not of the slots map. A listed name without a slot
  // reports version 0.
  for (const auto& name : table.names) {
    const ChannelSlot* slot = table.find(name);
    json entry = json::object();
    entry.get_ref<json::object_t&>().reserve(2);
    json_append_member(entry, "value", value_of(name));
    json_append_member(entry, "version", slot ? slot->version : 0);
    json_append_member(channels, name, std::move(entry));
  }
  json out = json::object();
  // Leaves room for more_members entries that the caller appends after channels and
  // global_version.
  out.get_ref<json::object_t&>().reserve(2 + more_members);
  json_append_member(out, "channels", std::move(channels));
  json_append_member(out, "global_version", table.global_version());
  return out;
}

}  // namespace

json GraphState::serialize() const {
  return state_json(*table_, [this](const std::string& name) { return get(name); });
}

json take_state_json(ChannelTable& table, std::size_t more_members) {
  // Each value is moved out, so the table's values are left moved-from. slots.at throws
  // std::out_of_range for a name in names that has no slot.
  return state_json(
      table, [&table](const std::string& name) { return std::move(table.slots.at(name).value); }, more_members);
}

std::vector<std::string> GraphState::channel_names() const { return table_->names; }

std::uint64_t GraphState::channel_version(const std::string& channel) const {
  const ChannelSlot* slot = table_->find(channel);
  return slot ? slot->version : 0;
}

std::uint64_t GraphState::global_version() const { return table_->global_version(); }

}  // namespace quillmar::graph
