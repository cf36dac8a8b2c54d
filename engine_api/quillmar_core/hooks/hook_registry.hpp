#pragma once
// The admitted hook definitions of one runtime and the contracts of the targets they name.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar_core/hooks/hook_definition.hpp"
#include "quillmar_core/tool.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar {

// What a hook target offers: the tool object that stands for it (not owned), the capabilities it
// grants and the strongest effect it may have.
struct HookTargetContract {
  Tool* tool = nullptr;
  std::set<std::string> capabilities;
  ToolEffectClass effect = ToolEffectClass::Unknown;
};

using HookTargetLookup = std::function<std::optional<HookTargetContract>(std::string_view target_id)>;

// An admitted definition with the contract of its target.
struct AdmittedHook {
  HookDefinition definition;
  HookTargetContract target;
};

class HookRegistry {
 public:
  using PhaseHooks = std::vector<std::shared_ptr<const AdmittedHook>>;

  // `denied_capabilities`: capabilities no admitted definition may require.
  HookRegistry(HookTargetLookup lookup, std::set<std::string> denied_capabilities);

  // Admits a definition, or throws std::invalid_argument when its target is unknown, it requires a
  // capability its target does not grant (or a denied one), it declares a stronger effect than its
  // target's, it uses a host mapper (none is available), its data no longer matches its id, or its
  // definition id is already admitted with other contents. The same definition twice is admitted
  // once.
  void admit(HookDefinition definition);
  // Admits every definition, or none when one is refused (for the same reasons as admit).
  void admit_all(std::vector<HookDefinition> definitions);

  // The hooks of a phase in the order they run: priority descending, then definition id, then id.
  // The snapshot stays valid while later admissions happen.
  std::shared_ptr<const PhaseHooks> hooks_for(HookPhase phase) const;
  bool has_hooks(HookPhase phase) const;
  // Whether the predicate of some hook of the event's phase matches it.
  bool any_matches(const RuntimeEventView& event) const;
  // Whether a predicate of the phase reads the whole data or one of kRunEventMembers: a run then
  // completes an event's data before matching it, else only when a hook fires.
  bool reads_run_members(HookPhase phase) const;
  std::size_t size() const;

 private:
  static constexpr std::size_t kPhaseCount = 9;

  // The definition with its target's contract; throws when it cannot be admitted on its own.
  std::shared_ptr<const AdmittedHook> check(HookDefinition definition) const;

  HookTargetLookup lookup_;
  std::set<std::string> denied_;
  mutable ForkSafeMutex mutex_;  // guarded inside the fork gate
  std::unordered_map<std::string, std::shared_ptr<const AdmittedHook>> by_definition_id_;
  std::array<std::shared_ptr<const PhaseHooks>, kPhaseCount> by_phase_;
  std::array<std::atomic<bool>, kPhaseCount> present_{};  // read without the mutex on every raised phase
  std::array<std::atomic<bool>, kPhaseCount> reads_run_members_{};
};

}  // namespace quillmar
