#include "quillmar_core/after_fork.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace quillmar {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const std::function<void()>*> handlers;
};

// Never destroyed: registrations may end around static destruction.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

void prepare() { registry().mutex.lock(); }

void parent() { registry().mutex.unlock(); }

void child() {
  Registry& r = registry();
  for (const std::function<void()>* handler : r.handlers) (*handler)();
  r.mutex.unlock();
}

// Installed when the library is loaded, before any singleton installs its own handlers.
const bool kInstalled = [] {
  registry();
  return pthread_atfork(&prepare, &parent, &child) == 0;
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
  std::lock_guard lock(registry().mutex);
  work();
}

}  // namespace quillmar
