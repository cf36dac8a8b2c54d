/*
 * Caches each thread's newest checkpoint in a byte-bounded LRU. List channels are kept apart as
 * the shared segments of StoredLists, and the rest of the checkpoint is copied with those channels
 * set to null. put charges an entry its own bytes plus each segment's, reusing the measures of
 * segments the thread's previous entry held, and frees replaced or evicted entries only after
 * releasing the lock. lists_to_extend picks the segments a new checkpoint's lists can extend.
 */
#include "quillmar_core/graph/newest_checkpoints.hpp"

#include "graph/stored_json.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/json_memory.hpp"

namespace quillmar::graph {
namespace {

// A copy of `checkpoint` without the values of the lists in `lists` (null in their place).
Checkpoint without_lists(const Checkpoint& checkpoint, const StoredLists* lists) {
  // Every listed field is copied. List channels named in `lists` keep their place among the
  // channel values but hold null; without lists, or with non-object values, all values are copied.
  Checkpoint copy;
  copy.id = checkpoint.id;
  copy.thread_id = checkpoint.thread_id;
  copy.channel_versions = checkpoint.channel_versions;
  copy.parent_id = checkpoint.parent_id;
  copy.current_node = checkpoint.current_node;
  copy.next_nodes = checkpoint.next_nodes;
  copy.interrupt_phase = checkpoint.interrupt_phase;
  copy.barrier_state = checkpoint.barrier_state;
  copy.metadata = checkpoint.metadata;
  copy.step = checkpoint.step;
  copy.timestamp = checkpoint.timestamp;
  copy.schema_version = checkpoint.schema_version;
  if (!checkpoint.channel_values.is_object() || !lists) {
    copy.channel_values = checkpoint.channel_values;
    return copy;
  }
  copy.channel_values = json::object();
  copy.channel_values.get_ref<json::object_t&>().reserve(checkpoint.channel_values.size());
  for (const auto& [channel, value] : checkpoint.channel_values.items())
    json_append_member(copy.channel_values, channel, lists->segments.count(channel) != 0 ? json() : value);
  return copy;
}

// An eviction callback that does nothing: entries dropped by a lower limit are simply freed.
constexpr auto kNoCallback = [](const std::string&, const std::shared_ptr<const NewestCheckpoint>&) noexcept {};

// A string's cost is counted as its object size plus its capacity.
std::size_t text_bytes(const std::string& text) { return sizeof(std::string) + text.capacity(); }

// The bytes `entry` takes but for its segments.
std::size_t own_bytes(const NewestCheckpoint& entry) {
  const Checkpoint& cp = entry.checkpoint;
  std::size_t bytes = sizeof(NewestCheckpoint) + json_memory_cost(cp.channel_values) +
                      json_memory_cost(cp.channel_versions) + json_memory_cost(cp.metadata) + text_bytes(cp.id) +
                      text_bytes(cp.thread_id) + text_bytes(cp.parent_id) + text_bytes(cp.current_node) +
                      text_bytes(entry.channels) + text_bytes(entry.body) + text_bytes(entry.version);
  for (const auto& node : cp.next_nodes) bytes += text_bytes(node);
  // Each barrier join, and each name seen in it, adds a fixed allowance on top of its text.
  for (const auto& [join, seen] : cp.barrier_state) {
    bytes += text_bytes(join) + 64;
    for (const auto& name : seen) bytes += text_bytes(name) + 48;
  }
  return bytes;
}

}  // namespace

// Builds an entry from a checkpoint being saved, with its list channels held in `lists`. The
// channel values, versions and metadata each go through read_back_form.
std::shared_ptr<NewestCheckpoint> NewestCheckpoint::of_saved(const Checkpoint& checkpoint,
                                                             std::shared_ptr<const StoredLists> lists) {
  auto entry = std::make_shared<NewestCheckpoint>();
  entry->checkpoint = without_lists(checkpoint, lists.get());
  for (json* value : {&entry->checkpoint.channel_values, &entry->checkpoint.channel_versions,
                      &entry->checkpoint.metadata})
    read_back_form(*value);
  entry->lists = std::move(lists);
  return entry;
}

// Builds an entry from a checkpoint read from a store, sharing the lists that came with it.
std::shared_ptr<NewestCheckpoint> NewestCheckpoint::of_read(const Checkpoint& checkpoint) {
  auto entry = std::make_shared<NewestCheckpoint>();
  entry->checkpoint = without_lists(checkpoint, checkpoint.stored_lists.get());
  entry->lists = checkpoint.stored_lists;
  return entry;
}

// Returns the cached checkpoint with each list channel joined again from its segments, and with
// stored_lists set to the same lists.
Checkpoint NewestCheckpoint::whole() const {
  Checkpoint copy = checkpoint;
  if (copy.channel_values.is_object() && lists) {
    for (const auto& [channel, segments] : lists->segments) copy.channel_values[channel] = join_segments(segments);
    copy.stored_lists = lists;
  }
  return copy;
}

// Guarded inside the fork gate: a forked child finds the entries whole and goes on with them.
NewestCheckpoints::NewestCheckpoints(std::size_t limit_bytes) : state_(std::make_unique<State>(limit_bytes)) {}

NewestCheckpoints::~NewestCheckpoints() = default;

// Returns null when the thread has no entry; the shared pointer keeps a found entry alive even
// after eviction.
std::shared_ptr<const NewestCheckpoint> NewestCheckpoints::find(const std::string& thread_id) {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->entries.find(thread_id);
  return found ? *found : nullptr;
}

void NewestCheckpoints::put(std::shared_ptr<NewestCheckpoint> entry) {
  // find takes the mutex itself, so the previous entry is looked up before the lock below is held.
  const std::string& thread_id = entry->checkpoint.thread_id;
  // Segments the thread's entry measured already are not walked again: a turn measures what it added.
  std::shared_ptr<const NewestCheckpoint> before = find(thread_id);
  std::size_t bytes = own_bytes(*entry) + 2 * text_bytes(thread_id);
  if (entry->lists) {
    for (const auto& [channel, segments] : entry->lists->segments) {
      for (const auto& segment : segments) {
        const json* items = segment.items.get();
        // Segments are matched by the address of their items. A segment the previous entry
        // measured keeps that measure, and 0 marks one not yet measured.
        std::size_t measured = 0;
        if (before)
          for (const auto& [known, known_bytes] : before->segment_bytes_)
            if (known == items) measured = known_bytes;
        if (measured == 0) measured = json_memory_cost(*items) + sizeof(ChannelSegment) + segment.digest.size();
        entry->segment_bytes_.emplace_back(items, measured);
        bytes += measured;
      }
    }
  }
  entry->bytes_ = bytes;
  // Replaced and evicted entries are moved here. Because this is declared before the lock, it is
  // destroyed after the lock is released.
  std::vector<std::shared_ptr<const NewestCheckpoint>> dropped;  // freed once the lock is let go
  std::lock_guard lock(state_->mutex);
  // Reserves room for the replaced entry and one eviction. If moving a further eviction in throws,
  // that entry is freed under the lock instead.
  dropped.reserve(2);
  if (auto* held = state_->entries.find(thread_id)) dropped.push_back(std::move(*held));
  state_->entries.put(thread_id, std::move(entry), bytes,
               [&](const std::string&, std::shared_ptr<const NewestCheckpoint>& value) noexcept {
                 try {
                   dropped.push_back(std::move(value));
                 } catch (...) {
                   value.reset();  // freed here instead
                 }
               });
}

void NewestCheckpoints::erase(const std::string& thread_id) noexcept {
  // Declared before the lock, so the removed entry is freed after the lock is released.
  std::shared_ptr<const NewestCheckpoint> dropped;
  std::lock_guard lock(state_->mutex);
  if (auto* held = state_->entries.find(thread_id)) {
    dropped = std::move(*held);
    state_->entries.erase(thread_id);
  }
}

void NewestCheckpoints::clear() {
  // Swaps in an empty cache with the same limit; the old entries leave with `dropped` once the
  // lock is released.
  ByteBoundedLru<std::shared_ptr<const NewestCheckpoint>> dropped(0);
  std::lock_guard lock(state_->mutex);
  dropped.set_limit(state_->entries.limit(), kNoCallback);
  std::swap(dropped, state_->entries);
}

std::size_t NewestCheckpoints::limit_bytes() {
  std::lock_guard lock(state_->mutex);
  return state_->entries.limit();
}

void NewestCheckpoints::set_limit_bytes(std::size_t limit) {
  std::lock_guard lock(state_->mutex);
  state_->entries.set_limit(limit, kNoCallback);
}

std::size_t NewestCheckpoints::bytes() {
  std::lock_guard lock(state_->mutex);
  return state_->entries.bytes();
}

std::size_t NewestCheckpoints::size() {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

// Tried in order: the segments the checkpoint carries, the cached entry's, then the store's newest
// checkpoint's. The store is asked only when some channel is an array, and null means there is
// nothing to extend.
std::shared_ptr<const StoredLists> lists_to_extend(const Checkpoint& checkpoint, NewestCheckpoints& newest,
                                                   CheckpointStore& store) {
  if (checkpoint.stored_lists) return checkpoint.stored_lists;
  if (auto kept = newest.find(checkpoint.thread_id); kept && kept->lists) return kept->lists;
  if (!checkpoint.channel_values.is_object()) return nullptr;
  bool lists = false;
  for (const auto& [channel, value] : checkpoint.channel_values.items()) lists = lists || value.is_array();
  if (!lists) return nullptr;
  // Cancellation and store wait timeouts are rethrown; any other runtime_error from the store
  // gives null, as when nothing is found.
  try {
    auto newest = store.list(checkpoint.thread_id, 1);
    return newest.empty() ? nullptr : newest.front().stored_lists;
  } catch (const CancelledError&) {
    throw;
  } catch (const StoreWaitTimeout&) {
    throw;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

}  // namespace quillmar::graph
