#pragma once
// The failure of a fail-closed blocking hook: the run stops at the phase the hook guards.
#include <stdexcept>
#include <string>

#include "quillmar_core/hooks/hook_vocabulary.hpp"

namespace quillmar {

// what(): "lifecycle hook '<definition_id>' blocked <event type>: <reason>", where the reason is
// the first line of the last attempt's error or "timed out after N ms". A NUL byte of the id shows
// as \0.
class HookBoundaryBlocked : public std::runtime_error {
 public:
  HookBoundaryBlocked(std::string definition_id, HookPhase phase, const std::string& reason);
  const std::string& definition_id() const noexcept { return definition_id_; }
  HookPhase phase() const noexcept { return phase_; }

 private:
  std::string definition_id_;
  HookPhase phase_;
};

}  // namespace quillmar
