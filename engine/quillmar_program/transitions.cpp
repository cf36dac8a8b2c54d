/*
 * Keeps each run's program transitions in memory under one mutex, appended in call order, and
 * returns a copy of a run's list.
 */
#include "quillmar_program/transitions.hpp"

namespace quillmar::program {

void InMemoryProgramTransitionStore::append(const std::string& run_id, ProgramTransition transition) {
  std::lock_guard lock(mutex_);
  runs_[run_id].push_back(std::move(transition));
}

std::vector<ProgramTransition> InMemoryProgramTransitionStore::transitions(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id);
  // An unknown run_id gives an empty list and adds no entry.
  return it == runs_.end() ? std::vector<ProgramTransition>{} : it->second;
}

}  // namespace quillmar::program
