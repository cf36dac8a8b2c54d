#pragma once
// Builds one model turn from a context epoch: the epoch's history window and artifacts placed
// around the caller's messages, trimmed to a token budget, with the receipt of how it was built.
#include <cstdint>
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

// Holds its store by reference: the store must outlive the assembler. Thread-safe as far as its
// store is.
class RuntimeTurnAssembler {
 public:
  // A budget of 0 means no limit.
  RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids,
                       std::uint64_t max_input_tokens);
  RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens, RuntimeContextRequirements requirements);

  // Messages in order: the caller's leading system messages, the epoch's history window, the
  // caller's other messages; each artifact of the epoch becomes a system message just before (or
  // after, by its placement) the latest user message. Over budget, the oldest window messages go
  // first (an assistant message with tool calls together with the tool answers that follow it),
  // then optional artifacts (lowest priority first). Throws ContextBudgetBlocked when the input that
  // cannot go does not fit, std::invalid_argument for a required artifact that is not in the epoch
  // (or a required skill that is not of kind RequiredSkill), std::runtime_error when the store does
  // not hold what the epoch names.
  RuntimeTurn assemble(std::string owner_id, const ContextEpoch& epoch, CompletionRequest request) const;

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
