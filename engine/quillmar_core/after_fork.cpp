#include "quillmar_core/after_fork.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "quillmar_core/fork_gate.hpp"

namespace quillmar {
namespace {

// Guarded inside the fork gate: a child finds the list whole and its mutex free.
struct Registry {
  ForkSafeMutex mutex;
  std::vector<const std::function<void()>*> handlers;
};

// Never destroyed: registrations may end around static destruction.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

void child() {
  for (const std::function<void()>* handler : registry().handlers) (*handler)();
}

const bool kInstalled = [] {
  registry();
  return pthread_atfork(nullptr, nullptr, &child) == 0;
}();

}  // namespace

AfterForkInChild::AfterForkInChild(std::function<void()> in_child) : in_child_(std::move(in_child)) {
  (void)kInstalled;
  std::lock_guard lock(registry().mutex);
  registry().handlers.push_back(&in_child_);
}

AfterForkInChild::~AfterForkInChild() {
  std::lock_guard lock(registry().mutex);
  auto& handlers = registry().handlers;
  handlers.erase(std::find(handlers.begin(), handlers.end(), &in_child_));
}

void without_fork(const std::function<void()>& work) {
  ForkGate inside;
  work();
}

}  // namespace quillmar
