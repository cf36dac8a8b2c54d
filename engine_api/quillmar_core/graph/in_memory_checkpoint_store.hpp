#pragma once
// Process-lifetime checkpoint store.
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar_core/byte_bounded_lru.hpp"
#include "quillmar_core/graph/channel_segments.hpp"
#include "quillmar_core/graph/newest_checkpoints.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar::graph {

// Thread-safe. Latest means most recently saved (insert order), never by timestamp; saving an id
// that exists replaces it in place. Pending writes are keyed by (thread, parent, task, index).
// Saved values are immutable and shared between the checkpoints of a thread: a value equal to the
// one the thread's newest checkpoint holds is kept once, and a list that extends it keeps its
// segments (channel_segments.hpp). Every load copies the values out, but for the checkpoints of a
// list, which share their lists' segments (Checkpoint::lists_apart).
//
// A checkpoint is kept as text in a memory pool of the store's own (its fields as a row's body, each
// value and list segment as its stored JSON), and a thread's newest checkpoint also keeps its values
// as JSON for load_latest to copy, for the most recently used threads whose JSON fits within
// thread_cache_bytes (NewestCheckpoints::kDefaultLimitBytes unless set); others parse their text when
// read, which keeps it again. Older checkpoints parse their text when read, a list parsing each
// segment once for all the checkpoints it returns. So what the store keeps never lies among the
// short-lived allocations of the runs that save it, which would leave the process's heap full of
// holes that every later allocation (a load's copy first) has to go through.
// The asynchronous operations are the interface's own, which run the synchronous ones inline.
class InMemoryCheckpointStore : public CheckpointStore {
 public:
  InMemoryCheckpointStore() = default;

  std::string name() const override;
  void save(const Checkpoint& checkpoint) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
  void delete_thread(const std::string& thread_id) override;

  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;

  // At most how many bytes the newest checkpoints' values take as JSON, across all threads (0: none).
  std::size_t thread_cache_bytes() const;
  void set_thread_cache_bytes(std::size_t limit);

 private:
  using Text = std::shared_ptr<const std::pmr::string>;
  // A list segment: its stored text, and its items while it is in its thread's newest checkpoint (or
  // always, for items holding text that is not UTF-8, which have no stored text).
  struct Segment {
    Text text;
    std::size_t count = 0;
    std::shared_ptr<const json> items;
    std::size_t bytes = 0;  // what `items` take, when it has `text` to fall back on
  };
  struct StoredValue {
    bool list = false;
    Text text;                           // the stored text of a value that is not a list
    std::shared_ptr<const json> parsed;  // that value, as Segment::items
    std::pmr::vector<Segment> segments;  // of a list
    std::size_t bytes = 0;               // as Segment::bytes, of `parsed`
  };
  struct Stored {
    std::uint64_t sequence = 0;
    std::pmr::string id;
    std::pmr::string parent_id;
    std::int64_t step = 0;
    std::pmr::string body;  // encode_checkpoint_body
    std::pmr::vector<std::pair<std::pmr::string, StoredValue>> values;
    std::shared_ptr<const json> other_values;  // the channel values, when they are not an object
  };
  Stored keep(std::uint64_t sequence, const Checkpoint& checkpoint, const Stored* base);
  Text text_of(const std::optional<std::string>& text);
  // The segments of list `value`: those of `previous` when `value` starts with their items (its
  // first `known` items are known to be theirs), then one of the rest, merged as extend_segments does.
  std::pmr::vector<Segment> list_segments(const std::pmr::vector<Segment>* previous, const json& value,
                                          std::size_t known);
  static bool holds(const Segment& segment, const json::array_t& items, std::size_t at);
  static std::shared_ptr<const json> items_of(const Segment& segment);
  // The items of each segment parsed for the checkpoints of one list, by the segment's text (or
  // items, when it has no text).
  using ParsedSegments = std::unordered_map<const void*, std::shared_ptr<const json>>;
  // The checkpoint `stored` of thread `thread_id`, its values copied out; with `shared`, its lists
  // held apart instead (Checkpoint::lists_apart), each segment's items parsed once into `shared`.
  static Checkpoint copy_out(const std::string& thread_id, const Stored& stored, ParsedSegments* shared = nullptr);
  // Drops the JSON of `stored`'s values that have stored text, once it is no longer its thread's
  // newest checkpoint (or its thread no longer fits within thread_cache_bytes).
  static void keep_text_only(Stored& stored) noexcept;
  // Parses again what keep_text_only dropped.
  static void keep_json(Stored& stored);
  // The bytes of the JSON of `stored` that keep_text_only drops.
  static std::size_t json_bytes(const Stored& stored);
  // Counts the JSON that thread `thread_id`'s newest checkpoint keeps in warm_, dropping that of the
  // least recently used threads past the bound.
  void keep_warm(const std::string& thread_id, Stored& newest) noexcept;
  std::pmr::unsynchronized_pool_resource pool_;  // what Stored holds; used under mutex_
  mutable ForkSafeMutex mutex_;
  std::uint64_t next_sequence_ = 1;
  std::unordered_map<std::string, std::vector<Stored>> threads_;  // in insert order
  // The threads whose newest checkpoint keeps its JSON, by the bytes it takes.
  ByteBoundedLru<bool> warm_{NewestCheckpoints::kDefaultLimitBytes};
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // checkpoint id -> thread
  std::pmr::unordered_map<std::pmr::string, std::pmr::string, TextHash, std::equal_to<>> thread_of_{&pool_};
  // The writes filed under one checkpoint, in the order filed. A step of a few tasks is scanned;
  // past kScannedWrites they are indexed by task id.
  struct FiledWrites {
    static constexpr std::size_t kScannedWrites = 8;
    std::vector<PendingWrite> in_order;
    std::unordered_map<std::string, std::size_t> by_task;  // task id -> position in in_order

    PendingWrite* find(const std::string& task_id);
    void add(const PendingWrite& write);
  };
  std::map<std::pair<std::string, std::string>, FiledWrites> writes_;  // by (thread, parent)
};

}  // namespace quillmar::graph
