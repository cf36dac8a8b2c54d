#include "graph/engine/async_runs.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <pybind11/gil_safe_call_once.h>
#include <new>

#include "graph/engine/background_io.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "graph/node/node_api.hpp"
#include "module/background_io_hold.hpp"
#include "module/python_entry.hpp"
#include "module/shutdown.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/run_config.hpp"

namespace quillmar::pybind {

using graph::CancelToken;
using graph::EventCallback;
using graph::GraphEngine;
using graph::GraphEvent;
using graph::RunConfig;
using graph::RunResult;

namespace {


// ---- completing the future ------------------------------------------------------------------

// obj.<name>(args...) through the C API, which skips making a bound method: these calls are made for
// every run. `name` is an interned str kept for the process.
template <class... Args>
py::object call_method(py::handle obj, PyObject* name, Args&&... args) {
  PyObject* result = PyObject_CallMethodObjArgs(obj.ptr(), name, py::handle(args).ptr()..., nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// An interned str made once, for the method names above.
PyObject* method_name(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (!name) throw py::error_already_set();
  return name;
}

// What every asynchronous run uses, made at import. Made on first use behind a C++ guard, they
// would be made under the interpreter lock, and making one may let the lock go (an allocation, an
// import): a second thread would then wait on the guard with the lock held while the first waits
// for the lock.
struct AsyncNames {
  PyObject* done = nullptr;
  PyObject* set_result = nullptr;
  PyObject* asyncio = nullptr;
  PyObject* get_running_loop = nullptr;
  PyObject* loop = nullptr;
  PyObject* run_id = nullptr;
  PyObject* fallback_setter = nullptr;  // the module's own exception setter
  // Functions made at import: pybind11 may crash making one at run time, where memory is exhausted.
  PyObject* drain = nullptr;     // LoopDelivery::run_drain
  PyObject* stop_run = nullptr;  // RunFuture._stop_run
};
AsyncNames g_names;  // filled by bind_future_completion; kept for the process

bool is_true(const py::object& value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

void safe_set_future_result(py::object future, py::object value) {
  if (!is_true(call_method(future, g_names.done))) call_method(future, g_names.set_result, value);
}

void safe_set_future_exception(py::object future, py::object exception) {
  if (!is_true(future.attr("done")())) future.attr("set_exception")(exception);
}

// The module's own exception setter, for deliveries that cannot reach the module by its package
// name.
py::handle fallback_set_exception() { return g_names.fallback_setter; }

// Everything bound for one event loop, in the order the engine produced it: the stream events of
// the runs started on that loop and their outcomes. Engine threads queue without the interpreter
// lock; the first item queued while no drain is pending takes the lock once to schedule a drain
// with `call_soon_threadsafe`. The drain, on the loop's thread, turns each item into its Python
// form: a stream callback is queued with `call_soon`; an outcome goes to `_safe_set_future_result`
// or `_safe_set_future_exception`, called at once unless events of the same drain wait before it
// in the loop's queue, in which case it is queued behind them. So a run's callbacks have all run
// before its future is done. Nothing is scheduled on a closed loop.
//
// An outcome is handed over with memory exhausted too: its queue entry is made when the run
// starts, so queueing it allocates nothing, and a drain that cannot be scheduled yet is tried
// again for a while, then again and again from a timer of the background I/O thread (made when the
// loop's first run was spawned), until it is queued or the loop closes. An outcome that a drain
// cannot hand over (Python has no memory to convert it or to queue its setter) goes back to the
// queue for a later drain, from that timer; a stream event is dropped instead.
class LoopDelivery : public std::enable_shared_from_this<LoopDelivery> {
  struct Item;
  using Items = std::list<Item>;

 public:
  // The queue entry of a run's outcome, made when the run starts.
  class OutcomeSlot {
   public:
    OutcomeSlot() : entry_(1) {}

   private:
    friend class LoopDelivery;
    Items entry_;
  };

  explicit LoopDelivery(std::shared_ptr<py::object> loop) : loop_(std::move(loop)) {}

  ~LoopDelivery() {
    // A forked child's copy of the parent's timer belongs to a context it does not have.
    if (getpid() != owner_) (void)retry_.release();
  }

  // The timer that tries again later runs on the background I/O context. Called where a run is
  // spawned there.
  void retry_on(asio::io_context& io) {
    std::lock_guard lock(mutex_);
    if (!retry_) retry_ = std::make_unique<asio::steady_timer>(io);
  }


  // The delivery of `loop`, shared by the runs in flight on it. Under the lock.
  static std::shared_ptr<LoopDelivery> of(const std::shared_ptr<py::object>& loop) {
    Deliveries& all = deliveries();
    std::lock_guard lock(all.mutex);
    if (auto it = all.by_loop.find(loop->ptr()); it != all.by_loop.end()) {
      if (auto delivery = it->second.lock()) return delivery;
    }
    for (auto it = all.by_loop.begin(); it != all.by_loop.end();)  // loops whose runs are all done
      it = it->second.expired() ? all.by_loop.erase(it) : std::next(it);
    auto delivery = std::make_shared<LoopDelivery>(loop);
    all.by_loop[loop->ptr()] = delivery;
    return delivery;
  }

  void post_event(const std::shared_ptr<py::object>& callback, const GraphEvent& event) {
    Items entry(1);
    Item& item = entry.front();
    item.target = callback;
    item.event = std::make_unique<GraphEvent>(event);
    push(entry);
  }

  // Queues the run's outcome in its slot. `self`, `loop` and `on_event`: what the run kept alive
  // that only needs the lock to be released.
  void post_outcome(OutcomeSlot& slot, std::shared_ptr<py::object> future, std::exception_ptr error, RunResult result,
                    std::shared_ptr<py::object> self, std::shared_ptr<py::object> loop,
                    std::shared_ptr<EventCallback> on_event) {
    Item& item = slot.entry_.front();
    item.target = std::move(future);
    item.error = std::move(error);
    item.result = std::move(result);
    item.self = std::move(self);
    item.loop = std::move(loop);
    item.on_event = std::move(on_event);
    push(slot.entry_);
  }

 private:
  // The queue of each loop with runs in flight. A fork holds the mutex; a forked child starts with
  // no queue, since the parent's runs go on only in the parent: a queue of the parent may be
  // locked, or wait for a drain that was never scheduled, in the child's copy.
  struct Deliveries {
    std::mutex mutex;
    std::unordered_map<PyObject*, std::weak_ptr<LoopDelivery>> by_loop;
  };

  static Deliveries& deliveries() {
    static Deliveries* const all = [] {
      auto* made = new Deliveries();
      pthread_atfork([] { deliveries().mutex.lock(); }, [] { deliveries().mutex.unlock(); },
                     [] {
                       // Made anew in place: the parent's entries are left behind, nothing freed.
                       new (&deliveries().by_loop) std::unordered_map<PyObject*, std::weak_ptr<LoopDelivery>>();
                       deliveries().mutex.unlock();
                     });
      return made;
    }();
    return *all;
  }

  struct Item {
    std::shared_ptr<py::object> target;  // the stream callback, or the future
    std::unique_ptr<GraphEvent> event;   // a stream event; otherwise the run's outcome
    std::exception_ptr error;            // may carry a Python exception: dropped under the lock
    RunResult result;
    std::shared_ptr<py::object> self, loop;
    std::shared_ptr<EventCallback> on_event;
    std::unique_ptr<py::object> value;   // the outcome in its Python form, once converted
  };

  // Drops items under the lock (their errors may hold Python objects), or leaves them to leak once
  // Python can no longer run.
  static void discard(Items& items) {
    if (items.empty()) return;
    PythonLock lock(std::nothrow);
    if (!lock.held()) {
      new Items(std::move(items));
      return;
    }
    items.clear();
  }

  // Moves `entry` to the end of the queue (allocating nothing) and schedules a drain when none is.
  void push(Items& entry) {
    bool schedule_now = false;
    Items dropped;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        dropped.splice(dropped.end(), entry);
      } else {
        items_.splice(items_.end(), entry);
        schedule_now = !scheduled_;
        scheduled_ = true;
      }
    }
    discard(dropped);
    if (schedule_now) schedule();
  }

  enum class Scheduling { Queued, Closed, Failed };

  // Queues a drain on the loop. When that fails for want of memory it is tried again for a while,
  // as the failed run's memory is given back; then the items wait for the next one queued.
  void schedule() {
    for (int attempt = 1; !python_closed(); ++attempt) {
      const Scheduling outcome = try_schedule();
      if (outcome == Scheduling::Queued) return;
      if (outcome == Scheduling::Closed) {
        close();
        return;
      }
      if (attempt == kScheduleAttempts) {
        retry_later();
        return;
      }
      if (PyGILState_Check()) {  // scheduling again from a drain, on the loop's thread
        LockReleased unlocked;
        std::this_thread::sleep_for(kScheduleRetry);
      } else {
        std::this_thread::sleep_for(kScheduleRetry);
      }
    }
  }

  // Arms the timer that queues the drain later, without holding a thread meanwhile. Only when not
  // even that can be done do the items wait for the next one queued.
  void retry_later() noexcept {
    std::lock_guard lock(mutex_);
    if (retry_) {
      try {
        retry_->expires_after(kLateRetry);
        retry_->async_wait([self = shared_from_this()](const std::error_code& error) {
          if (!error) self->schedule_late();
        });
        return;
      } catch (...) {
      }
    }
    scheduled_ = false;
  }

  void schedule_late() noexcept {
    if (python_closed()) return;
    switch (try_schedule()) {
      case Scheduling::Queued: return;
      case Scheduling::Closed: close(); return;
      case Scheduling::Failed: retry_later(); return;
    }
  }

  Scheduling try_schedule() {
    PythonLock lock(std::nothrow);
    if (!lock.held()) return Scheduling::Failed;
    std::shared_ptr<DrainTicket> ticket;
    try {
      DrainCall drain = drain_call();
      ticket = drain.ticket;
      ticket->ran = true;  // until it is queued: a call never queued must not drain
      if (is_true(loop_->attr("is_closed")())) return Scheduling::Closed;
      ticket->ran = false;
      loop_->attr("call_soon_threadsafe")(py::handle(g_names.drain), drain.held);
      return Scheduling::Queued;
    } catch (...) {
      if (ticket) ticket->ran = true;
    }
    try {
      return is_true(loop_->attr("is_closed")()) ? Scheduling::Closed : Scheduling::Failed;
    } catch (...) {
      return Scheduling::Failed;
    }
  }

  // The loop was closed: nothing more is queued, and what waits is dropped (and with it the run's
  // engine, future and callback, which would otherwise keep one another alive through this queue).
  void close() {
    Items dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    discard(dropped);
  }

  // A queued drain. A loop closed before it runs drops it uncalled; the items then go to
  // schedule() again, which finds the loop closed.
  struct DrainTicket {
    std::shared_ptr<LoopDelivery> delivery;
    bool ran = false;

    ~DrainTicket() {
      if (ran) return;
      try {
        delivery->drain_dropped();
      } catch (...) {
      }
    }
  };

  // A drain's argument to run_drain: a capsule holding its ticket, which the loop drops with the call.
  struct DrainCall {
    py::capsule held;
    std::shared_ptr<DrainTicket> ticket;
  };

  DrainCall drain_call() {
    auto ticket = std::make_shared<DrainTicket>();
    ticket->delivery = shared_from_this();
    auto holder = std::make_unique<std::shared_ptr<DrainTicket>>(ticket);
    py::capsule held(holder.get(), [](void* kept) { delete static_cast<std::shared_ptr<DrainTicket>*>(kept); });
    (void)holder.release();
    return {std::move(held), std::move(ticket)};
  }

 public:
  // The function a queued drain calls, with its DrainCall's capsule.
  static void run_drain(const py::capsule& held) {
    const std::shared_ptr<DrainTicket>& ticket = *static_cast<std::shared_ptr<DrainTicket>*>(held.get_pointer());
    ticket->ran = true;
    ticket->delivery->drain();
  }

 private:

  // Under the lock, when the loop let go of a drain without running it.
  void drain_dropped() {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        scheduled_ = false;
        return;
      }
    }
    schedule();
  }

  // On the loop's thread, from the loop. Items queued meanwhile wait for the next drain, which is
  // queued behind the calls this one queued. Nothing raises out of it: an event that cannot be
  // handed over is dropped, and the items wait for a later drain when none can be handed over.
  void drain() {
    if (getpid() != owner_) return;  // a queue of the parent's runs, drained in a forked child
    Items items;
    {
      std::lock_guard lock(mutex_);
      items.swap(items_);
    }
    py::object call_soon;
    try {
      call_soon = loop_->attr("call_soon");
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        items_.splice(items_.begin(), items);
        scheduled_ = false;
      }
      schedule();
      return;
    }
    Setters setters;
    bool events_queued = false;
    Items undelivered;
    for (auto it = items.begin(); it != items.end();) {
      bool handed_over = true;
      try {
        if (it->event) {
          call_soon(*it->target, py::cast(std::move(*it->event)));
          events_queued = true;
        } else {
          handed_over = deliver_outcome(call_soon, setters, *it, events_queued);
        }
      } catch (...) {
        handed_over = it->event != nullptr;
      }
      const auto next = std::next(it);
      if (!handed_over) undelivered.splice(undelivered.end(), items, it);
      it = next;
    }
    if (!undelivered.empty()) {
      {
        std::lock_guard lock(mutex_);
        items_.splice(items_.begin(), undelivered);
        scheduled_ = true;
      }
      retry_later();
      return;
    }
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      more = !items_.empty();
      scheduled_ = more;
    }
    if (!more) return;
    try {
      DrainCall next = drain_call();
      next.ticket->ran = true;
      call_soon(py::handle(g_names.drain), next.held);
      next.ticket->ran = false;
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
      }
      schedule();
    }
  }

  // The module's completion functions, fetched once per drain by the module's package name.
  struct Setters {
    bool fetched = false;
    py::object result, exception, failure;
  };

  static void fetch(Setters& setters) {
    if (setters.fetched) return;
    setters.fetched = true;
    try {
      py::object module = package_module();
      setters.result = module.attr("_safe_set_future_result");
      setters.exception = module.attr("_safe_set_future_exception");
    } catch (py::error_already_set& error) {
      setters.failure = error.value();
    }
  }

  // Calls `setter(future, value)` now when nothing of this drain waits in the loop's queue before
  // it, else queues the call behind those events. An error of the call goes to the loop's handler.
  // False when the future is not done and no call that will do it was queued.
  bool complete(const py::object& call_soon, const py::object& setter, const py::object& future,
                const py::object& value, bool queue) {
    if (queue) {
      call_soon(setter, future, value);
      return true;
    }
    try {
      setter(future, value);
      return true;
    } catch (py::error_already_set& error) {
      try {
        py::dict context;
        context["message"] = py::str("Exception in callback {!r}").format(setter);
        context["exception"] = error.value();
        loop_->attr("call_exception_handler")(context);
      } catch (...) {
      }
    }
    return is_true(call_method(future, g_names.done));
  }

  // True when the run's future is done, or a call queued on the loop will make it so.
  bool deliver_outcome(const py::object& call_soon, Setters& setters, Item& item, bool queue) {
    const py::object future = *item.target;
    try {
      fetch(setters);
      if (setters.failure) return deliver_failure(call_soon, future, setters.failure);
      // Kept with the item: a conversion that succeeded is not made again when handing it over fails.
      if (!item.value) {
        item.value = std::make_unique<py::object>(item.error ? exception_to_python(item.error)
                                                             : py::cast(std::move(item.result)));
      }
      return complete(call_soon, item.error ? setters.exception : setters.result, future, *item.value, queue);
    } catch (py::error_already_set& error) {
      return deliver_failure(call_soon, future, error.value());
    } catch (const std::exception& error) {
      try {
        return deliver_failure(call_soon, future, py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what()));
      } catch (...) {
        return false;
      }
    }
  }

  // When an outcome cannot be handed over (the module is not importable as
  // quillmar_engine._quillmar, a conversion failed), the future still ends: with a RuntimeError
  // whose cause is that failure, set through the module's own setter. False when not even that
  // could be queued.
  static bool deliver_failure(const py::object& call_soon, const py::object& future, const py::object& cause) {
    try {
      py::object message = py::str("the run's outcome could not be delivered to its future: {}").format(cause);
      py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
      PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
      call_soon(fallback_set_exception(), future, exc);
      return true;
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
    return false;
  }

  static constexpr int kScheduleAttempts = 50;
  static constexpr auto kScheduleRetry = std::chrono::milliseconds(20);
  static constexpr auto kLateRetry = std::chrono::milliseconds(200);

  std::shared_ptr<py::object> loop_;
  const pid_t owner_ = getpid();
  std::mutex mutex_;
  Items items_;
  bool scheduled_ = false;  // a drain is queued on the loop, or its late retry armed
  std::unique_ptr<asio::steady_timer> retry_;  // on the background I/O context
  bool closed_ = false;     // the loop was closed: nothing more is queued
};

// The event sink of run_stream_async: each event is copied into the loop's queue, so the callback
// runs on the loop's thread, in emission order, before the awaiting code sees the result.
EventCallback post_stream_event(std::shared_ptr<py::object> callback, std::shared_ptr<LoopDelivery> delivery) {
  return [callback = std::move(callback), delivery = std::move(delivery)](const GraphEvent& event) {
    delivery->post_event(callback, event);
  };
}

// ---- one asynchronous run -------------------------------------------------------------------

// What a run keeps alive until its outcome has been delivered, and whether it has started. A run
// that has not started yet is withdrawn when it is stopped (its future cancelled, its token
// cancelled, the module exiting): it never starts, and its outcome, a cancellation, is handed over
// at once, whatever the I/O thread is doing meanwhile.
struct AsyncRun : InFlightRun, std::enable_shared_from_this<AsyncRun> {
  std::shared_ptr<GraphEngine> engine;
  std::shared_ptr<py::object> self;
  std::shared_ptr<RunConfig> config;           // run_async, run_stream_async
  std::shared_ptr<EventCallback> on_event;     // run_stream_async; empty for resume_async
  std::shared_ptr<std::string> thread_id;      // resume_async
  std::shared_ptr<json> resume_value;          // resume_async
  std::shared_ptr<py::object> future;
  std::shared_ptr<py::object> loop;
  std::shared_ptr<LoopDelivery> delivery;      // the loop's queue
  LoopDelivery::OutcomeSlot outcome;           // the outcome's entry in that queue
  std::shared_ptr<CancelToken> token;          // run_async, run_stream_async
  std::uint64_t id = 0;
  std::atomic<std::uint64_t> token_callback{0};  // withdraws the run when `token` is cancelled first
  // The engine's run coroutine, made at the call: what the run reads from the engine and from the
  // calling thread (its settings, the model dispatches the caller serves, what the calling code
  // runs inside) is read then, not when the I/O thread starts it.
  std::optional<asio::awaitable<RunResult>> body;
  // What the calling code runs inside, read at the call: the run is part of it.
  std::shared_ptr<const DispatchLineage> lineage;
  // Called from work holding the engine's worker pool: the pool's stand-in for the calling thread.
  std::shared_ptr<void> thread_loan;

  enum class Start { Queued, Started, Withdrawn };
  std::atomic<Start> start{Start::Queued};
  const pid_t owner = getpid();

  // On the I/O thread: false when the run was withdrawn first.
  bool begin() {
    Start queued = Start::Queued;
    if (!start.compare_exchange_strong(queued, Start::Started, std::memory_order_acq_rel)) return false;
    forget_token();
    return true;
  }

  bool withdraw();

  void stop() override {
    withdraw();
    if (token) token->cancel();
  }

  void forget_token() {
    if (const std::uint64_t callback = token_callback.load(std::memory_order_acquire); token && callback)
      token->remove_callback(callback);
  }
};

// asyncio as the interpreter has imported it already, else imported now.
py::object asyncio_module() {
  PyObject* loaded = PyImport_GetModule(g_names.asyncio);
  if (loaded) return py::reinterpret_steal<py::object>(loaded);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import("asyncio");
}

// The package's RunFuture class, imported on first use and kept for the process, with the function
// its cancel() calls: it cancels the token of the run whose id it is given.
// Threads that come while the import lets the lock go wait for it without the lock.
py::handle run_future_class() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cls;
  return cls
      .call_once_and_store_result([] {
        py::object made = py::module_::import("quillmar_engine._run_future").attr("RunFuture");
        made.attr("_stop_run") = py::staticmethod(py::reinterpret_borrow<py::object>(g_names.stop_run));
        return made;
      })
      .get_stored();
}

// Steps shared by the three methods: the engine, the caller's running loop and a new RunFuture on
// it, whose cancel() cancels `token` (when there is one).
std::shared_ptr<AsyncRun> start_run(const py::object& self, std::shared_ptr<CancelToken> token) {
  auto run = std::make_shared<AsyncRun>();
  run->engine = self.cast<std::shared_ptr<GraphEngine>>();
  run->self = hold_py(self);
  py::object loop = call_method(asyncio_module(), g_names.get_running_loop);
  py::dict keywords;
  if (PyDict_SetItem(keywords.ptr(), g_names.loop, loop.ptr()) != 0) throw py::error_already_set();
  PyObject* made = PyObject_Call(run_future_class().ptr(), py::tuple().ptr(), keywords.ptr());
  if (!made) throw py::error_already_set();
  py::object future = py::reinterpret_steal<py::object>(made);
  run->future = hold_py(std::move(future));
  run->loop = hold_py(std::move(loop));
  run->delivery = LoopDelivery::of(run->loop);
  run->token = std::move(token);
  run->lineage = current_dispatch_lineage();
  run->thread_loan = run->engine->lend_thread_for_run(run->lineage);
  return run;
}

// The run's own copy of the configuration, carrying a cancel token that cancelling its future
// cancels.
std::shared_ptr<RunConfig> cancellable_copy(const RunConfig& config) {
  auto copy = std::make_shared<RunConfig>(config);
  if (!copy->cancel_token) copy->cancel_token = std::make_shared<CancelToken>();
  return copy;
}

// When the run's coroutine has ended, its thread released, or when the run was withdrawn before it
// started: the outcome joins the loop's queue in the entry made for it. The engine, the
// configuration and the token go with the handler, without the lock.
void complete_run(AsyncRun& run, std::exception_ptr error, RunResult result) {
  run.thread_loan.reset();
  run.delivery->post_outcome(run.outcome, std::move(run.future), std::move(error), std::move(result),
                             std::move(run.self), std::move(run.loop), std::move(run.on_event));
  remove_in_flight_run(run.id);
}

// True when the run had not started: it never will, and fails as the engine fails a run whose token
// was cancelled before it began (a cancelled future ends cancelled instead). The error is made first,
// so that a failure to make it leaves the run as it was. A forked child's copy of a parent's run
// (its token cancelled there) is left alone: the run and its queue belong to the parent.
bool AsyncRun::withdraw() {
  if (start.load(std::memory_order_acquire) != Start::Queued || getpid() != owner) return false;
  std::exception_ptr cancelled = std::make_exception_ptr(graph::CancelledError("run cancelled (run start)"));
  Start queued = Start::Queued;
  if (!start.compare_exchange_strong(queued, Start::Withdrawn, std::memory_order_acq_rel)) return false;
  forget_token();
  complete_run(*this, std::move(cancelled), RunResult{});
  return true;
}

// The run's coroutine on the I/O thread: the engine's run, unless the run was withdrawn first.
asio::awaitable<RunResult> run_unless_withdrawn(AsyncRun* run) {
  if (!run->begin()) co_return RunResult{};
  asio::awaitable<RunResult> body = std::move(*run->body);
  run->body.reset();
  co_return co_await std::move(body);
}

// Withdraws the run when its token is cancelled before it starts (at once when it is cancelled
// already). The callback holds the run weakly: the run holds the token.
void watch_token(AsyncRun& run) {
  if (!run.token) return;
  const std::uint64_t callback = run.token->on_cancel([weak = run.weak_from_this()] {
    if (auto run = weak.lock()) run->withdraw();
  });
  run.token_callback.store(callback, std::memory_order_release);
}

// Refuses a run started from Python code that holds the I/O thread, which the run would wait for.
[[noreturn]] void refuse_run_on_io_thread(const char* method) {
  throw std::runtime_error(
      std::string(method) +
      " cannot start here: this Python code holds the engine's background I/O thread (it runs for an "
      "asynchronous run: a node, tool, gate or provider of an engine without a worker pool, or a reducer or "
      "condition), which the new run would wait for as long as this code waits for the run. Give the engine "
      "whose run calls this code a worker pool (engine.set_worker_count(n)), or start the nested run with run(), "
      "run_stream() or resume()");
}

py::object spawn_run(const std::shared_ptr<AsyncRun>& run) {
  py::object future = *run->future;
  run->id = add_in_flight_run(run);
  py::object id = py::int_(run->id);
  if (PyObject_SetAttr(future.ptr(), g_names.run_id, id.ptr()) != 0) {
    remove_in_flight_run(run->id);
    throw py::error_already_set();
  }
  try {
    watch_token(*run);
    spawn_on_background_io([&](asio::io_context& io) {
      run->delivery->retry_on(io);
      asio::co_spawn(io, run_unless_withdrawn(run.get()), [run](std::exception_ptr error, RunResult result) {
        if (run->start.load(std::memory_order_acquire) == AsyncRun::Start::Started)
          complete_run(*run, std::move(error), std::move(result));
      });
    });
  } catch (...) {
    AsyncRun::Start queued = AsyncRun::Start::Queued;
    if (run->start.compare_exchange_strong(queued, AsyncRun::Start::Withdrawn)) {
      run->forget_token();
      remove_in_flight_run(run->id);
      throw;
    }
    // Withdrawn meanwhile (its token was cancelled): the future has its outcome.
  }
  return future;
}

constexpr const char* kRunAsyncDoc =
    "Awaitable peer of run(). Use under an asyncio loop:\n\n    import asyncio\n    async def go():\n        result "
    "= await engine.run_async(cfg)\n    asyncio.run(go())\n\nMultiple concurrent run_async() calls overlap on the "
    "binding's internal asio worker; combine with asyncio.gather to fan out across thread_ids.\n\nCancelling "
    "the returned Future (`fut.cancel()`, asyncio task cancel, Starlette request_disconnected) propagates through the "
    "engine super-step loop and into in-flight LLM HTTP requests via asio cancellation, so a cancelled run does not "
    "burn LLM tokens until the upstream call finishes.";

constexpr const char* kRunStreamAsyncDoc =
    "Awaitable peer of run_stream(). The callback is invoked for each GraphEvent \xE2\x80\x94 events are hopped onto "
    "the asyncio loop, so the callback runs on the user's Python thread, not on the engine worker.\n\n"
    "Cancelling the returned Future propagates into in-flight LLM HTTP requests via asio cancellation, so a cancelled "
    "stream stops billable token generation.";

constexpr const char* kResumeAsyncDoc =
    "Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint, optionally injecting a "
    "value (typically the human's response in HITL flows).";

}  // namespace

void bind_future_completion(py::module_& m) {
  g_names.done = method_name("done");
  g_names.set_result = method_name("set_result");
  g_names.asyncio = method_name("asyncio");
  g_names.get_running_loop = method_name("get_running_loop");
  g_names.loop = method_name("loop");
  g_names.run_id = method_name("_run_id");
  g_names.fallback_setter = py::cpp_function(&safe_set_future_exception).release().ptr();
  g_names.drain = py::cpp_function(&LoopDelivery::run_drain).release().ptr();
  g_names.stop_run = py::cpp_function([](std::uint64_t id) { stop_in_flight_run(id); }).release().ptr();
  stop_background_io_at_exit();
  m.def("_safe_set_future_result", &safe_set_future_result, py::arg("future"), py::arg("value"),
        "Internal: cancel-safe peer of Future.set_result. No-op when the future is already done/cancelled (raised "
        "InvalidStateError pre-fix).");
  m.def("_safe_set_future_exception", &safe_set_future_exception, py::arg("future"), py::arg("exception"),
        "Internal: cancel-safe peer of Future.set_exception. No-op when the future is already done/cancelled.");
}

void bind_async_runs(py::class_<GraphEngine, std::shared_ptr<GraphEngine>>& engine_class) {
  engine_class
      .def(
          "run_async",
          [](py::object self, const RunConfig* config) {
            if (holds_background_io()) refuse_run_on_io_thread("run_async");
            auto own = cancellable_copy(required(config));
            auto run = start_run(self, own->cancel_token);
            run->config = std::move(own);
            run->body.emplace(run->engine->run_async(*run->config));
            return spawn_run(run);
          },
          py::arg("config"), kRunAsyncDoc)
      .def(
          "run_stream_async",
          [](py::object self, const RunConfig* config, py::object callback) {
            if (holds_background_io()) refuse_run_on_io_thread("run_stream_async");
            auto own = cancellable_copy(required(config));
            auto run = start_run(self, own->cancel_token);
            run->config = std::move(own);
            run->on_event = std::make_shared<EventCallback>(post_stream_event(hold_py(std::move(callback)), run->delivery));
            run->body.emplace(run->engine->run_stream_async(*run->config, *run->on_event));
            return spawn_run(run);
          },
          py::arg("config"), py::arg("callback"), kRunStreamAsyncDoc)
      .def(
          "resume_async",
          [](py::object self, const std::string& thread_id, py::object resume_value) {
            if (holds_background_io()) refuse_run_on_io_thread("resume_async");
            json value = resume_value.is_none() ? json() : py_to_json(resume_value);
            auto run = start_run(self, nullptr);
            run->thread_id = std::make_shared<std::string>(thread_id);
            run->resume_value = std::make_shared<json>(std::move(value));
            run->on_event = std::make_shared<EventCallback>();
            run->body.emplace(run->engine->resume_async(*run->thread_id, *run->resume_value, *run->on_event));
            return spawn_run(run);
          },
          py::arg("thread_id"), py::arg("resume_value") = py::none(), kResumeAsyncDoc);
}

}  // namespace quillmar::pybind
