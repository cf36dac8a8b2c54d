#pragma once
// What may stop a run, as the code it calls sees it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillmar {

namespace graph {
class CancelToken;
}
class PoolOwner;

// What can stop a run: anything (a deadline, a budget, a cancel token of the caller's or of a
// future's); only a signal (Ctrl-C, which Python delivers on the main thread, driving the run);
// nothing at all (no stop, and a thread that signals never reach).
enum class StopSources : std::uint8_t { Any, SignalsOnly, Nothing };

// What stops one call that a run makes into code that cannot be interrupted, and whose share of
// the process's abandoned calls it takes.
struct CallStop {
  std::shared_ptr<graph::CancelToken> token;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  StopSources sources = StopSources::Any;
  std::shared_ptr<PoolOwner> owner;  // null: calls made for no owner, which share one account
};

}  // namespace quillmar
