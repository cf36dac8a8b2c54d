#pragma once
// Every tool call of a history sent to a model is answered right after its assistant message, and
// every tool message sent answers a call just before it: model vendors refuse any other history.
// A stored history need not be laid out that way: a turn that ended before its tools answered
// leaves calls unanswered (a refusal, a stop, a failing tool, a process that died); a message added
// while a call waited (a note written during a paused approval or after a failed turn) stands
// between the call and its answer; a window of the history may start between a call and its
// answers. Requests are therefore laid out when they are built, and only the request: what is
// stored stays as it is.
#include <cstddef>
#include <string>
#include <vector>

#include "quillmar_core/chat.hpp"

namespace quillmar {

// Where the messages of a history go in a request.
struct ToolAnswerLayout {
  // The answers sent right after one assistant message that makes tool calls.
  struct Answers {
    std::size_t after = 0;             // the assistant message's position
    std::vector<std::size_t> stored;   // the tool messages that answer its calls, in stored order
    std::vector<ChatMessage> missing;  // for each call none answers, in the calls' order
  };
  // Per message: whether it is sent at its own place. Tool messages never are: each goes right
  // after the call it answers, or is left out when it answers none.
  std::vector<bool> in_place;
  std::vector<Answers> answers;  // in order of position; only messages with answers to send
};

// The answer given in a request to a call whose turn ended before its answer was recorded: an error
// tool message naming the tool.
ChatMessage unanswered_tool_call_answer(const ToolCall& call);

// A tool message answers the latest call before it with its tool_call_id that no earlier message
// answers; a later tool message answering a call again replaces the earlier answer. One answer per
// call id of an assistant message (a repeated id is one call). One pass over the history; ids are
// found through an index of keyed hashes built once, so no choice of ids slows it.
ToolAnswerLayout lay_out_tool_answers(const std::vector<const ChatMessage*>& history);

// `messages` as a request sends them: laid out by lay_out_tool_answers.
void lay_out_tool_answers(std::vector<ChatMessage>& messages);

}  // namespace quillmar
