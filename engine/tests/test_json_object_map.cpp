// The object map behind the engine's JSON value, on both sides of the size where it starts indexing.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/json.hpp"

using quillmar::json;

namespace {

std::string key(int i) { return "k" + std::to_string(i); }

// numbered(3) gives {"k2":2,"k1":1,"k0":0}: names and values match, while iteration order runs
// from the highest number down.
json numbered(int size) {
  json out = json::object();
  for (int i = size - 1; i >= 0; --i) out[key(i)] = i;  // insertion order is the reverse of the names
  return out;
}

class JsonObjectMapSizes : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(JsonObjectMapSizes, KeepsInsertionOrderAndFindsEveryKey) {
  const int size = GetParam();
  json value = numbered(size);
  ASSERT_EQ(value.size(), static_cast<std::size_t>(size));
  int expected = size - 1;
  for (const auto& [name, member] : value.items()) {
    EXPECT_EQ(name, key(expected));
    EXPECT_EQ(member, expected--);
  }
  // Every key must be reachable through json_member, whichever side of the indexing size the
  // object is on.
  for (int i = 0; i < size; ++i) EXPECT_EQ(quillmar::json_member(value, key(i)), i);
  EXPECT_FALSE(value.contains("absent"));
  EXPECT_EQ(json::parse(value.dump()), value);
}

TEST_P(JsonObjectMapSizes, OneValuePerKeyAtTheFirstPosition) {
  const int size = GetParam();
  json value = numbered(size);
  // k0 was inserted last, so overwriting it in place leaves "again" at the back. The refused
  // emplace leaves k1 holding 1.
  value[key(0)] = "again";
  EXPECT_FALSE(value.emplace(key(1), "ignored").second);
  EXPECT_EQ(value.size(), static_cast<std::size_t>(size));
  EXPECT_EQ(value.back(), "again");
  EXPECT_EQ(value[key(1)], 1);
  std::string text = value.dump();
  // This adds a second copy of the first key, k(size-1), just before the closing brace. Parsing
  // keeps one member at the first position with the later value, so the size is unchanged and
  // front() is "last".
  text.insert(text.size() - 1, ",\"" + key(size - 1) + "\":\"last\"");
  json parsed = json::parse(text);
  EXPECT_EQ(parsed.size(), static_cast<std::size_t>(size));
  EXPECT_EQ(parsed.front(), "last");
}

TEST_P(JsonObjectMapSizes, EraseKeepsTheOrderOfTheRest) {
  const int size = GetParam();
  json value = numbered(size);
  for (int i = 0; i < size; i += 2) EXPECT_EQ(value.erase(key(i)), 1u);
  EXPECT_EQ(value.erase("absent"), 0u);
  // For size 9 the keys run k8 to k0; erasing the even ones leaves k7, k5, k3 and k1, so iteration
  // starts at 9 - 1 - 1 = 7. For size 8 it also starts at 7.
  int expected = size - 1 - (size % 2 == 0 ? 0 : 1);
  for (const auto& [name, member] : value.items()) {
    EXPECT_EQ(name, key(expected));
    expected -= 2;
  }
  for (int i = 0; i < size; ++i) EXPECT_EQ(value.contains(key(i)), i % 2 == 1) << key(i);
  value[key(0)] = 0;  // a new key goes last
  EXPECT_EQ(value.back(), 0);
  EXPECT_EQ(value.at(key(0)), 0);
}

TEST_P(JsonObjectMapSizes, CopiesMovesAndCompares) {
  const int size = GetParam();
  const json value = numbered(size);
  json copy = value;
  EXPECT_EQ(copy, value);
  json moved = std::move(copy);
  EXPECT_EQ(moved, value);
  EXPECT_EQ(moved.at(key(size / 2)), size / 2);
  // key(size) is absent from value, so this adds a member and the objects differ.
  moved[key(size)] = size;
  EXPECT_NE(moved, value);
  json reordered = json::object();
  for (int i = 0; i < size; ++i) reordered[key(i)] = i;
  // Members compare in order; the canonical form does not see order.
  EXPECT_NE(reordered, value);
  EXPECT_EQ(quillmar::canonical_json(reordered), quillmar::canonical_json(value));
}

TEST_P(JsonObjectMapSizes, AppendedMembersAreFound) {
  const int size = GetParam();
  json value = json::object();
  // Members appended through json_append_member must be found by at and find just like assigned
  // ones.
  for (int i = 0; i < size; ++i) quillmar::json_append_member(value, key(i), i);
  for (int i = 0; i < size; ++i) EXPECT_EQ(value.at(key(i)), i);
  EXPECT_EQ(value.find("absent"), value.end());
}

TEST_P(JsonObjectMapSizes, GrowingMovesTheValuesItHolds) {
  // Where a value's text lives shows whether it was moved or copied.
  json value = json::object();
  value["held"] = std::string(1000, 'x');
  const char* text = value["held"].get_ref<const std::string&>().data();
  for (int i = 0; i < GetParam(); ++i) value[key(i)] = i;
  // The 1000-character string lives on the heap. Forcing a regrowth and then finding the same data
  // pointer shows the member was moved rather than copied.
  value.get_ref<json::object_t&>().reserve(4 * value.size());
  EXPECT_EQ(value["held"].get_ref<const std::string&>().data(), text);
  // A member added from another member's value while the object grows.
  json grown = json::object();
  grown["held"] = std::string(1000, 'y');
  // The argument refers to a member of the object being grown, so every added copy must still read
  // 1000 'y's after storage moves.
  for (int i = 1; i < GetParam(); ++i) grown.emplace(key(i), grown["held"]);
  EXPECT_EQ(grown.size(), static_cast<std::size_t>(GetParam()));
  for (const auto& [name, member] : grown.items()) EXPECT_EQ(member, std::string(1000, 'y')) << name;
}

INSTANTIATE_TEST_SUITE_P(Sizes, JsonObjectMapSizes, ::testing::Values(2, 8, 9, 17, 1000));
