#pragma once
// Per-run configuration.
#include <cstdint>
#include <memory>
#include <string>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/graph/stream_mode.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/usage.hpp"

namespace quillmar::graph {

struct RunConfig {
  std::string thread_id;
  json input;  // an object written channel by channel, or null for no input
  std::int32_t max_steps = 50;
  StreamMode stream_mode = StreamMode::ALL;
  std::shared_ptr<CancelToken> cancel_token;
  std::shared_ptr<UsageAccumulator> usage;  // also receives this run's usage when set
  std::uint64_t model_token_budget = 0;     // 0: no ceiling
  std::shared_ptr<Store> store;             // engine-only: a long-term store for this run only
  bool resume_if_exists = false;            // start from the thread's latest checkpoint if any
};

}  // namespace quillmar::graph
