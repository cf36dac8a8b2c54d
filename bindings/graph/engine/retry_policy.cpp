/*
 * Exposes graph::RetryPolicy as a default-constructible Python class whose five tuning fields are
 * read-write attributes, and graph::CacheScope as a two-value enum. No checking happens here:
 * assigned values go straight into the C++ struct.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "quillmar_core/graph/node_cache.hpp"
#include "quillmar_core/graph/retry_policy.hpp"

namespace quillmar::pybind {

using graph::RetryPolicy;

void bind_retry_policy(py::module_& m) {
  // Each def_readwrite converts on assignment, so a Python value that does not fit the field's C++
  // type raises a TypeError and leaves the field as it was.
  py::class_<RetryPolicy>(m, "RetryPolicy",
                          "Runtime retry policy. It can be installed after compile and overridden per node; "
                          "graph-definition retry_policy remains the declarative default.")
      .def(py::init<>())
      .def_readwrite("max_retries", &RetryPolicy::max_retries)
      .def_readwrite("initial_delay_ms", &RetryPolicy::initial_delay_ms)
      .def_readwrite("backoff_multiplier", &RetryPolicy::backoff_multiplier)
      .def_readwrite("max_delay_ms", &RetryPolicy::max_delay_ms)
      .def_readwrite("jitter_pct", &RetryPolicy::jitter_pct);
}

void bind_cache_scope(py::module_& m) {
  py::enum_<graph::CacheScope>(m, "CacheScope")
      .value("Execution", graph::CacheScope::Execution)
      .value("Reusable", graph::CacheScope::Reusable);
}

}  // namespace quillmar::pybind
