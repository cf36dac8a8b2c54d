/*
 * Checks checkpoints and pending writes before they are saved and after they are read, reporting
 * the first flaw found. Each flaw function returns an empty string when the record passes, else a
 * phrase such as "its step is 2.5, not ...". checkpoint_label and pending_write_label name the
 * record, and throw_damaged or invalid_argument joins label and flaw into the error. Reads also
 * check that the record is the one queried and that no task is filed twice, while
 * recorded_owner_scope throws BoundaryError when the owner scope cannot be read.
 */
#include "quillmar_core/graph/checkpoint_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "quillmar_core/errors.hpp"

namespace quillmar::graph {
namespace {

bool within(const IntegerRule& rule, std::int64_t number) { return number >= rule.min && number <= rule.max; }

bool is_count(const json& value) {
  // Either JSON integer form counts when not negative; a float such as 3.0 is never a count.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The member `key` of `object` when present (an explicit null included), else nullptr.
const json* present(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  // An explicit null counts as present, so a write with "value": null passes, while a missing
  // value does not.
  return found == object.end() ? nullptr : &*found;
}

// Why `entries` is not a list of channel writes ({"channel", "value", "mode"}), or "".
std::string write_list_flaw(const json& entries, const std::string& name) {
  if (!entries.is_array()) return name + " are " + shown_value(entries) + ", not a list";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& entry = entries[i];
    const json* channel = present(entry, "channel");
    const json* mode = present(entry, "mode");
    // A mode may be absent, but a present one, null included, must be a string.
    if (!channel || !channel->is_string() || !present(entry, "value") || (mode && !mode->is_string()))
      return name + "[" + std::to_string(i) + "] is " + shown_value(entry) + ", not a channel write";
  }
  return {};
}

std::string metadata_flaw(const Checkpoint& checkpoint) {
  const json& metadata = checkpoint.metadata;
  // Null metadata stands for none and passes every metadata check.
  if (metadata.is_null()) return {};
  if (!metadata.is_object()) return "its metadata is " + shown_value(metadata) + ", not an object";
  for (const char* key : {"owner_scope", "run_id"}) {
    const json* value = present(metadata, key);
    if (value && !value->is_string())
      return std::string("its metadata's ") + key + " is " + shown_value(*value) + ", not a string";
  }
  if (const json* interrupt = present(metadata, "interrupt")) {
    const json* kind = present(*interrupt, "kind");
    if (!interrupt->is_object() || (kind && !kind->is_string()))
      return "its metadata's interrupt is " + shown_value(*interrupt) + ", not a pause";
  }
  if (const json* frontier = present(metadata, "frontier")) {
    // The frontier must list next_nodes exactly, in the same order: next_nodes ["a", "b"] against
    // a frontier naming "b" then "a" is a flaw.
    bool matches = frontier->is_array() && frontier->size() == checkpoint.next_nodes.size();
    for (std::size_t i = 0; matches && i < frontier->size(); ++i) {
      const json* node = present((*frontier)[i], "node");
      matches = node && node->is_string() && node->get_ref<const std::string&>() == checkpoint.next_nodes[i];
    }
    if (!matches) return "its metadata's frontier (" + shown_value(*frontier) + ") does not list its next_nodes";
  }
  return {};
}

std::string channels_flaw(const Checkpoint& checkpoint) {
  const json& versions = checkpoint.channel_versions;
  if (versions.is_null()) return {};
  if (!versions.is_object()) return "its channel_versions are " + shown_value(versions) + ", not an object";
  const json& values = checkpoint.channel_values;
  // Every versioned channel needs a value; a value without a version passes.
  for (const auto& [channel, version] : versions.items()) {
    if (!is_count(version))
      return "its version of channel " + quote_text(channel) + " is " + shown_value(version) + ", not a count";
    if (!values.is_object() || !values.contains(channel))
      return "its channel_versions name channel " + quote_text(channel) + ", but it holds no value of it";
  }
  return {};
}

std::string command_flaw(const json& command) {
  if (command.is_null()) return {};
  const json* target = present(command, "goto_node");
  // present gives nullptr for a non-object, so the target test alone never fails one; the
  // is_object test catches it.
  if (!command.is_object() || (target && !target->is_string()))
    return "its command is " + shown_value(command) + ", not a command";
  if (const json* updates = present(command, "updates")) return write_list_flaw(*updates, "its command's updates");
  return {};
}

std::string sends_flaw(const json& sends) {
  if (sends.is_null()) return {};
  if (!sends.is_array()) return "its sends are " + shown_value(sends) + ", not a list";
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const json* target = present(sends[i], "target_node");
    if (!target || !target->is_string())
      return "its sends[" + std::to_string(i) + "] is " + shown_value(sends[i]) + ", not a send";
  }
  return {};
}

}  // namespace

std::string shown_value(const json& value) {
  const auto counted = [](std::size_t n, const char* one, const char* many) {
    // For example 1 gives "1 item" and 3 gives "3 items".
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  switch (value.type()) {
    // A string's content never enters the message, only the words "a string".
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list of " + counted(value.size(), "item", "items");
    case json::value_t::object: return "an object of " + counted(value.size(), "member", "members");
    case json::value_t::binary: return "binary data";
    case json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isnan(number)) return "NaN";
      // NaN and the infinities are shown by name rather than through dump.
      if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
      return value.dump();
    }
    default: return value.dump();  // null, true, false, an integer
  }
}

std::string integer_flaw(const IntegerRule& rule, const json& value, std::int64_t* out) {
  bool within = false;
  std::int64_t number = 0;
  // An unsigned value above the largest int64 wraps negative when cast, but the bound is tested on
  // the unsigned value: 2^63 exceeds any rule.max, and a negative rule.max rejects every unsigned
  // value.
  if (value.is_number_unsigned()) {
    const auto unsigned_number = value.get<std::uint64_t>();
    number = static_cast<std::int64_t>(unsigned_number);
    within = rule.max >= 0 && unsigned_number <= static_cast<std::uint64_t>(rule.max) && number >= rule.min;
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
    within = number >= rule.min && number <= rule.max;
  }
  // Floats, strings and any other non-integer leave `within` false and are named by shown_value.
  if (!within) return std::string("its ") + rule.member + " is " + shown_value(value) + ", not " + rule.meaning;
  if (out) *out = number;
  return {};
}

std::string checkpoint_flaw(const Checkpoint& checkpoint) {
  // Integer fields are rebuilt as JSON so the message matches the one given for a stored value.
  if (!within(kStepRule, checkpoint.step)) return integer_flaw(kStepRule, json(checkpoint.step));
  if (!within(kSchemaVersionRule, checkpoint.schema_version))
    return integer_flaw(kSchemaVersionRule, json(checkpoint.schema_version));
  // The phase is checked as its int32 value, so an enum holding an out-of-range number is caught.
  const auto phase = static_cast<std::int32_t>(checkpoint.interrupt_phase);
  if (!within(kPhaseRule, phase)) return integer_flaw(kPhaseRule, json(phase));
  if (std::string flaw = channels_flaw(checkpoint); !flaw.empty()) return flaw;
  // Checks run in a fixed order (step, schema version, phase, channels, metadata) and the first
  // flaw wins.
  return metadata_flaw(checkpoint);
}

std::string pending_write_flaw(const PendingWrite& write) {
  if (!within(kStepRule, write.step)) return integer_flaw(kStepRule, json(write.step));
  // Null writes mean none and pass.
  if (!write.writes.is_null()) {
    if (std::string flaw = write_list_flaw(write.writes, "its writes"); !flaw.empty()) return flaw;
  }
  if (std::string flaw = command_flaw(write.command); !flaw.empty()) return flaw;
  return sends_flaw(write.sends);
}

std::string checkpoint_label(std::string_view checkpoint_id, std::string_view thread_id) {
  return "checkpoint " + quote_text(checkpoint_id) + " of thread " + quote_text(thread_id);
}

std::string pending_write_label(std::string_view task_id, std::string_view parent_id, std::string_view thread_id) {
  return "pending write " + quote_text(task_id) + " under checkpoint " + quote_text(parent_id) + " of thread " +
         quote_text(thread_id);
}

void throw_damaged(std::string_view store, std::string_view record, std::string_view flaw) {
  throw std::runtime_error(std::string(store) + ": stored " + std::string(record) + " is damaged: " +
                           std::string(flaw));
}

void check_read_checkpoint(std::string_view store, const CheckpointQuery& query, const Checkpoint& checkpoint) {
  const std::string flaw = checkpoint_flaw(checkpoint);
  if (!flaw.empty()) throw_damaged(store, checkpoint_label(checkpoint.id, checkpoint.thread_id), flaw);
  // An empty query field matches any record; when both differ, the thread is the one named.
  const bool other_thread = !query.thread_id.empty() && checkpoint.thread_id != query.thread_id;
  const bool other_id = !query.checkpoint_id.empty() && checkpoint.id != query.checkpoint_id;
  if (other_thread || other_id) {
    throw std::runtime_error(std::string(store) + ": stored " + checkpoint_label(checkpoint.id, checkpoint.thread_id) +
                             " was read for " +
                             (other_thread ? "thread " + quote_text(query.thread_id)
                                           : "checkpoint " + quote_text(query.checkpoint_id)));
  }
}

void check_read_writes(std::string_view store, std::string_view thread_id, std::string_view parent_id,
                       const std::vector<PendingWrite>& writes) {
  // The views point into the task ids of `writes`, which outlives the set.
  std::unordered_set<std::string_view> tasks;
  for (const auto& write : writes) {
    const std::string flaw = pending_write_flaw(write);
    if (!flaw.empty()) throw_damaged(store, pending_write_label(write.task_id, parent_id, thread_id), flaw);
    if (!tasks.insert(write.task_id).second)
      throw_damaged(store, pending_write_label(write.task_id, parent_id, thread_id), "its task is filed twice");
  }
}

std::string recorded_owner_scope(const Checkpoint& checkpoint) {
  const json& metadata = checkpoint.metadata;
  const json* owner = present(metadata, "owner_scope");
  // Absent owner_scope or null metadata yields an empty string, while unreadable metadata stops
  // the thread rather than being treated as ownerless.
  if ((!metadata.is_null() && !metadata.is_object()) || (owner && !owner->is_string()))
    throw BoundaryError("thread " + quote_text(checkpoint.thread_id) + " records its owner scope in checkpoint " +
                        quote_text(checkpoint.id) + " so that it cannot be read (its metadata is " + shown_value(metadata) +
                        "); the thread is not continued");
  return owner ? owner->get<std::string>() : std::string();
}

void check_checkpoint_to_save(const Checkpoint& checkpoint) {
  // With lists held apart, the list channels hold null in channel_values and their items sit only
  // in stored_lists, so join_lists must run before saving.
  if (checkpoint.lists_apart)
    throw std::invalid_argument(checkpoint_label(checkpoint.id, checkpoint.thread_id) +
                                " cannot be stored: its lists are held apart from its values");
  const std::string flaw = checkpoint_flaw(checkpoint);
  if (!flaw.empty())
    throw std::invalid_argument(checkpoint_label(checkpoint.id, checkpoint.thread_id) + " cannot be stored: " + flaw);
}

void check_write_to_file(const PendingWrite& write) {
  const std::string flaw = pending_write_flaw(write);
  if (!flaw.empty())
    throw std::invalid_argument("pending write " + quote_text(write.task_id) + " cannot be stored: " + flaw);
}

}  // namespace quillmar::graph
