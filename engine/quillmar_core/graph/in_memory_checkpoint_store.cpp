#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"

#include <algorithm>

namespace quillmar::graph {

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
  std::lock_guard lock(mutex_);
  auto owner = thread_of_.find(checkpoint.id);
  if (owner != thread_of_.end() && owner->second != checkpoint.thread_id) {
    auto& old_list = threads_[owner->second];
    std::erase_if(old_list, [&](const Stored& s) { return s.checkpoint.id == checkpoint.id; });
    owner = thread_of_.end();
  }
  auto& list = threads_[checkpoint.thread_id];
  if (owner != thread_of_.end()) {
    for (auto& stored : list)
      if (stored.checkpoint.id == checkpoint.id) {
        stored.checkpoint = checkpoint;
        return;
      }
  }
  list.push_back(Stored{next_sequence_++, checkpoint});
  thread_of_[checkpoint.id] = checkpoint.thread_id;
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end() || it->second.empty()) return std::nullopt;
  return it->second.back().checkpoint;
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto owner = thread_of_.find(checkpoint_id);
  if (owner == thread_of_.end()) return std::nullopt;
  for (const auto& stored : threads_[owner->second])
    if (stored.checkpoint.id == checkpoint_id) return stored.checkpoint;
  return std::nullopt;
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, int limit) {
  std::lock_guard lock(mutex_);
  std::vector<Checkpoint> out;
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return out;
  for (auto stored = it->second.rbegin(); stored != it->second.rend(); ++stored) {
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    out.push_back(stored->checkpoint);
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
  for (auto w = writes_.begin(); w != writes_.end();) w = w->first.first == thread_id ? writes_.erase(w) : std::next(w);
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  std::lock_guard lock(mutex_);
  auto& list = writes_[{thread_id, parent_checkpoint_id}];
  for (auto& existing : list)
    if (existing.task_id == write.task_id) {
      existing = write;
      return;
    }
  list.push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto it = writes_.find({thread_id, parent_checkpoint_id});
  return it == writes_.end() ? std::vector<PendingWrite>{} : it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace quillmar::graph
