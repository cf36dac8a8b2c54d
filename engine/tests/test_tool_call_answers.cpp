#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar_core/tool_call_answers.hpp"

using quillmar::answer_unanswered_tool_calls;
using quillmar::ChatMessage;
using quillmar::ToolCall;

namespace {

ChatMessage said(std::string role, std::string content = "") {
  ChatMessage message;
  message.role = std::move(role);
  message.content = std::move(content);
  return message;
}

ChatMessage asks(std::vector<std::string> ids, std::string name = "lookup") {
  ChatMessage message = said("assistant");
  for (auto& id : ids) message.tool_calls.push_back(ToolCall{std::move(id), name, "{}"});
  return message;
}

ChatMessage answers(std::string id, std::string content = "found") {
  ChatMessage message = said("tool", std::move(content));
  message.tool_call_id = std::move(id);
  return message;
}

// role:call-id-or-content per message.
std::vector<std::string> shape(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string ids;
    for (const auto& call : m.tool_calls) ids += (ids.empty() ? "" : ",") + call.id;
    out.push_back(m.role + ":" + (m.role == "tool" ? m.tool_call_id + (m.is_error ? "!" : "") : ids + m.content));
  }
  return out;
}

}  // namespace

TEST(ToolCallAnswers, AnswersEachUnansweredCallAfterTheAnswersItHas) {
  std::vector<ChatMessage> messages{said("user", "u"), asks({"c1", "c2", "c3"}), answers("c2"), said("user", "v"),
                                    asks({"c4"})};
  answer_unanswered_tool_calls(messages);
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"user:u", "assistant:c1,c2,c3", "tool:c2", "tool:c1!",
                                                       "tool:c3!", "user:v", "assistant:c4", "tool:c4!"}));
  EXPECT_EQ(messages[3].content, "Error: tool 'lookup' did not complete: its turn ended before the tool answered");
  EXPECT_EQ(messages[3].tool_name, "lookup");
}

TEST(ToolCallAnswers, LeavesAnsweredAndCallFreeHistoriesAsTheyAre) {
  std::vector<ChatMessage> none;
  answer_unanswered_tool_calls(none);
  EXPECT_TRUE(none.empty());
  std::vector<ChatMessage> answered{said("system", "s"), said("tool", "stray"), asks({"a", "b"}), answers("b"),
                                    answers("a"), said("assistant", "done")};
  const std::vector<std::string> before = shape(answered);
  answer_unanswered_tool_calls(answered);
  EXPECT_EQ(shape(answered), before);
}

TEST(ToolCallAnswers, OneAnswerPerCallIdAndNoneForAnswersOfOtherCalls) {
  // A repeated id is answered once; an answer to a call the message did not make answers nothing.
  std::vector<ChatMessage> messages{asks({"x", "x"}), answers("other")};
  answer_unanswered_tool_calls(messages);
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"assistant:x,x", "tool:other", "tool:x!"}));
}

TEST(ToolCallAnswers, TheModelsToolNameIsRedactedInTheAnswer) {
  const std::string key = "sk-proj-0123456789abcdefghijklmnopqrstuv";
  std::vector<ChatMessage> messages{asks({"c"}, key)};
  answer_unanswered_tool_calls(messages);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content.find(key), std::string::npos);
  EXPECT_EQ(messages[1].tool_name, key);  // the name the vendor matches the answer by
}

TEST(ToolCallAnswers, ManyCallsAreAnsweredInOnePass) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back("c" + std::to_string(i));
  std::vector<ChatMessage> messages{asks(ids)};
  for (int i = 0; i < 20000; i += 2) messages.push_back(answers(ids[i]));
  answer_unanswered_tool_calls(messages);
  ASSERT_EQ(messages.size(), 20001u);
  EXPECT_EQ(messages[10001].tool_call_id, "c1");
  EXPECT_EQ(messages.back().tool_call_id, "c19999");
}
