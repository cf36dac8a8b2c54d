/*
 * Supplies the default behaviour of CheckpointStore that concrete stores override: the core
 * synchronous operations throw a runtime_error naming the operation, while claim_thread returns no
 * lease and get_writes returns no writes. Every asynchronous method runs its synchronous peer
 * through with_store_wait, so a store that overrides only the synchronous methods gets working
 * asynchronous ones. The fenced variants fall back to the unfenced ones, and save_fenced records
 * the saved checkpoint as the fence's head. The file also builds the two thread errors and derives
 * a 64-bit claim key from a thread id.
 */
#include "quillmar_core/graph/checkpoint_store.hpp"

#include <charconv>
#include <stdexcept>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/store_wait.hpp"

namespace quillmar::graph {
namespace {

// Being noreturn lets the defaults with return types, such as load_latest and list, end in this
// call without a return statement.
[[noreturn]] void not_implemented(const char* operation) {
  throw std::runtime_error(std::string("CheckpointStore::") + operation + " is not implemented by this store");
}

}  // namespace

ThreadBusyError::ThreadBusyError(const std::string& thread_id)
    : std::runtime_error("thread " + quote_text(thread_id) +
                         " already has a run or state update in progress; wait for it to end") {}

ThreadChangedError::ThreadChangedError(const std::string& thread_id)
    : std::runtime_error("thread " + quote_text(thread_id) +
                         " was changed by another writer while this operation held it; nothing was saved, and the "
                         "other writer's turn stays") {}

// The key is the first 64 bits of the thread id's SHA-256, so equal ids always give equal keys.
std::uint64_t thread_claim_key(std::string_view thread_id) {
  const std::string digest = sha256_digest(thread_id);  // "sha256:" and 64 hex digits
  // Steps past the "sha256:" prefix to the first hex digit.
  const char* first = digest.data() + digest.find(':') + 1;
  std::uint64_t key = 0;
  // Parses exactly 16 hex digits in base 16, which always fits a uint64. For example, digits
  // starting "00000000000000ff" give 255. If parsing fails, from_chars leaves key at 0.
  std::from_chars(first, first + 16, key, 16);
  return key;
}

// A null lease means this store takes no claim on the thread.
std::unique_ptr<ThreadLease> CheckpointStore::claim_thread(const std::string&) { return nullptr; }
asio::awaitable<std::unique_ptr<ThreadLease>> CheckpointStore::claim_thread_async(const std::string& thread_id) {
  // The lambda captures thread_id by reference, so the caller's string must stay alive until the
  // awaitable has finished.
  return with_store_wait([this, &thread_id] { return claim_thread(thread_id); });
}

std::string CheckpointStore::name() const { return "checkpoint store"; }

void CheckpointStore::save(const Checkpoint&) { not_implemented("save"); }
std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) { not_implemented("load_latest"); }
std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) { not_implemented("load_by_id"); }
std::vector<Checkpoint> CheckpointStore::list(const std::string&, int) { not_implemented("list"); }
void CheckpointStore::delete_thread(const std::string&) { not_implemented("delete_thread"); }

void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {
  not_implemented("put_writes");
}
// Returns an empty list rather than throwing, so a store without pending-write support reads as
// having none.
std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) { return {}; }
void CheckpointStore::clear_writes(const std::string&, const std::string&) { not_implemented("clear_writes"); }

// The asynchronous defaults run their synchronous peer when awaited, under the store-wait bound of
// the thread that called them (store_wait.hpp).
asio::awaitable<void> CheckpointStore::save_async(const Checkpoint& checkpoint) {
  return with_store_wait([this, &checkpoint] { save(checkpoint); });
}
// The fence's head moves only after save returns; if save throws, the fence keeps its old head.
void CheckpointStore::save_fenced(const Checkpoint& checkpoint, WriteFence& fence) {
  save(checkpoint);
  fence.head = checkpoint.id;
}
asio::awaitable<void> CheckpointStore::save_fenced_async(const Checkpoint& checkpoint, WriteFence& fence) {
  return with_store_wait([this, &checkpoint, &fence] { save_fenced(checkpoint, fence); });
}
// The fence is ignored here, so the write goes through unfenced put_writes.
void CheckpointStore::put_writes_fenced(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                        const PendingWrite& write, const WriteFence&) {
  put_writes(thread_id, parent_checkpoint_id, write);
}
asio::awaitable<void> CheckpointStore::put_writes_fenced_async(const std::string& thread_id,
                                                               const std::string& parent_checkpoint_id,
                                                               const PendingWrite& write, const WriteFence& fence) {
  return with_store_wait([this, &thread_id, &parent_checkpoint_id, &write, &fence] {
    put_writes_fenced(thread_id, parent_checkpoint_id, write, fence);
  });
}

asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_latest_async(const std::string& thread_id) {
  return with_store_wait([this, &thread_id] { return load_latest(thread_id); });
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_by_id_async(const std::string& checkpoint_id) {
  return with_store_wait([this, &checkpoint_id] { return load_by_id(checkpoint_id); });
}
asio::awaitable<std::vector<Checkpoint>> CheckpointStore::list_async(const std::string& thread_id, int limit) {
  return with_store_wait([this, &thread_id, limit] { return list(thread_id, limit); });
}
asio::awaitable<void> CheckpointStore::delete_thread_async(const std::string& thread_id) {
  return with_store_wait([this, &thread_id] { delete_thread(thread_id); });
}
asio::awaitable<void> CheckpointStore::put_writes_async(const std::string& thread_id,
                                                        const std::string& parent_checkpoint_id,
                                                        const PendingWrite& write) {
  return with_store_wait([this, &thread_id, &parent_checkpoint_id, &write] {
    put_writes(thread_id, parent_checkpoint_id, write);
  });
}
asio::awaitable<std::vector<PendingWrite>> CheckpointStore::get_writes_async(const std::string& thread_id,
                                                                             const std::string& parent_checkpoint_id) {
  return with_store_wait([this, &thread_id, &parent_checkpoint_id] { return get_writes(thread_id, parent_checkpoint_id); });
}
asio::awaitable<void> CheckpointStore::clear_writes_async(const std::string& thread_id,
                                                          const std::string& parent_checkpoint_id) {
  return with_store_wait([this, &thread_id, &parent_checkpoint_id] { clear_writes(thread_id, parent_checkpoint_id); });
}

}  // namespace quillmar::graph
