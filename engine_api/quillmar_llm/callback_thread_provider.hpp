#pragma once
// A fixed diagnostic provider that streams its answer from a thread of its own, the way network
// providers deliver chunks, so that hosts can check that their callbacks work from foreign threads.
#include <atomic>
#include <functional>
#include <string>

#include "quillmar_core/provider.hpp"

namespace quillmar::llm {

class CallbackThreadProvider : public Provider {
 public:
  // `holds_host_lock` tells whether the calling thread holds the host's global lock; the worker
  // asks it when it starts and again when it has finished calling back.
  explicit CallbackThreadProvider(std::function<bool()> holds_host_lock);

  // Always the assistant message "one-two"; the parameters are not read.
  ChatCompletion complete(const CompletionParams& params) override;

  // Starts one worker thread that calls `on_chunk` with "one", "-" and "two", joins it and returns
  // what complete returns. A failure of the callback (or a missing callback) is raised here, after
  // the join.
  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;

  std::string get_name() override;

  // What the most recent worker saw; false before the first complete_stream.
  bool worker_started_without_lock() const noexcept { return started_without_lock_.load(); }
  bool worker_finished_without_lock() const noexcept { return finished_without_lock_.load(); }

 private:
  void run_worker(ChunkCallback on_chunk, std::exception_ptr& failure);

  std::function<bool()> holds_host_lock_;
  std::atomic<bool> started_without_lock_{false};
  std::atomic<bool> finished_without_lock_{false};
};

}  // namespace quillmar::llm
