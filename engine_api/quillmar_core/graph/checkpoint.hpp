#pragma once
// A thread's saved state at one point of a run, and the pending writes filed under it.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

enum class CheckpointPhase : std::int32_t {
  Before = 0,         // paused before a node listed in interrupt_before
  After = 1,          // paused after a node listed in interrupt_after
  Completed = 2,      // a super-step finished
  NodeInterrupt = 3,  // a node raised an interrupt
  Updated = 4,        // written by update_state
};

inline constexpr std::uint32_t kCheckpointSchemaVersion = 4;

// What a run knows of the list values of a checkpoint it saves, for the store it saves it to: for
// each list channel named, how many of its leading items are those of the channel's value in
// checkpoint `base` of the thread. It is never stored, and a copy of it is empty: a checkpoint
// copied, read back or handed to other code knows nothing of where its lists came from.
struct ListsKept {
  std::string base;
  std::map<std::string, std::size_t> items;

  ListsKept() = default;
  ListsKept(const ListsKept&) noexcept {}
  ListsKept(ListsKept&&) noexcept {}
  ListsKept& operator=(const ListsKept&) noexcept {
    forget();
    return *this;
  }
  ListsKept& operator=(ListsKept&&) noexcept {
    forget();
    return *this;
  }

 private:
  void forget() noexcept {
    base.clear();
    items.clear();
  }
};

struct StoredLists;  // channel_segments.hpp

struct Checkpoint {
  std::string id;
  std::string thread_id;
  json channel_values;    // {name: value}
  json channel_versions;  // {name: version}
  std::string parent_id;
  std::string current_node;  // the node that paused or last ran
  std::vector<std::string> next_nodes;  // the frontier still to run
  CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
  std::map<std::string, std::set<std::string>> barrier_state;  // join -> predecessors seen
  json metadata;  // {"source": "input" | "loop" | "update" | "fork", ...}
  std::int64_t step = 0;
  std::int64_t timestamp = 0;  // Unix epoch milliseconds
  std::uint32_t schema_version = kCheckpointSchemaVersion;

  ListsKept lists_kept;  // set by a run on the checkpoint it saves
  // The segments the store that read or saved this checkpoint keeps for its list values, shared and
  // immutable; a save sets them on the checkpoint it is handed. A run carries them from the
  // checkpoint it read or saved to its next save, which extends them: they are only a starting
  // point, as a save checks that its store still holds them.
  mutable std::shared_ptr<const StoredLists> stored_lists;
  // Set on the checkpoints of a history (CheckpointStore::list), which share their lists: the values
  // of the lists in stored_lists are held there alone, their members of channel_values are null,
  // and join_lists (channel_segments.hpp) puts them in.
  bool lists_apart = false;

  // A new time-ordered id (UUIDv7 text).
  static std::string generate_id();
};

// The result of one finished task of a step that has not finished as a whole.
struct PendingWrite {
  std::string task_id;
  std::string task_path;  // stable within the step: "<step>/<index>/<node>"
  std::string node_name;
  json writes;   // [{"channel", "value", "mode"}]
  json command;  // {"goto_node", "updates"} or null
  json sends;    // [{"target_node", "input"}]
  std::int64_t step = 0;
  std::int64_t timestamp = 0;
};

}  // namespace quillmar::graph
