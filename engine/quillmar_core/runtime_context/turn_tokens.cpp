// The token estimate of a model turn.
#include "quillmar_core/runtime_context/turn_assembler.hpp"
#include "runtime_context/turn_layout.hpp"

#include "quillmar_core/canonical.hpp"

namespace quillmar::turn_layout {
namespace {

// Rounds a byte count up to whole quarters, so 0 bytes gives 0, 1 to 4 bytes give 1, and 5 bytes
// give 2.
std::uint64_t quarters(std::size_t bytes) { return (static_cast<std::uint64_t>(bytes) + 3) / 4; }

}  // namespace

std::uint64_t message_tokens(const ChatMessage& message) {
  std::size_t bytes = message.role.size() + message.content.size() + message.tool_call_id.size() + message.tool_name.size();
  for (const auto& call : message.tool_calls) bytes += call.id.size() + call.name.size() + call.arguments.size();
  // A fixed 4 per message, plus a quarter of its text bytes, plus 85 per image. For example, role
  // "user" (4 bytes) with 10 bytes of content makes 14 bytes, 4 quarters, 8 tokens.
  return 4 + quarters(bytes) + 85 * static_cast<std::uint64_t>(message.image_urls.size());
}

std::uint64_t tools_tokens(const std::vector<ChatTool>& tools) {
  std::uint64_t tokens = 0;
  for (const auto& tool : tools) {
    json entry = json::object();
    json_append_member(entry, "name", tool.name);
    json_append_member(entry, "description", tool.description);
    json_append_member(entry, "parameters", tool.parameters);
    // Each tool is serialized as canonical JSON of its name, description and parameters, then
    // rounded up on its own.
    tokens += quarters(canonical_json(entry).size());
  }
  return tokens;
}

}  // namespace quillmar::turn_layout

namespace quillmar {

std::uint64_t RuntimeTurnAssembler::estimate_input_tokens(const CompletionParams& params) {
  // The turn overhead is counted once, so a turn with no tools and no messages estimates 3.
  std::uint64_t tokens = turn_layout::kTurnOverheadTokens + turn_layout::tools_tokens(params.tools);
  for (const auto& message : params.messages) tokens += turn_layout::message_tokens(message);
  return tokens;
}

}  // namespace quillmar
