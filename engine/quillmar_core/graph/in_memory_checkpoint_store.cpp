#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"

#include <algorithm>

#include "quillmar_core/graph/checkpoint_checks.hpp"

namespace quillmar::graph {

PendingWrite* InMemoryCheckpointStore::FiledWrites::find(const std::string& task_id) {
  if (in_order.size() <= kScannedWrites) {
    auto it = std::find_if(in_order.begin(), in_order.end(),
                           [&](const PendingWrite& filed) { return filed.task_id == task_id; });
    return it == in_order.end() ? nullptr : &*it;
  }
  auto it = by_task.find(task_id);
  return it == by_task.end() ? nullptr : &in_order[it->second];
}

void InMemoryCheckpointStore::FiledWrites::add(const PendingWrite& write) {
  in_order.push_back(write);
  try {
    if (in_order.size() == kScannedWrites + 1) {
      for (std::size_t i = 0; i < in_order.size(); ++i) by_task.emplace(in_order[i].task_id, i);
    } else if (in_order.size() > kScannedWrites + 1) {
      by_task.emplace(write.task_id, in_order.size() - 1);
    }
  } catch (...) {
    in_order.pop_back();
    if (in_order.size() <= kScannedWrites) by_task.clear();
    throw;
  }
}

// The checkpoint's values, sharing what is unchanged since `base` (the thread's newest checkpoint).
InMemoryCheckpointStore::Stored InMemoryCheckpointStore::keep(std::uint64_t sequence, const Checkpoint& checkpoint,
                                                              const Stored* base) {
  Stored stored{sequence, {}, {}, checkpoint.channel_values.is_object()};
  if (!stored.values_object) {
    stored.checkpoint = checkpoint;
    return stored;
  }
  stored.checkpoint.id = checkpoint.id;
  stored.checkpoint.thread_id = checkpoint.thread_id;
  stored.checkpoint.channel_versions = checkpoint.channel_versions;
  stored.checkpoint.parent_id = checkpoint.parent_id;
  stored.checkpoint.current_node = checkpoint.current_node;
  stored.checkpoint.next_nodes = checkpoint.next_nodes;
  stored.checkpoint.interrupt_phase = checkpoint.interrupt_phase;
  stored.checkpoint.barrier_state = checkpoint.barrier_state;
  stored.checkpoint.metadata = checkpoint.metadata;
  stored.checkpoint.step = checkpoint.step;
  stored.checkpoint.timestamp = checkpoint.timestamp;
  stored.checkpoint.schema_version = checkpoint.schema_version;
  std::unordered_map<std::string_view, const StoredValue*> before;
  if (base && base->values_object)
    for (const auto& [channel, value] : base->values) before.emplace(channel, &value);
  stored.values.reserve(checkpoint.channel_values.size());
  for (const auto& [channel, value] : checkpoint.channel_values.items()) {
    auto found = before.find(channel);
    const StoredValue* previous = found == before.end() ? nullptr : found->second;
    StoredValue kept;
    if (value.is_array()) {
      kept.segments = extend_segments(previous && !previous->whole ? &previous->segments : nullptr, value, false,
                                      nullptr, base ? known_items(checkpoint, base->checkpoint.id, channel) : 0);
    } else if (previous && previous->whole && same_stored_json(*previous->whole, value)) {
      kept.whole = previous->whole;
    } else {
      kept.whole = std::make_shared<const json>(value);
    }
    stored.values.emplace_back(channel, std::move(kept));
  }
  return stored;
}

Checkpoint InMemoryCheckpointStore::copy_out(const Stored& stored) {
  Checkpoint checkpoint = stored.checkpoint;
  if (!stored.values_object) return checkpoint;
  checkpoint.channel_values = json::object();
  checkpoint.channel_values.get_ref<json::object_t&>().reserve(stored.values.size());
  for (const auto& [channel, value] : stored.values)
    json_append_member(checkpoint.channel_values, channel, value.whole ? *value.whole : join_segments(value.segments));
  return checkpoint;
}

Checkpoint InMemoryCheckpointStore::copy_out_lists_apart(const Stored& stored) {
  Checkpoint checkpoint = stored.checkpoint;
  if (!stored.values_object) return checkpoint;
  auto lists = std::make_shared<StoredLists>();
  lists->checkpoint_id = checkpoint.id;
  checkpoint.channel_values = json::object();
  checkpoint.channel_values.get_ref<json::object_t&>().reserve(stored.values.size());
  for (const auto& [channel, value] : stored.values) {
    json_append_member(checkpoint.channel_values, channel, value.whole ? *value.whole : json());
    if (!value.whole) lists->segments.emplace(channel, value.segments);
  }
  if (!lists->segments.empty()) {
    checkpoint.stored_lists = std::move(lists);
    checkpoint.lists_apart = true;
  }
  return checkpoint;
}

std::string InMemoryCheckpointStore::name() const { return "in-memory checkpoint store"; }

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
  check_checkpoint_to_save(checkpoint);
  std::lock_guard lock(mutex_);
  auto owner = thread_of_.find(checkpoint.id);
  if (owner != thread_of_.end() && owner->second != checkpoint.thread_id) {
    auto& old_list = threads_[owner->second];
    std::erase_if(old_list, [&](const Stored& s) { return s.checkpoint.id == checkpoint.id; });
    owner = thread_of_.end();
  }
  auto& list = threads_[checkpoint.thread_id];
  const Stored* base = list.empty() ? nullptr : &list.back();
  if (owner != thread_of_.end()) {
    for (auto& stored : list)
      if (stored.checkpoint.id == checkpoint.id) {
        Stored replaced = keep(stored.sequence, checkpoint, base);
        stored = std::move(replaced);
        return;
      }
  }
  Stored kept = keep(next_sequence_, checkpoint, base);
  list.push_back(std::move(kept));
  ++next_sequence_;
  thread_of_[checkpoint.id] = checkpoint.thread_id;
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end() || it->second.empty()) return std::nullopt;
  return copy_out(it->second.back());
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto owner = thread_of_.find(checkpoint_id);
  if (owner == thread_of_.end()) return std::nullopt;
  for (const auto& stored : threads_[owner->second])
    if (stored.checkpoint.id == checkpoint_id) return copy_out(stored);
  return std::nullopt;
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, int limit) {
  std::lock_guard lock(mutex_);
  std::vector<Checkpoint> out;
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return out;
  for (auto stored = it->second.rbegin(); stored != it->second.rend(); ++stored) {
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    out.push_back(copy_out_lists_apart(*stored));
  }
  return out;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it != threads_.end()) {
    for (const auto& stored : it->second) thread_of_.erase(stored.checkpoint.id);
    threads_.erase(it);
  }
  auto first = writes_.lower_bound({thread_id, std::string()});
  auto last = first;
  while (last != writes_.end() && last->first.first == thread_id) ++last;
  writes_.erase(first, last);
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  check_write_to_file(write);
  std::lock_guard lock(mutex_);
  FiledWrites& filed = writes_[{thread_id, parent_checkpoint_id}];
  if (PendingWrite* existing = filed.find(write.task_id)) {
    *existing = write;
    return;
  }
  filed.add(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto it = writes_.find({thread_id, parent_checkpoint_id});
  return it == writes_.end() ? std::vector<PendingWrite>{} : it->second.in_order;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace quillmar::graph
