#pragma once
// Every tool call of a history sent to a model is answered: the tool messages right after an
// assistant message that makes tool calls answer each of its calls, before any other message.
// A history keeps a call unanswered when the turn that made it ended before the tool's answer was
// recorded (a refusal, a stop, a failing tool, a process that died); model vendors refuse such a
// history. Requests therefore answer those calls, and only in the request: what is stored stays as
// it is.
#include <cstddef>
#include <string>
#include <vector>

#include "quillmar_core/chat.hpp"

namespace quillmar {

// The answers a history lacks after one of its messages.
struct MissingToolAnswers {
  std::size_t after = 0;  // the position of the message they follow
  std::vector<ChatMessage> answers;
};

// The answer given in a request to a call whose turn ended before its answer was recorded: an error
// tool message naming the tool.
ChatMessage unanswered_tool_call_answer(const ToolCall& call);

// For each assistant message of `history` whose calls the tool messages right after it do not all
// answer, the answers to add after the last of those tool messages (or after the assistant message
// itself), one per unanswered call in the calls' order. In order of position; linear in the history.
std::vector<MissingToolAnswers> missing_tool_answers(const std::vector<const ChatMessage*>& history);

// Adds the missing answers to `messages` where missing_tool_answers places them.
void answer_unanswered_tool_calls(std::vector<ChatMessage>& messages);

}  // namespace quillmar
