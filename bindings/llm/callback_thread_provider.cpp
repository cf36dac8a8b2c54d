/*
 * Adapts the engine's callback-thread provider for Python, making streaming calls give up the
 * interpreter lock while they run. Its two read-only properties report the base class's records of
 * how its worker ran.
 */
#include <optional>

#include "llm/llm.hpp"
#include "quillmar_llm/callback_thread_provider.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {
namespace {

class CallbackThreadProvider final : public llm::CallbackThreadProvider {
 public:
  // The base class receives PyGILState_Check as its test for whether the current thread holds the
  // interpreter lock.
  CallbackThreadProvider() : llm::CallbackThreadProvider([] { return PyGILState_Check() != 0; }) {}

  // The worker's Python callback needs the interpreter lock: never wait for it while holding it.
  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override {
    // The lock is released only when this thread holds it, and the optional keeps it released for
    // the whole base call.
    std::optional<LockReleased> release;
    if (PyGILState_Check()) release.emplace();
    return llm::CallbackThreadProvider::complete_stream(params, on_chunk);
  }
};

}  // namespace

void bind_callback_thread_provider(py::module_& m) {
  py::class_<CallbackThreadProvider, Provider, std::shared_ptr<CallbackThreadProvider>>(m, "_CallbackThreadProvider")
      .def(py::init<>())
      .def_property_readonly("worker_started_without_gil", &CallbackThreadProvider::worker_started_without_lock)
      .def_property_readonly("worker_finished_without_gil", &CallbackThreadProvider::worker_finished_without_lock);
}

}  // namespace quillmar::pybind
