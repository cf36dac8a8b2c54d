#pragma once
// Where the engine keeps checkpoints and pending writes.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/graph/checkpoint.hpp"

namespace quillmar::graph {

// Every operation has a body: the asynchronous ones call their synchronous peers; the synchronous
// ones throw std::runtime_error naming the operation, except get_writes, which returns no writes.
// list returns newest first; a limit <= 0 means no limit.
class CheckpointStore {
 public:
  CheckpointStore() = default;
  virtual ~CheckpointStore() = default;

  virtual void save(const Checkpoint& checkpoint);
  virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
  virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
  virtual std::vector<Checkpoint> list(const std::string& thread_id, int limit);
  virtual void delete_thread(const std::string& thread_id);

  virtual asio::awaitable<void> save_async(const Checkpoint& checkpoint);
  virtual asio::awaitable<std::optional<Checkpoint>> load_latest_async(const std::string& thread_id);
  virtual asio::awaitable<std::optional<Checkpoint>> load_by_id_async(const std::string& checkpoint_id);
  virtual asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id, int limit);
  virtual asio::awaitable<void> delete_thread_async(const std::string& thread_id);

  virtual void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                          const PendingWrite& write);
  virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                               const std::string& parent_checkpoint_id);
  virtual void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);

  virtual asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                                 const std::string& parent_checkpoint_id,
                                                 const PendingWrite& write);
  virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(const std::string& thread_id,
                                                                      const std::string& parent_checkpoint_id);
  virtual asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                                   const std::string& parent_checkpoint_id);
};

}  // namespace quillmar::graph
