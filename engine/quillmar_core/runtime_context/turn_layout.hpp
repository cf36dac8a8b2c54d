#pragma once
// The token estimate of turn assembly, per message and per tool list.
#include <cstdint>
#include <vector>

#include "quillmar_core/chat.hpp"

namespace quillmar::turn_layout {

inline constexpr std::uint64_t kTurnOverheadTokens = 3;

std::uint64_t message_tokens(const ChatMessage& message);
std::uint64_t tools_tokens(const std::vector<ChatTool>& tools);

}  // namespace quillmar::turn_layout
