#pragma once
// Builds one model turn from a context epoch: the epoch's history window and artifacts placed
// around the caller's messages, trimmed to a token budget, with the receipt of how it was built.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quillmar_core/runtime_context/assembly_receipt.hpp"
#include "quillmar_core/runtime_context/completion_request.hpp"
#include "quillmar_core/runtime_context/context_epoch.hpp"
#include "quillmar_core/runtime_context/context_store.hpp"

namespace quillmar {

// The request to send (the caller's, with the assembled messages) and how it was assembled.
struct RuntimeTurn {
  CompletionRequest request;
  ContextAssemblyReceipt receipt;
};

// What an epoch names, read from a store and checked: its history window (in sequence order) and
// its artifacts (in the epoch's order). Both are immutable once read: history is append-only and
// records and artifacts are content-addressed.
struct EpochContext {
  std::vector<RuntimeHistoryRecord> window;
  std::vector<ContextArtifact> artifacts;
};

// Holds its store by reference: the store must outlive the assembler. Thread-safe as far as its
// store is.
class RuntimeTurnAssembler {
 public:
  // A budget of 0 means no limit.
  RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids,
                       std::uint64_t max_input_tokens);
  RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens, RuntimeContextRequirements requirements);

  // Messages in order: the caller's leading system messages, the epoch's history window, the
  // caller's other messages, with their tool answers laid out as requests send them
  // (lay_out_tool_answers); each artifact of the epoch becomes a system message just before (or
  // after, by its placement) the latest user message. Over budget, the oldest window messages go
  // first (an assistant message with tool calls together with its answers; never one whose answers
  // must stay), then optional artifacts (lowest priority first). Throws ContextBudgetBlocked when the input that
  // cannot go does not fit, std::invalid_argument for a required artifact that is not in the epoch
  // (or a required skill that is not of kind RequiredSkill), std::runtime_error when the store does
  // not hold what the epoch names.
  RuntimeTurn assemble(std::string owner_id, const ContextEpoch& epoch, CompletionRequest request) const;

  // The two halves of assemble: reading what the epoch names (std::runtime_error when the store
  // does not hold it, or its window does not match the epoch's digest), and the assembly itself, for
  // callers that keep an epoch's context across turns.
  EpochContext read_epoch(const std::string& owner_id, const ContextEpoch& epoch) const;
  // `prepare`, when given, makes the assembled messages those the provider sends
  // (Provider::prepare_messages) before the receipt records their digest.
  RuntimeTurn assemble(const ContextEpoch& epoch, const EpochContext& context, CompletionRequest request,
                       const std::function<void(CompletionParams&)>& prepare = {}) const;

  // 3 + per message 4 + ceil(bytes / 4) + 85 per image, + per tool ceil(canonical bytes / 4), where a
  // message's bytes are those of its role, content, ids, names and tool-call arguments.
  static std::uint64_t estimate_input_tokens(const CompletionParams& params);

  const RuntimeContextRequirements& requirements() const noexcept { return requirements_; }
  std::uint64_t max_input_tokens() const noexcept { return max_input_tokens_; }

 private:
  ContextStore& store_;
  std::uint64_t max_input_tokens_;
  RuntimeContextRequirements requirements_;  // the static skills are among required_skill_artifact_ids
};

}  // namespace quillmar
