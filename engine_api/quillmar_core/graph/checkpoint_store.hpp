#pragma once
// Where the engine keeps checkpoints and pending writes.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/graph/checkpoint.hpp"

namespace quillmar::graph {

// Held while a run or state update appends to a thread; destroying it ends the claim.
class ThreadLease {
 public:
  ThreadLease() = default;
  virtual ~ThreadLease() = default;
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  // Whether the claim still stands: false once the store found it lost to another holder (its
  // claim session ended and someone else took the thread, its claims file was replaced).
  virtual bool held() const { return true; }
};

// What a writer holding a claim expects of its thread: `head`, the thread's newest checkpoint as
// this writer last read or saved it ("" for a thread without one). A fenced write succeeds only
// while that is still the thread's newest checkpoint and the lease (when given) is held; a fenced
// save makes the saved checkpoint the head.
struct WriteFence {
  std::string head;
  const ThreadLease* lease = nullptr;
};

// A fenced write found its thread changed by another writer, or its claim lost: nothing was written.
class ThreadChangedError : public std::runtime_error {
 public:
  explicit ThreadChangedError(const std::string& thread_id);
};

// Refusal of a claim on a thread someone else holds: "thread '<id>' already has a run or state
// update in progress; wait for it to end".
class ThreadBusyError : public std::runtime_error {
 public:
  explicit ThreadBusyError(const std::string& thread_id);
};

// A stable 64-bit key of a thread id, the same in every process and build (the first eight bytes
// of the SHA-256 of the id), for claims kept outside the process.
std::uint64_t thread_claim_key(std::string_view thread_id);

// Every operation has a body: the asynchronous ones call their synchronous peers; the synchronous
// ones throw std::runtime_error naming the operation, except get_writes, which returns no writes.
// list returns newest first; a limit <= 0 means no limit. The checkpoints it returns may share their
// lists (Checkpoint::lists_apart); every other operation returns and takes whole ones.
class CheckpointStore {
 public:
  CheckpointStore() = default;
  virtual ~CheckpointStore() = default;

  // How messages name the store ("SQLite checkpoint store", ...).
  virtual std::string name() const;

  virtual void save(const Checkpoint& checkpoint);
  virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
  virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
  virtual std::vector<Checkpoint> list(const std::string& thread_id, int limit);
  virtual void delete_thread(const std::string& thread_id);

  // Claims `thread_id` against the other holders of this store's data that the engine's in-process
  // claim cannot see (other processes, other store objects over the same database) until the lease
  // is destroyed; throws ThreadBusyError while one of them holds it. Holders of different threads
  // never wait on or refuse each other. The default claims nothing and returns no lease: the data
  // is this object's alone.
  virtual std::unique_ptr<ThreadLease> claim_thread(const std::string& thread_id);
  virtual asio::awaitable<std::unique_ptr<ThreadLease>> claim_thread_async(const std::string& thread_id);

  virtual asio::awaitable<void> save_async(const Checkpoint& checkpoint);

  // Writes of a claim holder, fenced (see WriteFence); they throw ThreadChangedError, writing
  // nothing, when the fence fails. The defaults write unfenced, for stores whose data is this
  // object's alone (the in-process claim already excludes every other writer).
  virtual void save_fenced(const Checkpoint& checkpoint, WriteFence& fence);
  virtual asio::awaitable<void> save_fenced_async(const Checkpoint& checkpoint, WriteFence& fence);
  virtual void put_writes_fenced(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                 const PendingWrite& write, const WriteFence& fence);
  virtual asio::awaitable<void> put_writes_fenced_async(const std::string& thread_id,
                                                        const std::string& parent_checkpoint_id,
                                                        const PendingWrite& write, const WriteFence& fence);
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
