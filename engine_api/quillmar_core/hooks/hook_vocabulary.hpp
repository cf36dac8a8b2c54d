#pragma once
// The words of lifecycle hooks: phases, delivery, failure modes, idempotency, predicate and
// mapper kinds, event fields and tool effect classes. Every enumeration is one byte, numbered
// from 0 without gaps; canonical texts write members by name.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

// A hook's phase is the run's lifecycle phase; the event it sees is the run's lifecycle event,
// whose `type` is lifecycle_phase_name(phase) ("message_admitted", ...).
using HookPhase = graph::LifecyclePhase;
using RuntimeEvent = graph::LifecycleEvent;

// What predicates read of an event, without copying it.
struct RuntimeEventView {
  HookPhase phase = HookPhase::MessageAdmitted;
  std::string_view type;
  std::string_view owner_scope;
  std::string_view run_id;
  const json& data;

  static RuntimeEventView of(const RuntimeEvent& event) {
    return RuntimeEventView{event.phase, event.type, event.owner_scope, event.run_id, event.data};
  }
};

// The members a run adds to the data of every event it raises (graph::RunContext::raise_phase).
inline constexpr std::array<std::string_view, 5> kRunEventMembers{"run_id", "owner_scope", "thread_id", "graph",
                                                                  "node"};

enum class HookDelivery : std::uint8_t { BlockingMandatory = 0, DurableObservational = 1 };
enum class HookFailureMode : std::uint8_t { FailClosed = 0, Continue = 1 };
enum class HookIdempotency : std::uint8_t { Idempotent = 0, NonIdempotent = 1 };
enum class HookPredicateKind : std::uint8_t { True = 0, All = 1, Any = 2, Not = 3, Equals = 4, Exists = 5 };
enum class RuntimeEventField : std::uint8_t { Type = 0, OwnerScope = 1, RunId = 2, DataPointer = 3 };
enum class HookInputMapperKind : std::uint8_t { JsonPointer = 0, Template = 1, HostMapper = 2 };
// Ordered: a larger effect outranks a smaller one.
enum class ToolEffectClass : std::uint8_t {
  Unknown = 0,
  ReadOnly = 1,
  ExternalRead = 2,
  WorkspaceWrite = 3,
  ExternalWrite = 4,
};

// Member names ("MessageAdmitted", "BlockingMandatory", ...); nullptr for a value without a name.
const char* enum_name(HookPhase value);
const char* enum_name(HookDelivery value);
const char* enum_name(HookFailureMode value);
const char* enum_name(HookIdempotency value);
const char* enum_name(HookPredicateKind value);
const char* enum_name(RuntimeEventField value);
const char* enum_name(HookInputMapperKind value);
const char* enum_name(ToolEffectClass value);

// The member of E named `name`, if there is one.
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  for (unsigned i = 0; i < 256; ++i) {
    const char* candidate = enum_name(static_cast<E>(i));
    if (!candidate) return std::nullopt;
    if (name == candidate) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace quillmar
