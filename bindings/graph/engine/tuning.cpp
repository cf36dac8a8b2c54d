/*
 * Attaches the engine's tuning methods to the Python GraphEngine class: sizing the worker pool,
 * runtime retry policies, and per-node result caching with its counters. bind_tuning first
 * registers a shutdown hook at the Pools stage and then chains the method definitions onto the
 * class. The retry and cache-enable methods are lambdas that adapt the Python arguments before
 * they reach the engine: a policy pointer goes through required, and a cache scope is wrapped in a
 * CacheKeyPolicy. node_cache_stats copies the engine's cache counters into a plain dict.
 */
#include <cstddef>
#include <string>

#include "common.hpp"
#include "graph/engine/graph_engine_methods.hpp"
#include "module/shutdown.hpp"
#include "quillmar_core/graph/node_cache.hpp"
#include "quillmar_core/graph/retry_policy.hpp"
#include "quillmar_core/graph/worker_pool.hpp"

namespace quillmar::pybind {

using graph::GraphEngine;

namespace {

// Joins every engine worker pool before the interpreter finalises. Runs still in flight on other
// threads finish their current step on the pool, then continue inline; a step blocked past the
// deadline is left behind rather than hang the exit.
void stop_worker_pools_at_exit() {
  // The lambda captures nothing, so the hook keeps no engine alive; the shutdown machinery passes
  // in the deadline when the Pools stage runs.
  add_shutdown_hook(ShutdownStage::Pools, [](ShutdownClock::time_point deadline) {
    finish_within(deadline, [] { graph::shutdown_worker_pools(); });
  });
}

// Builds a new dict on every call, so the result is a snapshot: later hits, misses or evictions do
// not change a dict that was already returned.
py::dict node_cache_stats(const GraphEngine& engine) {
  const graph::NodeCache& cache = engine.node_cache();
  py::dict stats;
  // Each counter is wrapped in py::int_, so Python gets a plain int whatever integer type the
  // cache accessor returns.
  stats["size"] = py::int_(cache.size());
  stats["hits"] = py::int_(cache.hit_count());
  stats["misses"] = py::int_(cache.miss_count());
  stats["evictions"] = py::int_(cache.eviction_count());
  stats["max_entries"] = py::int_(cache.max_entries());
  return stats;
}

constexpr const char* kSetWorkerCountDoc =
    "Resize (or install) the engine-owned worker pool used for parallel fan-out. **compile() default is "
    "set_worker_count(1)** \xE2\x80\x94 no engine-owned pool, fan-out branches dispatch inline on the coroutine's own "
    "executor (cheap for sequential / single-Send workloads, safe for nodes holding non-thread-safe state). Call this "
    "with N >= 2 to opt into real CPU parallelism for multi-Send fan-out or multi-outgoing edges (e.g. "
    "set_worker_count(4) for a 4-way Send). set_worker_count_auto() picks hardware_concurrency() for you. Must be "
    "called before any run(). Values < 1 clamp to 1. Resizing mid-run is a hard error.";

constexpr const char* kSetWorkerCountAutoDoc =
    "Opt into a hardware_concurrency()-sized worker pool for parallel fan-out (fallback 4 if the platform fails to "
    "detect). Equivalent to set_worker_count(hardware_concurrency()). **compile() default is set_worker_count(1)** "
    "\xE2\x80\x94 fan-out runs serially on a single thread until this (or set_worker_count(N)) is called explicitly. "
    "Must be called before any run().";

// The scope this doc string mentions defaults to CacheScope.Execution in the binding below.
constexpr const char* kSetNodeCacheEnabledDoc =
    "Opt a node into result caching. The executor hashes the input state and replays a cached NodeResult on hit, "
    "skipping the node's run(input) entirely. Off by default \xE2\x80\x94 only enable for pure nodes (deterministic, no "
    "side effects). Streaming runs (run_stream) bypass the cache for the affected node because cached hits cannot "
    "replay LLM_TOKEN events. Cache entries are execution-local; cross-run Pass CacheScope.Reusable only for a node "
    "proven independent of tenant, provider, Store, tools, credentials, and resume context.";

}  // namespace

void bind_tuning(GraphEngineClass& cls) {
  // The hook is registered while the class is being bound, so it is in place before Python can
  // call any method defined here.
  stop_worker_pools_at_exit();
  // Both worker-count methods bind the engine members directly; the binding adds no clamping or
  // before-run checks of its own.
  cls.def("set_worker_count", &GraphEngine::set_worker_count, py::arg("n"), kSetWorkerCountDoc)
      .def("set_worker_count_auto", &GraphEngine::set_worker_count_auto, kSetWorkerCountAutoDoc)
      .def(
          "set_retry_policy",
          [](GraphEngine& engine, const graph::RetryPolicy* policy) { engine.set_retry_policy(required(policy)); },
          py::arg("policy"), "Install the runtime default retry policy after compile.")
      .def(
          "set_node_retry_policy",
          [](GraphEngine& engine, const std::string& node_name, const graph::RetryPolicy* policy) {
            // The policy arrives as a pointer, so Python may pass None; required turns it into the
            // reference the engine method takes.
            engine.set_node_retry_policy(node_name, required(policy));
          },
          py::arg("node_name"), py::arg("policy"), "Override the runtime retry policy for one node.")
      .def(
          "set_node_cache_enabled",
          [](GraphEngine& engine, const std::string& node_name, bool enabled, graph::CacheScope scope) {
            // Only the scope comes from Python, and the CacheKeyPolicy's second member is
            // value-initialised with {}. For example, set_node_cache_enabled('n', True) enables
            // node n with CacheScope.Execution.
            engine.set_node_cache_enabled(node_name, enabled, graph::CacheKeyPolicy{scope, {}});
          },
          py::arg("node_name"), py::arg("enabled"), py::arg("scope") = graph::CacheScope::Execution,
          kSetNodeCacheEnabledDoc)
      .def("clear_node_cache", &GraphEngine::clear_node_cache,
           "Drop all cached NodeResults. Per-node enable state is preserved. Useful between bench iterations or after "
           "external state changes the cached results would no longer reflect.")
      .def("set_node_cache_max_entries", &GraphEngine::set_node_cache_max_entries, py::arg("max_entries"),
           "Set the global cache entry bound. Zero preserves unbounded behavior. Lowering the value evicts "
           "least-recently-used entries immediately.")
      .def("node_cache_stats", &node_cache_stats, "Return cache size, hits, misses, evictions, and entry bound.");
}

}  // namespace quillmar::pybind
