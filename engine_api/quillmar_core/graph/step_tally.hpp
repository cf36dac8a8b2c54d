#pragma once
// The super-steps of a run and of every run nested in it (its subgraph nodes'), against one ceiling.
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace quillmar::graph {

class StepTally {
 public:
  explicit StepTally(std::int64_t limit) : limit_(limit) {}

  // Takes a step before it starts; false when the ceiling is reached. Steps that run side by side
  // (nested runs under Sends) each take theirs, so together they never pass the ceiling.
  bool reserve() {
    std::int64_t taken = taken_.load(std::memory_order_relaxed);
    do {
      if (taken >= limit_) return false;
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
    return true;
  }
  // Gives back a step that did not complete (it failed, paused or was cut short).
  void release() { taken_.fetch_sub(1, std::memory_order_relaxed); }

  // A reserved step, given back when it goes out of scope unless it completed.
  class Held {
   public:
    explicit Held(StepTally& tally) : tally_(tally) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (!completed_) tally_.release();
    }
    void complete() { completed_ = true; }

   private:
    StepTally& tally_;
    bool completed_ = false;
  };

  std::int64_t limit() const { return limit_; }
  // The completed steps, once no step is running.
  std::int64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> taken_{0};
};

// A nested run would pass the step ceiling of the run it is part of. It is not its node's failure:
// the outermost run ends at that ceiling with work left, as at its own max_steps.
class StepCeilingReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline bool is_step_ceiling(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StepCeilingReached&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quillmar::graph
