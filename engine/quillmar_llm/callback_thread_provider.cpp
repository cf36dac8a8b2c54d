/*
 * A test provider whose stream is delivered from a separate thread, to record whether chunk
 * callbacks run without the host lock. The worker records the lock state at its start and at its
 * end, and sends "one", "-" and "two" through two copies of the callback. The caller joins the
 * worker, rethrows any exception it captured, and then returns the fixed "one-two" reply.
 */
#include "quillmar_llm/callback_thread_provider.hpp"

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillmar::llm {

CallbackThreadProvider::CallbackThreadProvider(std::function<bool()> holds_host_lock)
    : holds_host_lock_(std::move(holds_host_lock)) {}

ChatCompletion CallbackThreadProvider::complete(const CompletionParams&) {
  ChatCompletion completion;
  completion.message.role = "assistant";
  completion.message.content = "one-two";
  return completion;
}

ChatCompletion CallbackThreadProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  std::exception_ptr failure;
  // The callback is copied into the thread, while failure is passed by reference; that reference
  // stays valid because the join comes before the function returns.
  std::thread worker(&CallbackThreadProvider::run_worker, this, on_chunk, std::ref(failure));
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return complete(params);
}

void CallbackThreadProvider::run_worker(ChunkCallback on_chunk, std::exception_ptr& failure) {
  // A missing lock probe counts as not holding the lock.
  started_without_lock_ = !(holds_host_lock_ && holds_host_lock_());
  try {
    if (!on_chunk) throw std::invalid_argument("complete_stream needs a chunk callback");
    ChunkCallback second = on_chunk;
    on_chunk("one");
    second("-");
    on_chunk("two");
  } catch (...) {
    // Nothing may escape a thread: the caller raises it after the join.
    failure = std::current_exception();
  }
  // Releases the worker's copy of the callback before the finishing lock state is recorded.
  on_chunk = nullptr;
  finished_without_lock_ = !(holds_host_lock_ && holds_host_lock_());
}

std::string CallbackThreadProvider::get_name() { return "callback-thread-test"; }

}  // namespace quillmar::llm
