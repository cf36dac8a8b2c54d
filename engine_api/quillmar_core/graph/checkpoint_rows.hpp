#pragma once
// How the database checkpoint stores lay a checkpoint out in rows: the record's scalar fields as a
// JSON body, and its channel values as content-addressed blobs that a thread stores once per
// distinct value. A list value is stored as segments (channel_segments.hpp), each a blob holding a
// JSON array of its items, so a list that grows by appends adds a blob of what it gained. The JSON
// texts write non-finite numbers as NaN, Infinity and -Infinity.
//
// Rows are read back strictly, by one reader for every store: a row is rebuilt only when it has
// exactly the shape the engine writes (checkpoint_checks.hpp), its channel values hash to the
// digests its channel list names, and it is the row the store was asked for.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar_core/graph/channel_segments.hpp"
#include "quillmar_core/graph/checkpoint.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"

namespace quillmar::graph {

struct ChannelBlob {
  std::string digest;  // sha256 of `value`
  std::string value;   // JSON text of one channel's value
};

struct CheckpointRow {
  std::string body;  // JSON text of every field that has no column of its own
  // JSON text: [[channel, digest or [segment digest, ...]], ...], or {"inline": value} when not an
  // object. Rows of earlier builds name a list value by one digest too.
  std::string channels;
  std::vector<ChannelBlob> blobs;  // the values and new segments `channels` names, one per digest
  std::vector<std::string> reused;  // segment digests `channels` names that the thread already holds
  std::shared_ptr<const StoredLists> segments;  // of the list values, for the thread's next save
};

// Splits a checkpoint into its row. A list value that extends its channel's `previous` segments
// (those of an earlier checkpoint of the thread, saved or read before) keeps them: the store must
// still hold those (`reused`) for the row to be whole. Throws std::invalid_argument for text that
// is not UTF-8 and for a checkpoint out of shape (check_checkpoint_to_save).
CheckpointRow encode_checkpoint(const Checkpoint& checkpoint, const StoredLists* previous = nullptr);

// The JSON text of the fields a row's body holds (all but the ids, the step and the channel values),
// and back: sets them in `checkpoint` (whose id and thread_id name it in errors), as strictly as
// read_checkpoint_row reads them.
std::string encode_checkpoint_body(const Checkpoint& checkpoint);
void read_checkpoint_body(std::string_view store, std::string_view body, Checkpoint& checkpoint);

// One checkpoint row as a store selected it.
struct StoredCheckpointRow {
  std::string thread_id;
  std::string id;
  std::string parent_id;
  std::optional<std::int64_t> step;  // none: the column does not hold an integer
  std::string body;
  std::string channels;
};

// The stored channel values of one thread, by digest, as a store read them: each is checked
// against its digest once, however many checkpoints read with it refer to it.
class ChannelBlobs {
 public:
  // Keeps `text` as the value stored under `digest`; a digest already held keeps its text.
  void add(std::string digest, std::string text);
  bool has(const std::string& digest) const;
  // The text under `digest` when it hashes to that digest; nullptr when none is held. Throws
  // std::runtime_error without context when it does not hash to it.
  const std::string* checked(const std::string& digest);
  // The value under `digest` once parsed (keep_parsed), shared by every checkpoint read with it;
  // nullptr until then.
  std::shared_ptr<const json> parsed(const std::string& digest) const;
  std::shared_ptr<const json> keep_parsed(const std::string& digest, json value);

 private:
  struct Blob {
    std::string text;
    bool checked = false;
    std::shared_ptr<const json> parsed;
  };
  std::unordered_map<std::string, Blob> blobs_;
};

// The digests a row's channel list text names, each once, in the order first named. The text is not
// parsed: a damaged list is left to the reader.
std::vector<std::string> named_digests(std::string_view channels);

// Adds to `blobs` the values of `digests` that the store holds for the row's thread. A store that
// read the row's values with the row passes none.
using FetchBlobs = std::function<void(const std::vector<std::string>& digests, ChannelBlobs& blobs)>;

// Rebuilds the checkpoint of a row that `store` selected for `query`, fetching the channel values
// `blobs` lacks. Throws std::runtime_error naming the store, the row and what is wrong unless the
// row has the shape the engine writes, is the one asked for and every value and segment it names is
// held, hashes to its digest and (a segment) holds a list. Sets the checkpoint's stored_lists to the
// segments of its list values (a list stored whole as one segment); with `lists_apart`, leaves the
// lists' values there (Checkpoint::lists_apart), shared with the other checkpoints read with `blobs`.
Checkpoint read_checkpoint_row(std::string_view store, const CheckpointQuery& query, StoredCheckpointRow row,
                               ChannelBlobs& blobs, const FetchBlobs& fetch = {}, bool lists_apart = false);

// A pending write's fields other than task_id, as JSON text (std::invalid_argument for a write out
// of shape), and back: the row of task `task_id` that `store` filed under (thread, parent), read as
// strictly as a checkpoint row.
std::string encode_pending_write(const PendingWrite& write);
PendingWrite read_pending_write_row(std::string_view store, std::string_view thread_id, std::string_view parent_id,
                                    std::string task_id, std::string_view body);

}  // namespace quillmar::graph
