/*
 * Exposes SchemaProvider to Python with one constructor, which copies its arguments into a
 * SchemaProvider::Config and builds the provider through SchemaProvider::create. Every argument
 * except schema_path has a default, so callers pass only what they change. Once the binding is
 * complete, its __init__ is wrapped so that a refused call reports the types of the arguments
 * rather than their values.
 */
#include "quillmar_llm/schema_provider.hpp"

#include <cstdint>

#include "argument_errors.hpp"
#include "llm/builtin_providers.hpp"

namespace quillmar::pybind {

void bind_schema_provider(py::module_& m) {
  using quillmar::llm::SchemaProvider;
  // The class object is kept in a variable so that hide_argument_values can replace its __init__
  // after the binding is built.
  auto provider = py::class_<SchemaProvider, quillmar::Provider, std::shared_ptr<SchemaProvider>>(
      m, "SchemaProvider",
      "Schema-driven multi-vendor provider. Built-in schemas: \"openai\", \"openai-responses\", \"claude\", "
      "\"gemini\". Pass a file path to use a custom schema.")
      .def(py::init([](std::string schema_path, std::string api_key, std::string default_model, int timeout_seconds,
                       std::string base_url_override, bool use_websocket, bool prefer_libcurl,
                       py::object provider_routing, std::string auth_header_override,
                       std::string auth_prefix_override, bool allow_insecure_loopback,
                       std::uint64_t max_stream_line_bytes, std::uint64_t max_stream_response_bytes,
                       std::uint64_t ws_max_handshake_bytes, std::uint64_t ws_max_frame_payload_bytes,
                       std::uint64_t ws_max_message_payload_bytes) {
             SchemaProvider::Config config;
             config.schema_path = std::move(schema_path);
             config.api_key = std::move(api_key);
             config.default_model = std::move(default_model);
             config.timeout_seconds = timeout_seconds;
             config.base_url_override = std::move(base_url_override);
             config.use_websocket = use_websocket;
             config.prefer_libcurl = prefer_libcurl;
             // A value of None leaves the Config's own provider_routing untouched, and any other
             // object is converted to JSON by py_to_json.
             if (!provider_routing.is_none()) config.provider_routing = py_to_json(provider_routing);
             config.auth_header_override = std::move(auth_header_override);
             config.auth_prefix_override = std::move(auth_prefix_override);
             config.allow_insecure_loopback = allow_insecure_loopback;
             // The caps default to 65536 bytes (64 KiB) for a stream line and a handshake, and to
             // 16777216 bytes (16 MiB) for a response, a frame and a message. The parameters are
             // unsigned 64-bit, so pybind11 refuses a negative Python int.
             config.max_stream_line_bytes = max_stream_line_bytes;
             config.max_stream_response_bytes = max_stream_response_bytes;
             config.ws_max_handshake_bytes = ws_max_handshake_bytes;
             config.ws_max_frame_payload_bytes = ws_max_frame_payload_bytes;
             config.ws_max_message_payload_bytes = ws_max_message_payload_bytes;
             return std::shared_ptr<SchemaProvider>(SchemaProvider::create(config));
           }),
           py::arg("schema_path"), py::arg("api_key") = "", py::arg("default_model") = "gpt-4o-mini",
           py::arg("timeout_seconds") = 60, py::arg("base_url_override") = "", py::arg("use_websocket") = false,
           py::arg("prefer_libcurl") = false, py::arg("provider_routing") = py::none(),
           py::arg("auth_header_override") = "", py::arg("auth_prefix_override") = "",
           py::arg("allow_insecure_loopback") = false, py::arg("max_stream_line_bytes") = 65536u,
           py::arg("max_stream_response_bytes") = 16777216u, py::arg("ws_max_handshake_bytes") = 65536u,
           py::arg("ws_max_frame_payload_bytes") = 16777216u, py::arg("ws_max_message_payload_bytes") = 16777216u);
  // When pybind11 raises its incompatible-arguments TypeError, the message is cut before the
  // quoted values and lists the argument types instead, so the api_key value never appears in it.
  // A string with no UTF-8 form is reported by the position of its surrogate.
  hide_argument_values(provider, {"__init__"});
}

}  // namespace quillmar::pybind
