#pragma once
// How the database checkpoint stores lay a checkpoint out in rows: the record's scalar fields as a
// JSON body, and its channel values as content-addressed blobs that a thread stores once per
// distinct value. The JSON texts write non-finite numbers as NaN, Infinity and -Infinity.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar_core/graph/checkpoint.hpp"

namespace quillmar::graph {

struct ChannelBlob {
  std::string digest;  // sha256 of `value`
  std::string value;   // JSON text of one channel's value
};

struct CheckpointRow {
  std::string body;      // JSON text of every field that has no column of its own
  std::string channels;  // JSON text: [[channel, digest], ...], or {"inline": value} when not an object
  std::vector<ChannelBlob> blobs;  // one per distinct digest referenced by `channels`
};

// Splits a checkpoint into its row. Throws std::invalid_argument for text that is not UTF-8.
CheckpointRow encode_checkpoint(const Checkpoint& checkpoint);

// The digests that a `channels` text refers to, without repeats, as a JSON array text.
std::string channel_digests(std::string_view channels);

// Rebuilds a checkpoint from its columns and the blobs of its thread (digest -> value text).
// Throws std::runtime_error when a referenced blob is missing or the row is damaged.
Checkpoint decode_checkpoint(std::string thread_id, std::string id, std::string parent_id, std::int64_t step,
                             std::string_view body, std::string_view channels,
                             const std::unordered_map<std::string, std::string>& blobs);

// A pending write's fields other than task_id, as JSON text, and back.
std::string encode_pending_write(const PendingWrite& write);
PendingWrite decode_pending_write(std::string task_id, std::string_view body);

}  // namespace quillmar::graph
