#pragma once
// A cancel token that other tokens and a deadline cancel: one token for a wait to watch, whatever
// stops the work (a caller's token, a host's wait watch, a deadline).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar {

class LinkedCancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // `sources` may hold nulls. The token is cancelled once any source is, and once `deadline` passes
  // (from a timer thread of the engine's, whatever the waiting thread is doing). With a single
  // source and no deadline the token is that source itself; with neither it is null.
  explicit LinkedCancelToken(std::vector<std::shared_ptr<graph::CancelToken>> sources,
                             std::optional<Clock::time_point> deadline = std::nullopt);
  // Unlinks from the sources and disarms the deadline.
  ~LinkedCancelToken();
  LinkedCancelToken(const LinkedCancelToken&) = delete;
  LinkedCancelToken& operator=(const LinkedCancelToken&) = delete;

  // `given` joined by the calling thread's wait watch, when it has one (quillmar_core/wait_watch.hpp):
  // the token a blocking call watches.
  static LinkedCancelToken watched(std::shared_ptr<graph::CancelToken> given);

  const std::shared_ptr<graph::CancelToken>& token() const { return token_; }

 private:
  std::shared_ptr<graph::CancelToken> token_;
  std::vector<std::pair<std::shared_ptr<graph::CancelToken>, std::uint64_t>> links_;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> alarm_;
};

}  // namespace quillmar
