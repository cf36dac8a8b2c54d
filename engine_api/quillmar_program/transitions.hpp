#pragma once
// The journal of program runs: what each attempt started, completed and paused, appended before the
// next thing happens. A run's state is a projection of its journal.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::program {

struct ProgramTransition {
  // attempt_started, attempt_finished, op_started, op_completed, op_paused, effect_started,
  // effect_finished
  std::string kind;
  std::uint64_t attempt = 0;
  std::string operation_id;
  json data;
};

class ProgramTransitionStore {
 public:
  virtual ~ProgramTransitionStore() = default;
  virtual void append(const std::string& run_id, ProgramTransition transition) = 0;
  // In the order appended.
  virtual std::vector<ProgramTransition> transitions(const std::string& run_id) const = 0;
};

// Thread-safe; lives as long as the process keeps it.
class InMemoryProgramTransitionStore : public ProgramTransitionStore {
 public:
  void append(const std::string& run_id, ProgramTransition transition) override;
  std::vector<ProgramTransition> transitions(const std::string& run_id) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ProgramTransition>> runs_;
};

}  // namespace quillmar::program
