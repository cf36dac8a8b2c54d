/*
 * Binds graph::RunConfig with a keyword constructor and per-field attributes. input is held as
 * JSON inside the config. The constructor and the input setter both convert with py_to_json, and
 * the getter builds a new Python object from that JSON on each read, so mutating the returned dict
 * leaves the config unchanged. explain_unencodable_arguments is applied last to the constructor
 * and to thread_id.
 */
#include "argument_errors.hpp"
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "quillmar_core/graph/run_config.hpp"

namespace quillmar::pybind {

using graph::RunConfig;
using graph::StreamMode;

void bind_run_config(py::module_& m) {
  auto cls = py::class_<RunConfig>(m, "RunConfig",
                        "Per-run configuration: thread_id, input dict, max_steps, stream_mode for run_stream(), and "
                        "resume_if_exists for multi-turn chat semantics.")
      .def(py::init([](std::string thread_id, py::object input, std::int32_t max_steps, StreamMode stream_mode,
                       bool resume_if_exists) {
             // The config starts from its defaults, so model_token_budget, usage and cancel_token
             // keep their default values until set as attributes.
             auto config = std::make_unique<RunConfig>();
             config->thread_id = std::move(thread_id);
             // A value that py_to_json cannot convert fails construction before any config is
             // returned.
             config->input = py_to_json(input);
             config->max_steps = max_steps;
             config->stream_mode = stream_mode;
             config->resume_if_exists = resume_if_exists;
             return config;
           }),
           py::arg("thread_id") = "", py::arg("input") = py::dict(), py::arg("max_steps") = 50,
           py::arg("stream_mode") = StreamMode::ALL, py::arg("resume_if_exists") = false)
      .def_readwrite("thread_id", &RunConfig::thread_id)
      .def_property(
          "input", [](const RunConfig& c) { return json_to_py(c.input); },
          [](RunConfig& c, py::object input) { c.input = py_to_json(input); })
      .def_readwrite("max_steps", &RunConfig::max_steps)
      .def_readwrite("stream_mode", &RunConfig::stream_mode)
      .def_readwrite("model_token_budget", &RunConfig::model_token_budget,
                     "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.")
      .def_readwrite("resume_if_exists", &RunConfig::resume_if_exists,
                     "Opt-in: when True and a checkpoint store is configured, engine.run/run_async/run_stream loads "
                     "the latest checkpoint for thread_id (if any) and applies input on top before running. Default "
                     "False preserves the historical fresh-start semantics. For HITL resume from an interrupted run, "
                     "use engine.resume() instead.")
      .def_readwrite("usage", &RunConfig::usage,
                     "Optional UsageAccumulator (issue #88). Leave None and the engine makes one per run; supply your "
                     "own to total tokens across several runs on the same conversation.")
      .def_readwrite("cancel_token", &RunConfig::cancel_token,
                     "Optional cooperative cancellation handle. Construct a CancelToken, assign it here, and call "
                     "token.cancel() from another thread to stop engine.run() at the next cancellation point.");
  // Both names given here take a Python string that pybind11 must turn into std::string.
  explain_unencodable_arguments(cls, {"__init__", "thread_id"});
}

}  // namespace quillmar::pybind
