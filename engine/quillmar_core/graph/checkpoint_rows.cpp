#include "quillmar_core/graph/checkpoint_rows.hpp"

#include <stdexcept>
#include <unordered_set>

#include "graph/stored_json.hpp"
#include "quillmar_core/canonical.hpp"

namespace quillmar::graph {
namespace {

std::string dump(const json& value) {
  try {
    return stored_json_text(value);
  } catch (const json::type_error& e) {
    throw std::invalid_argument(std::string("checkpoint value cannot be stored: ") + e.what());
  }
}

json parse(std::string_view text, const char* what) {
  json value;
  if (!parse_stored_json(text, value)) throw std::runtime_error(std::string("stored ") + what + " is not valid JSON");
  return value;
}

const json& member(const json& object, std::string_view key) { return json_member(object, key); }

std::string string_member(const json& object, std::string_view key) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::int64_t int_member(const json& object, std::string_view key, std::int64_t fallback) {
  const json& value = member(object, key);
  return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

}  // namespace

// JSON object text built member by member: the same text as dumping the whole object, without
// copying the members into one first.
class ObjectText {
 public:
  ObjectText& member(std::string_view key, const json& value) {
    text_ += text_.size() == 1 ? "\"" : ",\"";
    text_ += key;  // plain ASCII names
    text_ += "\":";
    text_ += dump(value);
    return *this;
  }
  std::string take() { return std::move(text_ += '}'); }

 private:
  std::string text_ = "{";
};

CheckpointRow encode_checkpoint(const Checkpoint& checkpoint) {
  CheckpointRow row;

  json barrier = json::object();
  for (const auto& [join, seen] : checkpoint.barrier_state) {
    json names = json::array();
    for (const auto& name : seen) names.push_back(name);
    json_append_member(barrier, join, std::move(names));
  }
  row.body = ObjectText()
                 .member("channel_versions", checkpoint.channel_versions)
                 .member("current_node", checkpoint.current_node)
                 .member("next_nodes", checkpoint.next_nodes)
                 .member("interrupt_phase", static_cast<std::int32_t>(checkpoint.interrupt_phase))
                 .member("barrier_state", barrier)
                 .member("metadata", checkpoint.metadata)
                 .member("timestamp", checkpoint.timestamp)
                 .member("schema_version", checkpoint.schema_version)
                 .take();

  if (!checkpoint.channel_values.is_object()) {
    row.channels = ObjectText().member("inline", checkpoint.channel_values).take();
    return row;
  }
  // [[channel, digest], ...]
  std::unordered_set<std::string> seen;
  row.channels = "[";
  for (const auto& [channel, value] : checkpoint.channel_values.items()) {
    std::string text = dump(value);
    std::string digest = sha256_digest(text);
    if (row.channels.size() > 1) row.channels += ',';
    row.channels += '[';
    row.channels += dump(channel);
    row.channels += ",\"";
    row.channels += digest;  // "sha256:" and hex digits
    row.channels += "\"]";
    if (seen.insert(digest).second) row.blobs.push_back(ChannelBlob{std::move(digest), std::move(text)});
  }
  row.channels += ']';
  return row;
}

std::string channel_digests(std::string_view channels) {
  json refs = parse(channels, "channel list");
  json digests = json::array();
  if (!refs.is_array()) return digests.dump();
  std::unordered_set<std::string> seen;
  for (const auto& ref : refs) {
    if (ref.is_array() && ref.size() == 2 && ref[1].is_string() && seen.insert(ref[1].get<std::string>()).second) {
      digests.push_back(ref[1]);
    }
  }
  return digests.dump();
}

Checkpoint decode_checkpoint(std::string thread_id, std::string id, std::string parent_id, std::int64_t step,
                             std::string_view body_text, std::string_view channels_text,
                             const std::unordered_map<std::string, std::string>& blobs) {
  Checkpoint checkpoint;
  checkpoint.id = std::move(id);
  checkpoint.thread_id = std::move(thread_id);
  checkpoint.parent_id = std::move(parent_id);
  checkpoint.step = step;

  json body = parse(body_text, "checkpoint");
  checkpoint.channel_versions = member(body, "channel_versions");
  checkpoint.current_node = string_member(body, "current_node");
  for (const auto& name : member(body, "next_nodes")) {
    if (name.is_string()) checkpoint.next_nodes.push_back(name.get<std::string>());
  }
  checkpoint.interrupt_phase = static_cast<CheckpointPhase>(
      int_member(body, "interrupt_phase", static_cast<std::int32_t>(CheckpointPhase::Completed)));
  const json& barrier = member(body, "barrier_state");
  if (barrier.is_object()) {
    for (const auto& [join, seen] : barrier.items()) {
      auto& names = checkpoint.barrier_state[join];
      for (const auto& name : seen) {
        if (name.is_string()) names.insert(name.get<std::string>());
      }
    }
  }
  checkpoint.metadata = member(body, "metadata");
  checkpoint.timestamp = int_member(body, "timestamp", 0);
  checkpoint.schema_version =
      static_cast<std::uint32_t>(int_member(body, "schema_version", kCheckpointSchemaVersion));

  json channels = parse(channels_text, "channel list");
  if (channels.is_object()) {
    checkpoint.channel_values = member(channels, "inline");
    return checkpoint;
  }
  checkpoint.channel_values = json::object();
  for (const auto& ref : channels) {
    if (!ref.is_array() || ref.size() != 2 || !ref[0].is_string() || !ref[1].is_string()) {
      throw std::runtime_error("stored channel list of checkpoint " + checkpoint.id + " is damaged");
    }
    auto blob = blobs.find(ref[1].get<std::string>());
    if (blob == blobs.end()) {
      throw std::runtime_error("stored checkpoint " + checkpoint.id + " refers to a missing channel value");
    }
    json_append_member(checkpoint.channel_values, ref[0].get<std::string>(), parse(blob->second, "channel value"));
  }
  return checkpoint;
}

std::string encode_pending_write(const PendingWrite& write) {
  json body = json::object();
  json_append_member(body, "task_path", write.task_path);
  json_append_member(body, "node_name", write.node_name);
  json_append_member(body, "writes", write.writes);
  json_append_member(body, "command", write.command);
  json_append_member(body, "sends", write.sends);
  json_append_member(body, "step", write.step);
  json_append_member(body, "timestamp", write.timestamp);
  return dump(body);
}

PendingWrite decode_pending_write(std::string task_id, std::string_view body_text) {
  json body = parse(body_text, "pending write");
  PendingWrite write;
  write.task_id = std::move(task_id);
  write.task_path = string_member(body, "task_path");
  write.node_name = string_member(body, "node_name");
  write.writes = member(body, "writes");
  write.command = member(body, "command");
  write.sends = member(body, "sends");
  write.step = int_member(body, "step", 0);
  write.timestamp = int_member(body, "timestamp", 0);
  return write;
}

}  // namespace quillmar::graph
