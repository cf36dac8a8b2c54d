/*
 * Exposes RateLimitedProvider to Python as a Provider subclass held by shared_ptr, so an instance
 * can go wherever a provider is expected. The constructor copies its keyword arguments into a
 * Config and hands it, with the wrapped provider, to RateLimitedProvider::create. The keep_alive
 * policy keeps the wrapped provider's Python object alive for as long as the wrapper lives.
 */
#include "quillmar_llm/rate_limited_provider.hpp"

#include "llm/builtin_providers.hpp"
#include "module/held_objects.hpp"

namespace quillmar::pybind {
namespace {

constexpr const char* kClassDoc =
    "Wrap a provider so a 429 backs off and retries THE CALL \xE2\x80\x94 not the whole graph.\n"
    "\n"
    "    provider = qm.RateLimitedProvider(qm.OpenAIProvider(...), max_retries=5)\n"
    "    qm.GraphEngine.compile(defn, qm.NodeContext(provider=provider))\n"
    "\n"
    "Retrying at the graph level, which is what you are left doing without this, re-runs every node\n"
    "that already succeeded; this retries only the one HTTP request that failed.\n"
    "\n"
    "Honours the upstream's Retry-After when it sends one, falls back to ``default_wait_seconds``\n"
    "when it does not, caps any single sleep at ``max_wait_seconds``, and gives up entirely once\n"
    "``max_total_wait_seconds`` of sleeping has accumulated (0 = no total cap).";

}  // namespace

void bind_rate_limited_provider(py::module_& m) {
  using quillmar::llm::RateLimitedProvider;
  // collected_by_gc turns on cycle collection for the type and installs hooks that also visit the
  // instance's keep_alive patients, the wrapped provider among them, so a reference cycle through
  // it can still be collected.
  py::class_<RateLimitedProvider, quillmar::Provider, std::shared_ptr<RateLimitedProvider>>(m, "RateLimitedProvider",
                                                                                          collected_by_gc(), kClassDoc)
      .def(py::init([](std::shared_ptr<quillmar::Provider> provider, int max_retries, int default_wait_seconds,
                       int max_wait_seconds, int max_total_wait_seconds) {
             // Only these four fields are set, and any other Config field keeps its default.
             // pybind11 has already filled in the keyword defaults (3, 30, 120, 0) before this
             // lambda runs.
             RateLimitedProvider::Config config;
             config.max_retries = max_retries;
             config.default_wait_seconds = default_wait_seconds;
             config.max_wait_seconds = max_wait_seconds;
             config.max_total_wait_seconds = max_total_wait_seconds;
             return std::shared_ptr<RateLimitedProvider>(RateLimitedProvider::create(std::move(provider), config));
           }),
           py::arg("provider"), py::arg("max_retries") = 3, py::arg("default_wait_seconds") = 30,
           py::arg("max_wait_seconds") = 120, py::arg("max_total_wait_seconds") = 0, py::keep_alive<1, 2>(),
           "Wrap `provider`. The defaults mirror the engine's configuration record.");
}

}  // namespace quillmar::pybind
