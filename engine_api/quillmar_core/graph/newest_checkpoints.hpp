#pragma once
// What a checkpoint store keeps of each recently used thread for the thread's next load and save:
// its newest checkpoint as this store last saved or read it, with the segments of its lists. Kept per
// thread within a bound in bytes across all threads, least recently used dropped first, so a turn of
// a long conversation costs the same whether or not other conversations ran on the store between two
// of its turns. An entry is only as current as the store proves it: a database store checks it
// against the thread's newest row (SQLite: unless no other connection wrote the file since), and
// drops it wherever the thread may have changed without it (a delete, a write that failed or whose
// outcome is unknown, a checkpoint id moved from its thread).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar_core/byte_bounded_lru.hpp"
#include "quillmar_core/graph/channel_segments.hpp"
#include "quillmar_core/graph/checkpoint.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar::graph {

struct NewestCheckpoint {
  // Every value as reading it back from the store gives it (stored_json.hpp), its list values null:
  // they are `lists`.
  Checkpoint checkpoint;
  std::shared_ptr<const StoredLists> lists;
  // The row it was read from or saved as (database stores): its insert sequence (-1: unknown), and
  // what the store compares to know the row and its values unchanged (SQLite: its channel list,
  // which names every value by digest, and its body; PostgreSQL: the row's version).
  std::int64_t seq = -1;
  std::string channels;
  std::string body;
  std::string version;
  // A store's own mark of when the entry was last known current (SQLite: the connection's
  // data_version then).
  mutable std::atomic<std::int64_t> stamp{0};

  // An entry of `checkpoint` as saved with `lists` (its segments).
  static std::shared_ptr<NewestCheckpoint> of_saved(const Checkpoint& checkpoint,
                                                    std::shared_ptr<const StoredLists> lists);
  // An entry of `checkpoint` as read back (its values as read back, stored_lists set).
  static std::shared_ptr<NewestCheckpoint> of_read(const Checkpoint& checkpoint);
  // A copy of the checkpoint whole: its lists joined in, stored_lists set.
  Checkpoint whole() const;

 private:
  friend class NewestCheckpoints;
  std::size_t bytes_ = 0;
  std::vector<std::pair<const json*, std::size_t>> segment_bytes_;  // of each segment's items
};

// Thread-safe. In a forked child it keeps what it held unless a thread of the parent was changing it
// then; it starts empty otherwise.
class NewestCheckpoints {
 public:
  static constexpr std::size_t kDefaultLimitBytes = std::size_t{256} << 20;
  explicit NewestCheckpoints(std::size_t limit_bytes = kDefaultLimitBytes);
  ~NewestCheckpoints();
  NewestCheckpoints(const NewestCheckpoints&) = delete;
  NewestCheckpoints& operator=(const NewestCheckpoints&) = delete;

  std::shared_ptr<const NewestCheckpoint> find(const std::string& thread_id);
  // Keeps `entry` for its thread (replacing what the thread had), measured in bytes; an entry over
  // the bound on its own is not kept.
  void put(std::shared_ptr<NewestCheckpoint> entry);
  // Keeps what `make()` returns for `thread_id`, or, when that fails (memory ran out), nothing of
  // the thread: it follows a write that has happened, which a failure here must not undo.
  template <class Make>
  void keep(const std::string& thread_id, Make make) noexcept {
    try {
      put(make());
    } catch (...) {
      erase(thread_id);
    }
  }
  void erase(const std::string& thread_id) noexcept;
  void clear();

  std::size_t limit_bytes();
  void set_limit_bytes(std::size_t limit);
  // What the entries kept take, in bytes, and how many there are.
  std::size_t bytes();
  std::size_t size();

 private:
  struct State {
    explicit State(std::size_t limit) : entries(limit) {}
    ForkSafeMutex mutex;
    ByteBoundedLru<std::shared_ptr<const NewestCheckpoint>> entries;
  };
  std::unique_ptr<State> state_;
};

// The lists a save of `checkpoint` extends: those it carries, else those `newest` keeps for its thread,
// else, when it holds a list, those of its thread's newest checkpoint as `store` reads them (nullptr
// for none). An entry is only a starting point: a save checks that its store still holds the segments
// it reuses. A read that fails but for a stop or the store's time-out leaves the lists to be written
// whole, for the save itself to report what is wrong.
std::shared_ptr<const StoredLists> lists_to_extend(const Checkpoint& checkpoint, NewestCheckpoints& newest,
                                                   CheckpointStore& store);

}  // namespace quillmar::graph
