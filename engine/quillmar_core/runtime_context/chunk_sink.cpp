/*
 * Routes a provider's streamed chunks to a callback. A direct sink calls the target on whatever
 * thread a chunk arrives. A relayed sink calls it right away only on the thread that built the
 * sink; chunks from other threads are queued and a drain is posted to the executor. The queue, the
 * first failure, the finished flag and the posted-drain flag are shared under one mutex. A failure
 * empties the queue and is rethrown to later chunks, and finish drains what is left and drops
 * anything after it.
 */
#include "runtime_context/chunk_sink.hpp"

#include <asio/post.hpp>

namespace quillmar {

// caller_ is the constructing thread, so a relayed sink must be built on the thread that runs its
// executor.
DispatchChunkSink::DispatchChunkSink(ChunkCallback target, std::optional<asio::any_io_executor> executor)
    : target_(std::move(target)), executor_(std::move(executor)), caller_(std::this_thread::get_id()) {}

std::shared_ptr<DispatchChunkSink> DispatchChunkSink::direct(ChunkCallback target) {
  return std::shared_ptr<DispatchChunkSink>(new DispatchChunkSink(std::move(target), std::nullopt));
}

std::shared_ptr<DispatchChunkSink> DispatchChunkSink::relayed(ChunkCallback target, asio::any_io_executor executor) {
  return std::shared_ptr<DispatchChunkSink>(new DispatchChunkSink(std::move(target), std::move(executor)));
}

ChunkCallback DispatchChunkSink::callback() {
  return [self = shared_from_this()](const std::string& chunk) { self->receive(chunk); };
}

std::exception_ptr DispatchChunkSink::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void DispatchChunkSink::receive(const std::string& chunk) {
  // began_ is set before the finished check, so even a dropped chunk counts as output having
  // started.
  began_ = true;
  std::unique_lock lock(mutex_);
  if (finished_) return;
  if (failure_) std::rethrow_exception(failure_);
  const bool here = !executor_ || std::this_thread::get_id() == caller_;
  // Delivering inline only when nothing is queued keeps chunks in arrival order.
  if (here && pending_.empty()) {
    lock.unlock();
    deliver(chunk);
    return;
  }
  pending_.push_back(chunk);
  if (here) {
    lock.unlock();
    // On the caller's thread with a backlog, this chunk joins the queue and everything is drained
    // in order. A failure during that drain is then raised here.
    drain();
    if (auto failed = failure()) std::rethrow_exception(failed);
    return;
  }
  if (!drain_posted_) {
    // At most one drain is posted at a time; drain clears the flag when it empties the queue.
    asio::post(*executor_, [self = shared_from_this()] { self->drain(); });
    drain_posted_ = true;  // only once it is queued: a failed post leaves the next chunk to try
  }
}

void DispatchChunkSink::deliver(const std::string& chunk) {
  if (!target_) return;
  try {
    target_(chunk);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
    pending_.clear();
    throw;
  }
}

// Each chunk is popped under the lock and delivered without it, so the target runs unlocked and
// other threads can keep queueing. A recorded failure stops the loop and discards the rest.
void DispatchChunkSink::drain() noexcept {
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty() || failure_) {
        pending_.clear();
        drain_posted_ = false;
        return;
      }
      chunk = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      deliver(chunk);
    } catch (...) {
      // Recorded by deliver; the dispatch raises it once the provider is done.
    }
  }
}

void DispatchChunkSink::finish() {
  // Only a relayed sink can hold chunks for a later drain, so only it drains here, on the calling
  // thread, before the sink closes.
  if (executor_) drain();
  std::lock_guard lock(mutex_);
  finished_ = true;
  pending_.clear();
}

}  // namespace quillmar
