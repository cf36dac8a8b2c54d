#pragma once
// Handing a completion back to the executor of the coroutine that awaits it.
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

namespace quillmar {

// Calls `resume()` on `executor`; when even queueing it there fails (memory exhausted), calls it
// on this thread instead, since a waiter never resumed would wait for good. `resume` is copied
// into the queue, so its copies must share what they resume (a lambda holding a shared_ptr).
template <class Resume>
void resume_on(const asio::any_io_executor& executor, const Resume& resume) {
  try {
    asio::post(executor, resume);
    return;
  } catch (...) {
  }
  Resume here = resume;
  here();
}

}  // namespace quillmar
