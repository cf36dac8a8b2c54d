#include "module/shutdown.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar_core/child_processes.hpp"
#include "quillmar_core/offload.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {
namespace {

// How long the exit waits for the module's threads, all of them together, before it leaves those
// still busy behind.
constexpr auto kExitGrace = std::chrono::seconds(3);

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
// they hold, and last ends the child processes the engine started (MCP stdio servers), whatever
// request is in flight to them. One grace covers it all: every wait ends at the same deadline, so
// threads stuck in several components delay the exit by one grace, not one each.
void run_shutdown_hooks() {
  if (g_shutting_down.exchange(true)) return;
  const ShutdownClock::time_point deadline = ShutdownClock::now() + kExitGrace;
  close_python_entry(deadline);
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
        it->second(deadline);
      } catch (...) {
        // One component that fails to stop must not keep the others running.
      }
    }
  }
  // After the runs have stopped, so that none sees its servers go first. A thread still waiting on
  // one (a daemon thread's call) is answered with the server's end.
  end_child_processes(deadline);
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

bool finish_within(ShutdownClock::time_point deadline, std::function<void()> join,
                   const std::function<bool()>& give_up) {
  std::shared_ptr<std::promise<void>> done;
  std::future<void> finished;
  std::thread helper;
  try {
    done = std::make_shared<std::promise<void>>();
    finished = done->get_future();
    helper = std::thread(engine_thread_body([done, join = std::move(join)]() {
      prepare_thread_locals();
      try {
        join();
      } catch (...) {
      }
      done->set_value();
    }));
  } catch (...) {
    return false;  // no thread or memory to wait with: what `join` would wait for is left to run on
  }
  for (;;) {
    const auto until = give_up ? std::min(deadline, ShutdownClock::now() + kWaitWatchInterval) : deadline;
    if (finished.wait_until(until) == std::future_status::ready) {
      helper.join();
      return true;
    }
    if (ShutdownClock::now() >= deadline || (give_up && give_up())) break;
  }
  helper.detach();
  return false;
}

void close_stoppable_calls_at_exit() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  add_shutdown_hook(ShutdownStage::Pools, [](ShutdownClock::time_point deadline) { close_stoppable_calls(deadline); });
  registered = true;
}

namespace {

// Raises the exception a pending call carries: Py_AddPendingCall's way to raise it in the code that
// runs next on the main thread.
int raise_kept_exception(void* kept) {
  PyObject* exception = static_cast<PyObject*>(kept);  // (type, value, traceback or None)
  PyObject* parts[3];
  for (int i = 0; i < 3; ++i) {
    parts[i] = PyTuple_GET_ITEM(exception, i);
    Py_INCREF(parts[i]);
  }
  Py_DECREF(exception);
  PyErr_Restore(parts[0], parts[1], parts[2]);  // a traceback that is not one (None) is dropped
  return -1;
}

// Runs the pending signal handlers (main thread, lock held). When one raises, its exception is
// handed to the interpreter to raise once the current deallocation has returned (a destructor cannot
// raise), and true is returned.
bool signal_raised_for_later() {
  if (PyErr_CheckSignals() == 0) return false;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* kept = PyTuple_Pack(3, type, value ? value : Py_None, traceback ? traceback : Py_None);
  if (kept && Py_AddPendingCall(&raise_kept_exception, kept) == 0) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return true;
  }
  Py_XDECREF(kept);
  // No room to hand it on: it is reported as an exception that cannot be raised here.
  PyErr_Restore(type, value, traceback);
  PyErr_WriteUnraisable(nullptr);
  return true;
}

}  // namespace

bool finish_when_dropped(std::function<void()> join) {
  const bool main_thread = _PyOS_IsMainThread() != 0;
  LockReleased released;
  return finish_within(ShutdownClock::now() + kExitGrace, std::move(join), [main_thread] {
    if (!main_thread) return false;
    PythonLock gil(std::nothrow);
    return !gil.held() || signal_raised_for_later();
  });
}

}  // namespace quillmar::pybind
