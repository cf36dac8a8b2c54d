/*
 * Admits hook definitions after checking each against its target's contract and the denied
 * capabilities, and keeps them per phase in run order. A refused definition throws before anything
 * in the registry changes. Each phase's list is replaced by a new copy rather than edited, so
 * lists already returned by hooks_for stay as they were. Per-phase atomic flags let has_hooks and
 * reads_run_members answer without the mutex.
 */
#include "quillmar_core/hooks/hook_registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "hooks/event_reading.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar {
namespace {

// Throws invalid_argument naming the quoted definition id and the problem.
[[noreturn]] void refuse(const HookDefinition& definition, const std::string& problem) {
  throw std::invalid_argument("hook definition " + quote_text(definition.data().definition_id) + " refused: " +
                              problem);
}

// Whether a predicate reads the whole data or a member every run event's data gets.
bool predicate_reads_run_members(const HookPredicate& predicate) {
  // Only Equals and Exists over DataPointer count here; any other predicate matters only through
  // its children.
  if (predicate.field == RuntimeEventField::DataPointer &&
      (predicate.kind == HookPredicateKind::Equals || predicate.kind == HookPredicateKind::Exists)) {
    // An empty pointer addresses the whole data.
    if (predicate.pointer.empty()) return true;
    // Takes the first pointer segment: "/status/code" gives "status", and "/status", with no
    // second slash, gives "status" too.
    const std::string_view first = std::string_view(predicate.pointer).substr(1, predicate.pointer.find('/', 1) - 1);
    for (std::string_view member : kRunEventMembers)
      if (first == member) return true;
  }
  for (const auto& child : predicate.children)
    if (predicate_reads_run_members(child)) return true;
  return false;
}

// Higher priority runs first, then definition_id ascending, then content id, giving sort and
// inplace_merge a strict ordering.
bool runs_before(const std::shared_ptr<const AdmittedHook>& a, const std::shared_ptr<const AdmittedHook>& b) {
  const HookDefinitionData& x = a->definition.data();
  const HookDefinitionData& y = b->definition.data();
  if (x.priority != y.priority) return x.priority > y.priority;
  if (x.definition_id != y.definition_id) return x.definition_id < y.definition_id;
  return a->definition.id() < b->definition.id();
}

}  // namespace

HookRegistry::HookRegistry(HookTargetLookup lookup, std::set<std::string> denied_capabilities)
    : lookup_(std::move(lookup)), denied_(std::move(denied_capabilities)) {
  // Every phase starts with an empty list, so the lists can be dereferenced without a null check.
  for (auto& hooks : by_phase_) hooks = std::make_shared<const PhaseHooks>();
}

std::shared_ptr<const AdmittedHook> HookRegistry::check(HookDefinition definition) const {
  const HookDefinitionData& data = definition.data();
  // A definition is compared by its content: data changed after sealing no longer matches the id.
  if (HookDefinition::create(data).id() != definition.id()) refuse(definition, "its data does not match its id");
  // Every HostMapper input mapper is refused.
  if (data.input_mapper.kind == HookInputMapperKind::HostMapper)
    refuse(definition, "host mapper " + quote_text(data.input_mapper.host_mapper_id) + " is not available");
  // Without a lookup, every target counts as unknown.
  std::optional<HookTargetContract> target = lookup_ ? lookup_(data.target_id) : std::nullopt;
  if (!target) refuse(definition, "unknown hook target " + quote_text(data.target_id));
  for (const auto& capability : data.required_capabilities) {
    if (denied_.count(capability)) refuse(definition, "capability " + quote_text(capability) + " is denied");
    if (!target->capabilities.count(capability))
      refuse(definition,
             "target " + quote_text(data.target_id) + " does not grant capability " + quote_text(capability));
  }
  // Effects compare by enumerator order: a definition may not claim an effect ranked above its
  // target's.
  if (static_cast<unsigned>(data.effect) > static_cast<unsigned>(target->effect))
    refuse(definition, std::string("effect ") + enum_name(data.effect) + " exceeds target " +
                           quote_text(data.target_id) + " (" + enum_name(target->effect) + ")");
  return std::make_shared<const AdmittedHook>(AdmittedHook{std::move(definition), std::move(*target)});
}

void HookRegistry::admit(HookDefinition definition) {
  std::vector<HookDefinition> one;
  one.push_back(std::move(definition));
  admit_all(std::move(one));
}

void HookRegistry::admit_all(std::vector<HookDefinition> definitions) {
  std::vector<std::shared_ptr<const AdmittedHook>> entries;
  entries.reserve(definitions.size());
  // Checks run before the lock is taken; a refusal here leaves the registry untouched.
  for (auto& definition : definitions) entries.push_back(check(std::move(definition)));

  std::lock_guard lock(mutex_);
  // Ids new in this batch, checked against the admitted ones and each other before anything changes.
  std::unordered_map<std::string_view, const AdmittedHook*> fresh;
  std::vector<std::shared_ptr<const AdmittedHook>> added;
  added.reserve(entries.size());
  for (auto& entry : entries) {
    const HookDefinitionData& data = entry->definition.data();
    const AdmittedHook* known = nullptr;
    if (auto found = by_definition_id_.find(data.definition_id); found != by_definition_id_.end()) {
      known = found->second.get();
    } else if (auto seen = fresh.find(data.definition_id); seen != fresh.end()) {
      known = seen->second;
    }
    if (known) {
      // Same id with identical contents is skipped, so readmitting a definition does nothing;
      // differing contents refuse the batch.
      if (known->definition.id() == entry->definition.id()) continue;
      refuse(entry->definition, "its definition id is already admitted with other contents");
    }
    fresh.emplace(data.definition_id, entry.get());
    added.push_back(std::move(entry));
  }
  if (added.empty()) return;

  // Each phase's list is copied once (snapshots handed out stay as they are); the new hooks are
  // sorted among themselves and merged in.
  std::array<std::shared_ptr<PhaseHooks>, kPhaseCount> grown;
  for (auto& entry : added) {
    const auto phase = static_cast<std::size_t>(entry->definition.data().phase);
    // The old list is copied at most once per phase, however many hooks join it.
    if (!grown[phase]) grown[phase] = std::make_shared<PhaseHooks>(*by_phase_[phase]);
    grown[phase]->push_back(entry);
  }
  for (std::size_t phase = 0; phase < kPhaseCount; ++phase) {
    if (!grown[phase]) continue;
    PhaseHooks& hooks = *grown[phase];
    // The old part is already ordered; only the new tail is sorted, then merged. Example: old
    // priorities [5, 1] plus new [3, 9] sort to [9, 3] and merge to [9, 5, 3, 1].
    const auto old_end = hooks.begin() + static_cast<std::ptrdiff_t>(by_phase_[phase]->size());
    std::sort(old_end, hooks.end(), runs_before);
    std::inplace_merge(hooks.begin(), old_end, hooks.end(), runs_before);
  }
  for (auto& entry : added) {
    const auto phase = static_cast<std::size_t>(entry->definition.data().phase);
    by_definition_id_.emplace(entry->definition.data().definition_id, entry);
    if (predicate_reads_run_members(entry->definition.data().predicate))
      reads_run_members_[phase].store(true, std::memory_order_release);
  }
  for (std::size_t phase = 0; phase < kPhaseCount; ++phase) {
    if (!grown[phase]) continue;
    // The list is published before present_ is set, and the release store pairs with the acquire
    // in has_hooks.
    by_phase_[phase] = std::move(grown[phase]);
    present_[phase].store(true, std::memory_order_release);
  }
}

std::shared_ptr<const HookRegistry::PhaseHooks> HookRegistry::hooks_for(HookPhase phase) const {
  const auto index = static_cast<std::size_t>(phase);
  std::lock_guard lock(mutex_);
  // A phase outside the array gets a fresh empty list.
  return index < by_phase_.size() ? by_phase_[index] : std::make_shared<const PhaseHooks>();
}

bool HookRegistry::any_matches(const RuntimeEventView& event) const {
  const auto index = static_cast<std::size_t>(event.phase);
  // The lock-free check lets phases without hooks skip the mutex.
  if (!has_hooks(event.phase)) return false;
  std::lock_guard lock(mutex_);  // predicates only read: no call leaves the engine under it
  for (const auto& hook : *by_phase_[index])
    if (hooks::evaluate_predicate(hook->definition.data().predicate, event)) return true;
  return false;
}

bool HookRegistry::reads_run_members(HookPhase phase) const {
  const auto index = static_cast<std::size_t>(phase);
  return index < reads_run_members_.size() && reads_run_members_[index].load(std::memory_order_acquire);
}

bool HookRegistry::has_hooks(HookPhase phase) const {
  const auto index = static_cast<std::size_t>(phase);
  return index < present_.size() && present_[index].load(std::memory_order_acquire);
}

std::size_t HookRegistry::size() const {
  std::lock_guard lock(mutex_);
  // Counts distinct definition ids, not per-phase entries.
  return by_definition_id_.size();
}

}  // namespace quillmar
