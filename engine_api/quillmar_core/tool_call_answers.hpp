#pragma once
// Every tool call of a history sent to a model is answered right after its assistant message, and
// every tool message sent answers a call just before it: model vendors refuse any other history.
// A stored history need not be laid out that way: a turn that ended before its tools answered
// leaves calls unanswered (a refusal, a stop, a failing tool, a process that died); a message added
// while a call waited (a note written during a paused approval or after a failed turn) stands
// between the call and its answer; a window of the history may start between a call and its
// answers; a model may give two calls one id. Requests are therefore laid out when they are built,
// and only the request: what is stored stays as it is.
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "quillmar_core/chat.hpp"

namespace quillmar {

// Where the messages of a history go in a request.
struct ToolAnswerLayout {
  static constexpr std::size_t kUnanswered = std::numeric_limits<std::size_t>::max();
  // The answers sent right after one assistant message that makes tool calls.
  struct Answers {
    std::size_t after = 0;  // the assistant message's position
    // Per call, in the calls' order: the position of the tool message that answers it, or
    // kUnanswered (the stand-in answers it).
    std::vector<std::size_t> answer;
    // Per call, the id the request gives it when that differs from the stored one (an earlier call
    // of the request has that id); empty when every call keeps its id.
    std::vector<std::string> sent_ids;
  };
  // Per message: whether it is sent at its own place. Tool messages never are: each goes right
  // after the call it answers, or is left out when it answers none.
  std::vector<bool> in_place;
  std::vector<Answers> answers;  // in order of position; one per assistant message that makes calls
};

// The answer given in a request to a call whose turn ended before its answer was recorded: an error
// tool message naming the tool.
ChatMessage unanswered_tool_call_answer(const ToolCall& call);

// A tool message answers the latest assistant message before it with a call of its tool_call_id
// that no earlier message answers, and there the first such call in the calls' order (a model that
// gives several calls one id has them answered in order); a tool message whose id no waiting call
// has answers again the call its id answered last, replacing that answer. Every call of the request
// gets an id no earlier call of it has: a repeated id gets the first free "_<k>" suffix (k >= 2).
// One pass over the history; ids are found through keyed hashes, so no choice of ids slows it.
ToolAnswerLayout lay_out_tool_answers(const std::vector<const ChatMessage*>& history);

// Gives the calls of `asking` (the message at answers.after) the ids the request gives them.
void give_sent_ids(const ToolAnswerLayout::Answers& answers, ChatMessage& asking);

// The answer sent to `call` (as given its sent id): `stored` when it has one, else the stand-in; it
// carries the call's id and tool name, which vendors that pair answers by name match it by.
ChatMessage sent_answer(const ToolCall& call, ChatMessage* stored);

// The ids of the tool calls of `history`'s assistant messages, in order.
std::vector<std::string> stored_call_ids(const std::vector<ChatMessage>& history);

// Gives each of `calls` (a model's reply, to be stored after the calls of `stored_ids`) an id that no
// stored call and no earlier call of the reply has, by the suffix lay_out_tool_answers would give it:
// the answers that tools, gates and hosts write then name one call each.
void give_calls_ids_of_their_own(std::vector<ToolCall>& calls, const std::vector<std::string>& stored_ids);

// `messages` as a request sends them: laid out by lay_out_tool_answers, each call's answer right
// after its message in the calls' order.
void lay_out_tool_answers(std::vector<ChatMessage>& messages);

}  // namespace quillmar
