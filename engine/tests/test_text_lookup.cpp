// Finding items by text key: the first position holding a key, whatever the order and repeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar_core/text_lookup.hpp"

namespace {

using quillmar::text_lookup::npos;
using quillmar::text_lookup::TextIndex;
using quillmar::text_lookup::TextSet;

// The accessor captures `keys` by reference, so the vector must outlive every call made through
// it.
auto key_in(const std::vector<std::string>& keys) {
  return [&keys](std::size_t position) -> const std::string& { return keys[position]; };
}

TEST(TextLookup, FindsTheFirstPositionOfAKey) {
  // "a" sits at 1 and 3, and "b" at 0 and 5, so `find` must give the earliest position. The empty
  // string is an ordinary key here.
  const std::vector<std::string> keys{"b", "a", "c", "a", "", "b"};
  const TextIndex index(keys.size(), key_in(keys));
  EXPECT_EQ(index.find("a", key_in(keys)), 1u);
  EXPECT_EQ(index.find("b", key_in(keys)), 0u);
  EXPECT_EQ(index.find("c", key_in(keys)), 2u);
  EXPECT_EQ(index.find("", key_in(keys)), 4u);
  EXPECT_EQ(index.find("d", key_in(keys)), npos);
  // A default-built index holds no positions and finds nothing, whatever list it is asked with.
  EXPECT_EQ(TextIndex().find("a", key_in(keys)), npos);
}

TEST(TextLookup, AnIndexHoldsPositionsSoItFitsACopyOfItsList) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("key " + std::to_string(i));
  // The index is asked through `copy` after `keys` is cleared. It keeps positions and reads keys
  // only through the accessor given to `find`, so any list with the same keys in the same order
  // serves.
  const TextIndex index(keys.size(), key_in(keys));
  const std::vector<std::string> copy = keys;
  keys.clear();
  for (std::size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(index.find(copy[i], key_in(copy)), i);
  // "key 5000" is one past the last key built.
  EXPECT_EQ(index.find("key 5000", key_in(copy)), npos);
}

TEST(TextLookup, ASetAnswersWhetherItHoldsAText) {
  const std::vector<std::string> texts{"x", "y", "x"};
  const TextSet set(texts);
  EXPECT_TRUE(set.contains("x"));
  EXPECT_TRUE(set.contains("y"));
  EXPECT_FALSE(set.contains("z"));
  // An empty set does not hold even the empty string.
  EXPECT_FALSE(TextSet(std::vector<std::string_view>{}).contains(""));
}

}  // namespace
