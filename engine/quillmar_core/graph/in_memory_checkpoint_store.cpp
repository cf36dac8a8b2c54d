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
