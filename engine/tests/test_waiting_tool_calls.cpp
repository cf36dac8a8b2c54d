/*
 * Tests of waiting_tool_calls, which counts the calls in a JSON message array that are still
 * waiting for answers, and of check_note_leaves_calls_waiting, which throws std::invalid_argument
 * when an edit appends an assistant message while calls are waiting. The helpers build
 * chat-completions style assistant, tool and plain messages, each call named "f".
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "graph/waiting_tool_calls.hpp"

using quillmar::json;
using quillmar::graph::check_note_leaves_calls_waiting;
using quillmar::graph::waiting_tool_calls;

namespace {

json asks(std::initializer_list<json> ids) {
  json calls = json::array();
  for (const auto& id : ids)
    calls.push_back(json{{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}});
  return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}

json answers(json id) { return json{{"role", "tool"}, {"content", "ok"}, {"tool_call_id", id}}; }
json said(const char* role) { return json{{"role", role}, {"content", "note"}}; }

}  // namespace

TEST(WaitingToolCalls, CallsThatShareAnIdTakeOneAnswerEach) {
  // Two calls that share "c" need two answers; one answer leaves one call waiting.
  EXPECT_EQ(waiting_tool_calls(json::array({said("user"), asks({"c", "c"}), answers("c")})), 1u);
  EXPECT_FALSE(waiting_tool_calls(json::array({said("user"), asks({"c", "c"}), answers("c"), answers("c")})));
  // With number ids, one answer to two calls of id 1 leaves no call counted as waiting.
  EXPECT_EQ(waiting_tool_calls(json::array({asks({1, 1}), answers(1)})), 0u);  // number ids a caller wrote
  // Ids given as 1 and "1", answered by "1" and 1.0, leave nothing waiting.
  EXPECT_FALSE(waiting_tool_calls(json::array({asks({1, "1"}), answers("1"), answers(1.0)})));
  EXPECT_FALSE(waiting_tool_calls(json::array({asks({"c"}), said("user")})));  // a later turn ends the wait
}

TEST(WaitingToolCalls, AnAssistantNoteAfterWaitingCallsIsRefused) {
  // c1 is still waiting before the edit.
  const json before = json::array({said("user"), asks({"c1", "c2"}), answers("c2")});
  json note = before;
  note.push_back(said("assistant"));
  EXPECT_THROW(check_note_leaves_calls_waiting(before, note), std::invalid_argument);
  for (const char* role : {"user", "system"}) {
    json other = before;
    other.push_back(said(role));
    // User and system notes may follow waiting calls.
    EXPECT_NO_THROW(check_note_leaves_calls_waiting(before, other));
  }
  json with_calls = before;  // the host's own calls
  with_calls.push_back(asks({"h1"}));
  EXPECT_NO_THROW(check_note_leaves_calls_waiting(before, with_calls));
  // Calls replaced or removed by the edit wait no more; answered calls never did.
  EXPECT_NO_THROW(check_note_leaves_calls_waiting(before, json::array({said("user"), said("assistant")})));
  json answered = json::array({said("user"), asks({"c1"}), answers("c1")});
  json after = answered;
  after.push_back(said("assistant"));
  // No call waits here, so an assistant note is accepted.
  EXPECT_NO_THROW(check_note_leaves_calls_waiting(answered, after));
}
