/*
 * Tests of lay_out_tool_answers, which rewrites a chat history in place so that every assistant
 * tool call is followed directly by one tool message answering it, in the order the calls were
 * made. The helpers said, asks and answers build plain, calling and answering messages. shape
 * flattens a history into "role:ids-or-content" strings, with "!" marking error answers, so one
 * comparison checks order, ids and error flags together. The cases cover unanswered calls, which
 * get an error answer, answers stored out of order or late, answers to no call, repeated ids,
 * which are renamed, replaced answers, a redacted name and very large histories.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar_core/tool_call_answers.hpp"

using quillmar::lay_out_tool_answers;
using quillmar::ChatMessage;
using quillmar::ToolCall;

namespace {

// Sets only role and content; every other field keeps the ChatMessage default, so tool_call_id is
// empty and is_error is false.
ChatMessage said(std::string role, std::string content = "") {
  ChatMessage message;
  message.role = std::move(role);
  message.content = std::move(content);
  return message;
}

// One ToolCall per id, all under the same name with "{}" as arguments; ids may repeat, and several
// tests rely on that.
ChatMessage asks(std::vector<std::string> ids, std::string name = "lookup") {
  ChatMessage message = said("assistant");
  for (auto& id : ids) message.tool_calls.push_back(ToolCall{std::move(id), name, "{}"});
  return message;
}

// tool_name is left at its default, so any name the answer carries after layout was copied from
// its call.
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
    // Joins the message's call ids with commas: a message asking c1 and c2 gives "c1,c2", and one
    // with no calls gives "".
    for (const auto& call : m.tool_calls) ids += (ids.empty() ? "" : ",") + call.id;
    // A tool message shows its call id, plus "!" when is_error is set; any other message shows its
    // call ids followed by its content, so an assistant message with two calls and empty content
    // gives "assistant:c1,c2" and a plain user "u" gives "user:u".
    out.push_back(m.role + ":" + (m.role == "tool" ? m.tool_call_id + (m.is_error ? "!" : "") : ids + m.content));
  }
  return out;
}

}  // namespace

TEST(ToolCallAnswers, AnswersEachCallInTheCallsOrder) {
  // c1 and c3 are never answered, and c2's answer sits alone; c4, asked in the last message, is
  // also unanswered, so an error answer is added even at the end of the history.
  std::vector<ChatMessage> messages{said("user", "u"), asks({"c1", "c2", "c3"}), answers("c2"), said("user", "v"),
                                    asks({"c4"})};
  lay_out_tool_answers(messages);
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"user:u", "assistant:c1,c2,c3", "tool:c1!", "tool:c2",
                                                       "tool:c3!", "user:v", "assistant:c4", "tool:c4!"}));
  // The filled-in error names the call's tool, and its tool_name is set from that call.
  EXPECT_EQ(messages[2].content, "Error: tool 'lookup' did not complete: its turn ended before the tool answered");
  EXPECT_EQ(messages[2].tool_name, "lookup");
}

TEST(ToolCallAnswers, LeavesLaidOutHistoriesAsTheyAre) {
  std::vector<ChatMessage> none;
  lay_out_tool_answers(none);
  EXPECT_TRUE(none.empty());
  std::vector<ChatMessage> answered{said("system", "s"), said("user", "u"), asks({"a", "b"}), answers("a"),
                                    answers("b"), said("assistant", "done")};
  // The answers already carry the call's name, so copying names from the calls changes nothing and
  // the shape before and after must match.
  answered[3].tool_name = answered[4].tool_name = "lookup";
  const std::vector<std::string> before = shape(answered);
  lay_out_tool_answers(answered);
  EXPECT_EQ(shape(answered), before);
}

TEST(ToolCallAnswers, AnswersStoredOutOfOrderFollowTheirCallsInOrder) {
  // Vendors that pair answers with calls by name and place (Gemini) need the calls' order.
  std::vector<ChatMessage> messages{asks({"oslo", "bergen"}, "weather"), answers("bergen", "rain"),
                                    answers("oslo", "sunny")};
  // Both answers are moved behind the call in the calls' order, and each keeps its own content.
  lay_out_tool_answers(messages);
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"assistant:oslo,bergen", "tool:oslo", "tool:bergen"}));
  EXPECT_EQ(messages[1].content, "sunny");
  EXPECT_EQ(messages[2].content, "rain");
}

TEST(ToolCallAnswers, AnAnswerCarriesItsCallsName) {
  // A call renamed after it was answered: the answer goes under the call's name.
  std::vector<ChatMessage> messages{asks({"c"}, "forecast"), answers("c", "rain")};
  // The answer's stored name disagrees with its call; layout overwrites it with the call's name.
  messages[1].tool_name = "weather";
  lay_out_tool_answers(messages);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].tool_name, "forecast");
}

TEST(ToolCallAnswers, CallsThatShareAnIdAreAnsweredInOrderUnderIdsOfTheirOwn) {
  // A model that gave two calls one id: its answers pair with them in order, and the request gives
  // the second call (and its answer) an id of its own.
  std::vector<ChatMessage> messages{said("user", "u"), asks({"call_0", "call_0"}, "weather"),
                                    answers("call_0", "oslo: sunny"), answers("call_0", "bergen: rain")};
  lay_out_tool_answers(messages);
  // The second "call_0" is renamed "call_0_2", and the second answer, going by storage order,
  // takes that same new id.
  EXPECT_EQ(shape(messages),
            (std::vector<std::string>{"user:u", "assistant:call_0,call_0_2", "tool:call_0", "tool:call_0_2"}));
  EXPECT_EQ(messages[2].content, "oslo: sunny");
  EXPECT_EQ(messages[3].content, "bergen: rain");

  // "other" answers no call and is dropped. The only "x" answer, stored after a user turn, goes to
  // the first "x" call. The renamed "x_2" then has no answer left and gets an error.
  std::vector<ChatMessage> partly{asks({"x", "x"}), answers("other"), said("user", "u"), answers("x", "late")};
  lay_out_tool_answers(partly);
  EXPECT_EQ(shape(partly), (std::vector<std::string>{"assistant:x,x_2", "tool:x", "tool:x_2!", "user:u"}));
  EXPECT_EQ(partly[1].content, "late");
}

TEST(ToolCallAnswers, ARenamedIdTakesASuffixNoOtherCallOfTheRequestHas) {
  // Ids must be unique across the whole request, not per message: the third message's "a_2"
  // clashes with the renamed call and becomes "a_2_2", and its "a" skips the taken "a_2" and
  // becomes "a_3".
  std::vector<ChatMessage> messages{asks({"a", "a"}), said("user", "u"), asks({"a_2", "a"})};
  lay_out_tool_answers(messages);
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"assistant:a,a_2", "tool:a!", "tool:a_2!", "user:u",
                                                       "assistant:a_2_2,a_3", "tool:a_2_2!", "tool:a_3!"}));
}

TEST(ToolCallAnswers, AnAnswerToNoCallIsLeftOut) {
  // "early" comes before any call and "other" matches none, so both are removed; x gets an error
  // answer.
  std::vector<ChatMessage> messages{answers("early"), asks({"x"}), answers("other"), said("user", "u")};
  lay_out_tool_answers(messages);
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"assistant:x", "tool:x!", "user:u"}));
}

TEST(ToolCallAnswers, AnAnswerStoredAfterOtherMessagesFollowsItsCall) {
  // A note added while the call waited, then the tool's answer.
  std::vector<ChatMessage> messages{said("user", "u"), asks({"c1", "c2"}), answers("c2", "two"), said("user", "note"),
                                    said("assistant", "hm"), answers("c1", "one")};
  lay_out_tool_answers(messages);
  // c1's answer moves up past the two notes and ahead of c2's, and the notes keep their order
  // after the answers.
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"user:u", "assistant:c1,c2", "tool:c1", "tool:c2", "user:note",
                                                       "assistant:hm"}));
  EXPECT_EQ(messages[2].content, "one");
  EXPECT_FALSE(messages[2].is_error);
}

TEST(ToolCallAnswers, ReusedIdsAnswerTheLatestCallStillWaiting) {
  // A model that numbers its calls from 1 in every reply: each answer belongs to the call before it
  // that waits for it; a call whose turn failed keeps its "did not complete" answer. The request
  // gives each call an id of its own.
  std::vector<ChatMessage> messages{asks({"call_1"}), answers("call_1", "first"), said("user", "u1"),
                                    asks({"call_1"}), said("user", "u2"), asks({"call_1"}), said("user", "note"),
                                    answers("call_1", "third")};
  lay_out_tool_answers(messages);
  // The answer "third" goes to the latest call still waiting, the one in the third turn, now
  // "call_1_3"; the second turn's call, renamed "call_1_2", has no answer and gets an error.
  EXPECT_EQ(shape(messages),
            (std::vector<std::string>{"assistant:call_1", "tool:call_1", "user:u1", "assistant:call_1_2",
                                      "tool:call_1_2!", "user:u2", "assistant:call_1_3", "tool:call_1_3", "user:note"}));
  EXPECT_EQ(messages[1].content, "first");
  EXPECT_EQ(messages[7].content, "third");
}

TEST(ToolCallAnswers, ALaterAnswerToTheSameCallReplacesTheEarlierOne) {
  // Both answers name c; only one tool message remains, holding the later content.
  std::vector<ChatMessage> messages{asks({"c"}), answers("c", "pending"), said("user", "note"), answers("c", "paid")};
  lay_out_tool_answers(messages);
  EXPECT_EQ(shape(messages), (std::vector<std::string>{"assistant:c", "tool:c", "user:note"}));
  EXPECT_EQ(messages[1].content, "paid");
}

TEST(ToolCallAnswers, TheModelsToolNameIsRedactedInTheAnswer) {
  // The name is shaped like a secret key: the error text must not repeat it, while tool_name keeps
  // it.
  const std::string key = "sk-proj-0123456789abcdefghijklmnopqrstuv";
  std::vector<ChatMessage> messages{asks({"c"}, key)};
  lay_out_tool_answers(messages);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content.find(key), std::string::npos);
  EXPECT_EQ(messages[1].tool_name, key);  // the name the vendor matches the answer by
}

TEST(ToolCallAnswers, ManyCallsAreAnsweredInOnePass) {
  std::vector<std::string> ids;
  // 20000 distinct ids, c0 to c19999, all asked in one message.
  for (int i = 0; i < 20000; ++i) ids.push_back("c" + std::to_string(i));
  std::vector<ChatMessage> messages{asks(ids)};
  // i runs 19998, 19996, ..., 0, giving 10000 answers to the even ids, stored in reverse. The odd
  // ids get errors, so messages[2] answers c1 and is an error.
  for (int i = 19998; i >= 0; i -= 2) messages.push_back(answers(ids[i]));
  lay_out_tool_answers(messages);
  ASSERT_EQ(messages.size(), 20001u);
  EXPECT_EQ(messages[1].tool_call_id, "c0");
  EXPECT_FALSE(messages[1].is_error);
  EXPECT_TRUE(messages[2].is_error);
  EXPECT_EQ(messages.back().tool_call_id, "c19999");
}

TEST(ToolCallAnswers, ManyCallsOfOneIdAreAnsweredAndRenamedInOnePass) {
  // 20000 calls that all use "call_0": from the second on, the k-th becomes "call_0_k", so the
  // last is "call_0_20000".
  std::vector<ChatMessage> messages{asks(std::vector<std::string>(20000, "call_0"))};
  // Answers pair with calls in storage order, so the last answer, "19999", ends up under the
  // renamed last call.
  for (int i = 0; i < 20000; ++i) messages.push_back(answers("call_0", std::to_string(i)));
  lay_out_tool_answers(messages);
  ASSERT_EQ(messages.size(), 20001u);
  EXPECT_EQ(messages[0].tool_calls[19999].id, "call_0_20000");
  EXPECT_EQ(messages[20000].tool_call_id, "call_0_20000");
  EXPECT_EQ(messages[20000].content, "19999");
}

TEST(ToolCallAnswers, ManyTurnsReusingOneIdAreLaidOutInOnePass) {
  // Every turn reuses call_1 and stores its answer after a note: each answer finds its call at once.
  std::vector<ChatMessage> messages;
  for (int i = 0; i < 20000; ++i) {
    // Turn i stores its call at 3i, its note at 3i+1 and its answer at 3i+2. Layout swaps answer
    // and note, so for i = 19999 the answer sits at 59998 and the note is last.
    messages.push_back(asks({"call_1"}));
    messages.push_back(said("user", "note"));
    messages.push_back(answers("call_1", std::to_string(i)));
  }
  lay_out_tool_answers(messages);
  ASSERT_EQ(messages.size(), 60000u);
  EXPECT_EQ(messages[1].content, "0");
  EXPECT_EQ(messages[59998].content, "19999");
  EXPECT_EQ(messages[59998].tool_call_id, "call_1_20000");
  EXPECT_EQ(messages.back().role, "user");
}
