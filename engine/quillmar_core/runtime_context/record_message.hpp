#pragma once
// A chat message inside a ledger record: the `messages` channel's wire shape plus the engine-only
// members (reasoning, is_error, cache_breakpoint) when they are set, so nothing is lost.
#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::ledger {

json message_json(const ChatMessage& message);
ChatMessage message_from_json(const json& value);

}  // namespace quillmar::ledger
