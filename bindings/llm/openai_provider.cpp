/*
 * Exposes the engine's OpenAI-compatible HTTP provider to Python as a Provider subclass. The
 * keyword constructor fills an OpenAIProvider::Config and builds the provider with
 * OpenAIProvider::create. Argument values are then hidden on __init__.
 */
#include "quillmar_llm/openai_provider.hpp"

#include <cstdint>

#include "argument_errors.hpp"
#include "llm/builtin_providers.hpp"

namespace quillmar::pybind {

void bind_openai_provider(py::module_& m) {
  using quillmar::llm::OpenAIProvider;
  auto provider = py::class_<OpenAIProvider, quillmar::Provider, std::shared_ptr<OpenAIProvider>>(
      m, "OpenAIProvider",
      "OpenAI-compatible HTTP provider. Works with OpenAI, Groq, Together, vLLM, Ollama \xE2\x80\x94 anything "
      "serving the /v1/chat/completions shape.")
      .def(py::init([](std::string api_key, std::string base_url, std::string default_model, int timeout_seconds,
                       py::object provider_routing, bool allow_insecure_loopback,
                       std::uint64_t max_stream_line_bytes, std::uint64_t max_stream_response_bytes) {
             OpenAIProvider::Config config;
             config.api_key = std::move(api_key);
             config.base_url = std::move(base_url);
             config.default_model = std::move(default_model);
             config.timeout_seconds = timeout_seconds;
             // A None provider_routing leaves the config's provider_routing at its default; any
             // other value is converted with py_to_json.
             if (!provider_routing.is_none()) config.provider_routing = py_to_json(provider_routing);
             config.allow_insecure_loopback = allow_insecure_loopback;
             config.max_stream_line_bytes = max_stream_line_bytes;
             config.max_stream_response_bytes = max_stream_response_bytes;
             // The result of create is put into a shared_ptr to match the class holder.
             return std::shared_ptr<OpenAIProvider>(OpenAIProvider::create(config));
           }),
           py::arg("api_key") = "", py::arg("base_url") = "https://api.openai.com",
           py::arg("default_model") = "gpt-4o-mini", py::arg("timeout_seconds") = 60,
           py::arg("provider_routing") = py::none(), py::arg("allow_insecure_loopback") = false,
           py::arg("max_stream_line_bytes") = 65536u, py::arg("max_stream_response_bytes") = 16777216u);
  // hide_argument_values is applied to __init__, the method whose arguments include api_key.
  hide_argument_values(provider, {"__init__"});
}

}  // namespace quillmar::pybind
