/*
 * Turns the hook enums into printable names. Each enum_name keeps a static table, and name_in
 * indexes it by the enum's underlying value, so every table must list its names in the order of
 * the enum's values.
 */
#include "quillmar_core/hooks/hook_vocabulary.hpp"

#include <array>

namespace quillmar {
namespace {

template <std::size_t N, class E>
const char* name_in(const std::array<const char*, N>& names, E value) {
  // A value past the table gives nullptr rather than a read beyond it, and so does a negative one,
  // which wraps to a huge size_t. For example, HookPhase value 8 gives "RunCancelled" and 9 gives
  // nullptr.
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : nullptr;
}

}  // namespace

const char* enum_name(HookPhase value) {
  // The array size is the number of names, so an enumerator whose value falls past the last name
  // makes enum_name return nullptr for it.
  static constexpr std::array<const char*, 9> names{
      "MessageAdmitted",    "BeforeProviderRequest",     "AfterProviderResponse",
      "BeforeToolExecution", "AfterToolExecution",       "CheckpointPublished",
      "BeforeTerminalPublication", "RunFailed",          "RunCancelled"};
  return name_in(names, value);
}

const char* enum_name(HookDelivery value) {
  static constexpr std::array<const char*, 2> names{"BlockingMandatory", "DurableObservational"};
  return name_in(names, value);
}

const char* enum_name(HookFailureMode value) {
  static constexpr std::array<const char*, 2> names{"FailClosed", "Continue"};
  return name_in(names, value);
}

const char* enum_name(HookIdempotency value) {
  static constexpr std::array<const char*, 2> names{"Idempotent", "NonIdempotent"};
  return name_in(names, value);
}

const char* enum_name(HookPredicateKind value) {
  static constexpr std::array<const char*, 6> names{"True", "All", "Any", "Not", "Equals", "Exists"};
  return name_in(names, value);
}

const char* enum_name(RuntimeEventField value) {
  static constexpr std::array<const char*, 4> names{"Type", "OwnerScope", "RunId", "DataPointer"};
  return name_in(names, value);
}

const char* enum_name(HookInputMapperKind value) {
  static constexpr std::array<const char*, 3> names{"JsonPointer", "Template", "HostMapper"};
  return name_in(names, value);
}

const char* enum_name(ToolEffectClass value) {
  static constexpr std::array<const char*, 5> names{"Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite",
                                                    "ExternalWrite"};
  return name_in(names, value);
}

}  // namespace quillmar
