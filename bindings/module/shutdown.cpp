#include "module/shutdown.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "module/python_entry.hpp"

namespace quillmar::pybind {
namespace {

// How long each hook may take to stop its threads before it gives up on them.
constexpr auto kHookGrace = std::chrono::seconds(3);

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<ShutdownStage, ShutdownHook>> hooks;
};

// Never destroyed: hooks may be registered and run around static destruction. A fork holds the
// mutex. The hooks stay registered in a forked child: the components they stop have abandoned the
// parent's threads there, so the child's exit stops and joins only threads of its own.
Registry& registry() {
  static Registry* const instance = [] {
    auto* made = new Registry();
    pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                   [] { registry().mutex.unlock(); });
    return made;
  }();
  return *instance;
}

std::atomic<bool> g_shutting_down{false};

// The atexit hook: closes the engine threads' entry into Python, then runs every registered hook
// once, stage by stage, with the lock released so that the threads being joined can finish what
// they hold.
void run_shutdown_hooks() {
  if (g_shutting_down.exchange(true)) return;
  close_python_entry();
  std::vector<std::pair<ShutdownStage, ShutdownHook>> hooks;
  {
    std::lock_guard lock(registry().mutex);
    hooks = std::move(registry().hooks);
  }
  py::gil_scoped_release release;
  for (ShutdownStage stage : {ShutdownStage::Runs, ShutdownStage::Pools}) {
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      if (it->first != stage) continue;
      try {
        it->second(ShutdownClock::now() + kHookGrace);
      } catch (...) {
        // One component that fails to stop must not keep the others running.
      }
    }
  }
}

}  // namespace

void install_exit_hook() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&run_shutdown_hooks));
}

void add_shutdown_hook(ShutdownStage stage, ShutdownHook hook) {
  if (g_shutting_down.load()) throw std::runtime_error("quillmar: the interpreter is shutting down");
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hooks.emplace_back(stage, std::move(hook));
}

bool shutting_down() noexcept { return g_shutting_down.load(); }

bool finish_within(ShutdownClock::time_point deadline, std::function<void()> join) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread helper([done, join = std::move(join)]() {
    try {
      join();
    } catch (...) {
    }
    done->set_value();
  });
  if (finished.wait_until(deadline) == std::future_status::ready) {
    helper.join();
    return true;
  }
  helper.detach();
  return false;
}

}  // namespace quillmar::pybind
