/*
 * Binds graph::RunMetadata, whose timeout is given through set_timeout_ms and stored as a deadline
 * rather than as a plain field. The constructor sets a deadline only when timeout_ms is not None,
 * so by default has_deadline is false. set_timeout_ms and clear_deadline change the deadline
 * afterwards, and the other fields are plain read-write attributes.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "quillmar_core/graph/run_metadata.hpp"

namespace quillmar::pybind {

using graph::CancelToken;
using graph::RunMetadata;

void bind_run_metadata(py::module_& m) {
  py::class_<RunMetadata>(m, "RunMetadata",
                          "Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic "
                          "deadline when assigned.")
      .def(py::init([](py::object timeout_ms, std::string trace_id, std::string run_id, std::string owner_scope,
                       std::shared_ptr<CancelToken> budget_cancel_token) {
             auto metadata = std::make_unique<RunMetadata>();
             if (!timeout_ms.is_none()) {
               // timeout_ms arrives as a plain object so None can mean no deadline; anything else
               // is loaded with pybind11's converting uint64 caster, and a negative number or a
               // float fails here.
               py::detail::make_caster<std::uint64_t> ms;
               // A failed load is reported through throw_cast_error and no metadata is returned.
               if (!ms.load(timeout_ms, true)) throw_cast_error(timeout_ms);
               metadata->set_timeout_ms(py::detail::cast_op<std::uint64_t>(ms));
             }
             metadata->trace_id = std::move(trace_id);
             metadata->run_id = std::move(run_id);
             metadata->owner_scope = std::move(owner_scope);
             metadata->budget_cancel_token = std::move(budget_cancel_token);
             return metadata;
           }),
           py::arg("timeout_ms") = py::none(), py::arg("trace_id") = "", py::arg("run_id") = "",
           py::arg("owner_scope") = "", py::arg("budget_cancel_token") = py::none())
      .def_readwrite("trace_id", &RunMetadata::trace_id)
      .def_readwrite("run_id", &RunMetadata::run_id)
      .def_readwrite("owner_scope", &RunMetadata::owner_scope)
      .def_readwrite("budget_cancel_token", &RunMetadata::budget_cancel_token)
      .def_property_readonly("has_deadline", &RunMetadata::has_deadline)
      .def("set_timeout_ms", [](RunMetadata& metadata, std::uint64_t ms) { metadata.set_timeout_ms(ms); })
      .def("clear_deadline", &RunMetadata::clear_deadline);
}

}  // namespace quillmar::pybind
