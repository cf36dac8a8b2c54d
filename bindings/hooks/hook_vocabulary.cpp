#include "common.hpp"
#include "hooks/hooks.hpp"
#include "quillmar_core/hooks/hook_vocabulary.hpp"

namespace quillmar::pybind {
namespace {

// A classic enumeration with its members named as the engine names them, in integer order.
template <class E>
void bind_enum(py::module_& m, const char* name) {
  py::enum_<E> cls(m, name);
  for (unsigned i = 0;; ++i) {
    const char* member = enum_name(static_cast<E>(i));
    if (!member) break;
    cls.value(member, static_cast<E>(i));
  }
}

}  // namespace

void bind_hook_vocabulary(py::module_& m) {
  bind_enum<HookPhase>(m, "HookPhase");
  bind_enum<HookDelivery>(m, "HookDelivery");
  bind_enum<HookFailureMode>(m, "HookFailureMode");
  bind_enum<HookIdempotency>(m, "HookIdempotency");
  bind_enum<HookPredicateKind>(m, "HookPredicateKind");
  bind_enum<RuntimeEventField>(m, "RuntimeEventField");
  bind_enum<HookInputMapperKind>(m, "HookInputMapperKind");
  bind_enum<ToolEffectClass>(m, "ToolEffectClass");
}

}  // namespace quillmar::pybind
