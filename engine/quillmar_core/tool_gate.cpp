/*
 * Builds ToolDecision values through three factories, each setting the kind and only the fields
 * that kind uses: allow carries optional arguments, deny a reason, and interrupt a reason with an
 * optional payload.
 */
#include "quillmar_core/tool_gate.hpp"

namespace quillmar {

ToolDecision ToolDecision::allow(std::optional<json> args) {
  ToolDecision decision;
  decision.kind = Kind::Allow;
  decision.args = std::move(args);
  return decision;
}

ToolDecision ToolDecision::deny(std::string reason) {
  ToolDecision decision;
  decision.kind = Kind::Deny;
  decision.reason = std::move(reason);
  return decision;
}

ToolDecision ToolDecision::interrupt(std::string reason, std::optional<json> payload) {
  ToolDecision decision;
  decision.kind = Kind::Interrupt;
  decision.reason = std::move(reason);
  decision.payload = std::move(payload);
  return decision;
}

}  // namespace quillmar
