#pragma once
// Where the chunks of one controlled dispatch go, and what the dispatch needs to know of them:
// whether output began (the provider may have billed the call) and whether the callback failed.
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>

#include "quillmar_core/provider.hpp"

namespace quillmar {

class DispatchChunkSink : public std::enable_shared_from_this<DispatchChunkSink> {
 public:
  // Chunks reach `target` on whichever thread the provider delivers them.
  static std::shared_ptr<DispatchChunkSink> direct(ChunkCallback target);
  // Chunks reach `target` on the calling thread only: those delivered elsewhere are queued and
  // handed over through `executor`, which the calling thread runs, or by finish().
  static std::shared_ptr<DispatchChunkSink> relayed(ChunkCallback target, asio::any_io_executor executor);

  // What the provider is given. A chunk after the callback failed throws that failure again, so a
  // provider stops streaming; chunks after finish() are dropped.
  ChunkCallback callback();
  // Delivers what is still queued (on the calling thread) and takes no more chunks.
  void finish();

  bool began() const noexcept { return began_.load(); }
  std::exception_ptr failure() const;

 private:
  DispatchChunkSink(ChunkCallback target, std::optional<asio::any_io_executor> executor);
  void receive(const std::string& chunk);
  void deliver(const std::string& chunk);  // on the thread allowed to; records and rethrows a failure
  void drain() noexcept;                   // on the calling thread

  ChunkCallback target_;
  std::optional<asio::any_io_executor> executor_;  // set: relayed
  std::thread::id caller_;
  std::atomic<bool> began_{false};
  mutable std::mutex mutex_;
  std::deque<std::string> pending_;
  bool drain_posted_ = false;
  bool finished_ = false;
  std::exception_ptr failure_;
};

}  // namespace quillmar
