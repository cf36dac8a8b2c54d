// Test-only extension: builds engine providers for the tests and hands them to Python as the
// engine's own types, registered by _quillmar.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmar_llm/http_artifact_provider.hpp"
#include "javascript/script_worker.hpp"
#include "quillmar_program/compiler.hpp"

namespace py = pybind11;

namespace {

// The Python-visible name of the factory, and the prefix of every refusal message, so an error
// reads like Python's own, e.g. "make_http_artifact_provider(): missing required argument
// 'base_url'".
constexpr const char* kFunction = "make_http_artifact_provider";

[[noreturn]] void refuse(const std::string& message) { throw py::type_error(std::string(kFunction) + "(): " + message); }

// The arguments are checked here, by name only, rather than by pybind11's overload resolution,
// whose TypeError repeats every argument's value, the bearer token included.
quillmar::llm::HttpArtifactProviderConfig provider_config(const py::args& args, const py::kwargs& kwargs) {
  quillmar::llm::HttpArtifactProviderConfig config;
  // Loopback without TLS is allowed here unless the caller passes allow_insecure_loopback=False.
  config.allow_insecure_loopback = true;
  // The keyword arguments are copied into a dict of our own so that each accepted one can be
  // popped; whatever is left at the end is unexpected.
  py::dict named;
  for (auto [key, value] : kwargs) named[key] = value;
  if (args.size() > 1) refuse("takes 1 positional argument (base_url)");
  // A single positional argument is taken as base_url; giving it both by position and by name is
  // refused, as Python does.
  if (args.size() == 1) {
    if (named.contains("base_url")) refuse("got multiple values for argument 'base_url'");
    named["base_url"] = args[0];
  }
  // Pops `name` when present and stores it in `field`, returning true; returns false when absent,
  // leaving the field at the config's default. Only a str is accepted, and a str whose cast to
  // std::string throws is refused as not valid text.
  auto take_text = [&](const char* name, std::string& field) {
    if (!named.contains(name)) return false;
    py::object value = named.attr("pop")(name);
    if (!py::isinstance<py::str>(value)) refuse(std::string("argument '") + name + "' must be str");
    try {
      field = value.cast<std::string>();
    } catch (const std::exception&) {
      refuse(std::string("argument '") + name + "' is not valid text");
    }
    return true;
  };
  // base_url is the only required argument; name and bearer_token stay at the config's defaults
  // when absent.
  if (!take_text("base_url", config.base_url)) refuse("missing required argument 'base_url'");
  take_text("name", config.name);
  take_text("bearer_token", config.bearer_token);
  if (named.contains("allow_insecure_loopback")) {
    py::object value = named.attr("pop")("allow_insecure_loopback");
    if (!py::isinstance<py::bool_>(value)) refuse("argument 'allow_insecure_loopback' must be bool");
    config.allow_insecure_loopback = value.cast<bool>();
  }
  if (named.contains("request_timeout_ms")) {
    py::object value = named.attr("pop")("request_timeout_ms");
    // Python's bool is a subclass of int, so bool is refused explicitly; otherwise True would pass
    // as 1 ms.
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
      refuse("argument 'request_timeout_ms' must be int");
    }
    try {
      // An int beyond the int64 range makes the cast throw py::cast_error, reported as out of
      // range; no lower bound is checked here.
      config.request_timeout = std::chrono::milliseconds(value.cast<std::int64_t>());
    } catch (const py::cast_error&) {
      refuse("argument 'request_timeout_ms' is out of range");
    }
  }
  // Any key still left after the pops is unknown; refuse throws, so only the first one is
  // reported.
  for (auto [key, value] : named) refuse("unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
  return config;
}

}  // namespace

PYBIND11_MODULE(_quillmar_testing, m) {
  // Registers ArtifactProvider, the type handed back below.
  py::module_::import("quillmar_engine._quillmar");
  m.doc() = "Test-only helpers; not part of the installed package.";
  m.def(
      kFunction,
      [](const py::args& args, const py::kwargs& kwargs) -> std::shared_ptr<quillmar::ArtifactProvider> {
        // Returned as a shared_ptr to the base type, so Python receives it as the ArtifactProvider
        // registered by _quillmar.
        return std::make_shared<quillmar::llm::HttpArtifactProvider>(provider_config(args, kwargs));
      },
      "make_http_artifact_provider(base_url, *, name='http-artifacts', bearer_token='', "
      "allow_insecure_loopback=True, request_timeout_ms=30000) -> ArtifactProvider");
  // The module's execute hands no events to Python; this one collects them.
  m.def(
      "execute_with_events",
      [](quillmar::ArtifactProvider& provider, const quillmar::ArtifactRequest& request) {
        // Events are gathered into a C++ vector while the GIL is released and turned into Python
        // objects only after it is retaken, since py::cast needs the GIL.
        std::vector<quillmar::ArtifactEvent> events;
        quillmar::ArtifactOperation operation;
        {
          // Other Python threads may run during the provider call; the callback touches no Python
          // object.
          py::gil_scoped_release release;
          operation = provider.execute(request, [&events](const quillmar::ArtifactEvent& event) { events.push_back(event); });
        }
        py::list delivered;
        for (auto& event : events) delivered.append(py::cast(std::move(event)));
        return py::make_tuple(py::cast(std::move(operation)), delivered);
      },
      py::arg("provider"), py::arg("request"), "execute_with_events(provider, request) -> (ArtifactOperation, [ArtifactEvent])");
  // The module's compiler has fixed limits; this one takes the script's time, operations and memory.
  m.def(
      "compile_with_limits",
      [](const quillmar::program::RegistrySnapshot& registry, const quillmar::program::ProgramSource& source,
         std::uint64_t time_ms, std::uint64_t operations, std::uint64_t memory_bytes, std::string owner) {
        // Starts from the default compiler config for this label and overrides only the three
        // limits and the owner scope.
        auto config = quillmar::program::default_compiler_config("quillmar-python-program/v1");
        config.max_time_ms = time_ms;
        config.max_operations = operations;
        config.max_memory_bytes = memory_bytes;
        config.owner_scope = std::move(owner);
        const quillmar::program::ProgramCompiler compiler(registry, config);
        try {
          // The release guard lives inside the try block, so the GIL is held again by the time the
          // catch builds the message.
          py::gil_scoped_release release;
          return compiler.compile(source);
        } catch (const quillmar::program::ProgramCompileError& error) {
          // The diagnostics are flattened into one RuntimeError text, one line per finding, as
          // "<code> <location>: <message>".
          std::string text = "Program compilation failed";
          for (const auto& d : error.diagnostics()) text += "\n" + d.code + " " + d.location + ": " + d.message;
          throw std::runtime_error(text);
        }
      },
      py::arg("registry"), py::arg("source"), py::arg("time_ms") = 60000, py::arg("operations") = 1000000,
      py::arg("memory_bytes") = 32u << 20, py::arg("owner") = "",
      "compile_with_limits(registry, source, time_ms=60000, operations=1000000, memory_bytes=32 MiB, owner='') -> "
      "ProgramBundle");
  // How many JavaScript workers compile_with_limits may hold at once (this extension has a pool of its own).
  m.def("set_script_worker_limit", &quillmar::program::set_script_worker_limit, py::arg("workers"),
        "set_script_worker_limit(workers) -> None");
  // A stand-in for compile_with_limits's worker executable ("": the real one); idle workers end.
  m.def(
      "set_script_worker_executable",
      [](std::string path) {
        // The GIL is released while the worker executable is switched, so other Python threads are
        // not held up.
        py::gil_scoped_release release;
        quillmar::program::javascript::use_script_worker_executable(std::move(path));
      },
      py::arg("path"), "set_script_worker_executable(path) -> None");
}
