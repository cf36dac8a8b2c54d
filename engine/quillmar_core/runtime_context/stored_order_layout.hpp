#pragma once
// The tool answers of a turn as turns laid them out before they went in the calls' order, which is
// the form the request digests of the turns journaled then name (TurnForm::StoredOrder): a call's
// answers in the order they were stored and as they were stored, the stand-ins for its unanswered
// calls after them; a call whose id its message already gave is one call with that id.
#include <cstddef>
#include <vector>

#include "quillmar_core/chat.hpp"

namespace quillmar::stored_order {

struct Layout {
  // The answers sent right after one assistant message that makes tool calls.
  struct Answers {
    std::size_t after = 0;                // the assistant message's position
    std::vector<std::size_t> stored;      // the tool messages that answer its calls, in stored order
    std::vector<std::size_t> unanswered;  // its calls none answers (by their place), in the calls' order
  };
  std::vector<bool> in_place;    // per message: whether it is sent at its own place (tool messages never are)
  std::vector<Answers> answers;  // in order of position; only messages with answers to send
};

// A tool message answers the latest call before it with its tool_call_id that no earlier message
// answers; a later tool message answering a call again replaces the earlier answer. One pass over
// the history; ids are found through keyed hashes.
Layout lay_out(const std::vector<const ChatMessage*>& history);

}  // namespace quillmar::stored_order
