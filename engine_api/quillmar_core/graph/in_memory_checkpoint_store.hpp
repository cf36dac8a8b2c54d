#pragma once
// Process-lifetime checkpoint store.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmar_core/graph/channel_segments.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"

namespace quillmar::graph {

// Thread-safe. Latest means most recently saved (insert order), never by timestamp; saving an id
// that exists replaces it in place. Pending writes are keyed by (thread, parent, task, index).
// Saved values are immutable and shared between the checkpoints of a thread: a value equal to the
// one the thread's newest checkpoint holds is kept once, and a list that extends it keeps its
// segments (channel_segments.hpp). Every load copies the values out, but for the checkpoints of a
// list, which share their lists' segments (Checkpoint::lists_apart).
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

 private:
  struct StoredValue {
    std::shared_ptr<const json> whole;  // unless a list
    SegmentList segments;               // of a list
  };
  struct Stored {
    std::uint64_t sequence;
    Checkpoint checkpoint;  // its channel_values are in `values` when an object
    std::vector<std::pair<std::string, StoredValue>> values;
    bool values_object = false;
  };
  static Stored keep(std::uint64_t sequence, const Checkpoint& checkpoint, const Stored* base);
  static Checkpoint copy_out(const Stored& stored);
  static Checkpoint copy_out_lists_apart(const Stored& stored);
  mutable std::mutex mutex_;
  std::uint64_t next_sequence_ = 1;
  std::unordered_map<std::string, std::vector<Stored>> threads_;  // in insert order
  std::unordered_map<std::string, std::string> thread_of_;        // checkpoint id -> thread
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
