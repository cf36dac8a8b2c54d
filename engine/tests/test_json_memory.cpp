// Parsing JSON within a memory budget: the same values as parse_json, the budget spent as the
// value's measured cost, and a refusal that names the peer and the limit.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quillmar_core/json_memory.hpp"

using quillmar::json;
using quillmar::JsonMemoryBudget;

namespace {

// An object of `count` members with names too long to live inside the string.
std::string many_members(int count) {
  // Each member holds a one-element array, so every member adds a nested container to the measured
  // cost.
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    text += (i ? ",\"" : "\"") + std::string("member-with-a-long-name-") + std::to_string(i) + "\":[" +
            std::to_string(i) + "]";
  }
  return text + "}";
}

// numbers(3) gives "[0,1,2]".
std::string numbers(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(i);
  return text + "]";
}

class BudgetedParse : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(BudgetedParse, BuildsWhatParseJsonBuildsAndSpendsItsCost) {
  const std::string& text = GetParam();
  // A limit of size_t max cannot run out, so spent() afterwards is the full cost of the parsed
  // value.
  JsonMemoryBudget budget(std::numeric_limits<std::size_t>::max(), "peer");
  const json value = quillmar::parse_json_within(text, budget);
  EXPECT_EQ(value, quillmar::parse_json(text)) << text;
  // Comparing the dumped text as well checks that numbers and strings print the same, not only
  // that the values compare equal.
  EXPECT_EQ(value.dump(), quillmar::parse_json(text).dump()) << text;
  EXPECT_EQ(budget.spent(), quillmar::json_memory_cost(value)) << text;

  // Members are gathered before their object is built, so a parse needs somewhat more than the cost
  // while it runs, and never less.
  JsonMemoryBudget ample(2 * budget.spent(), "peer");
  EXPECT_EQ(quillmar::parse_json_within(text, ample), value);
  // A limit one byte below the value's cost must throw, since the parse needs at least the full
  // cost.
  JsonMemoryBudget short_one(budget.spent() - 1, "peer");
  EXPECT_THROW(quillmar::parse_json_within(text, short_one), quillmar::JsonMemoryError);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BudgetedParse,
    ::testing::Values("null", "true", "-12", "18446744073709551615", "1.5e300", "\"\"", "\"short\"",
                      "\"a string long enough to live on the heap\"", "\"\\u00e9\\ud83d\\ude00\"", "[]", "{}",
                      "[[],{},[[{}]],\"x\",1,2.5,false,null]", "{\"a\":{\"b\":{\"c\":[1,2,3]}},\"d\":\"e\"}",
                      many_members(5), many_members(9), many_members(300), numbers(1000)));

TEST(BudgetedParse, RepeatedKeysKeepTheirPlaceAndTakeTheLaterValue) {
  JsonMemoryBudget budget(1 << 20, "peer");
  // The dump must match parse_json exactly, so member order and the value kept for "a" must be the
  // same as the plain parse.
  const std::string text = R"({"a":1,"b":2,"a":[3]})";
  EXPECT_EQ(quillmar::parse_json_within(text, budget).dump(), quillmar::parse_json(text).dump());
}

TEST(BudgetedParse, MalformedTextIsDiscardedAndDeepTextRefused) {
  JsonMemoryBudget budget(1 << 20, "peer");
  // Malformed text comes back as a discarded value instead of throwing; only exceeding the depth
  // limit throws.
  EXPECT_TRUE(quillmar::parse_json_within("[1,", budget).is_discarded());
  EXPECT_TRUE(quillmar::parse_json_within("{\"a\" 1}", budget).is_discarded());
  EXPECT_TRUE(quillmar::parse_json_within("[1] x", budget).is_discarded());
  // Twenty nested arrays against a depth limit of 10 throws JsonDepthError.
  EXPECT_THROW(quillmar::parse_json_within(std::string(20, '[') + std::string(20, ']'), budget, 10),
               quillmar::JsonDepthError);
}

TEST(BudgetedParse, RefusesTinyValuesPastTheBudgetNamingThePeerAndTheLimit) {
  std::string text = "[";
  // The text is small, but 100000 empty objects each cost memory beyond their two characters. The
  // limit is reply_memory_limit(100000), and the error message must carry both the peer name and
  // that limit.
  for (int i = 0; i < 100000; ++i) text += i ? ",{}" : "{}";
  text += "]";
  try {
    quillmar::parse_reply_json(text, 100000, "MCP server 'x'");
    FAIL() << "a reply of 100000 empty objects fits in " << quillmar::reply_memory_limit(100000) << " bytes";
  } catch (const quillmar::JsonMemoryError& error) {
    EXPECT_STREQ(error.what(), "MCP server 'x' sent JSON that would take more than 1048576 bytes of memory to hold");
  }
}

TEST(BudgetedParse, ShareOneBudgetAcrossTheTextsOfOneReply) {
  const std::string text = many_members(20);
  JsonMemoryBudget budget(std::numeric_limits<std::size_t>::max(), "peer");
  quillmar::parse_json_within(text, budget);
  // The budget is three times one parse's cost. Two parses spend exactly twice that, and a third
  // would end exactly at the limit, but it is refused because a parse needs more than the cost
  // while it runs.
  JsonMemoryBudget shared(budget.spent() * 3, "peer");
  quillmar::parse_json_within(text, shared);
  quillmar::parse_json_within(text, shared);
  EXPECT_EQ(shared.spent(), budget.spent() * 2);
  EXPECT_THROW(quillmar::parse_json_within(text, shared), quillmar::JsonMemoryError);
}

TEST(ReplyMemoryLimit, IsAMultipleOfTheByteLimitWithAFloor) {
  // Small byte limits rise to the floor, and the largest uint64 clamps to size_t max instead of
  // overflowing the multiplication.
  EXPECT_EQ(quillmar::reply_memory_limit(16u << 20), quillmar::kReplyMemoryFactor * (16u << 20));
  EXPECT_EQ(quillmar::reply_memory_limit(0), quillmar::kReplyMemoryFloor);
  EXPECT_EQ(quillmar::reply_memory_limit(1024), quillmar::kReplyMemoryFloor);
  EXPECT_EQ(quillmar::reply_memory_limit(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::size_t>::max());
}
