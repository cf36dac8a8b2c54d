// How a run's owner is decided from what it names, what its thread records and who serves it.
#include <gtest/gtest.h>

#include "graph/run_owner.hpp"
#include "quillmar_core/errors.hpp"

using namespace quillmar;
using namespace quillmar::graph;

TEST(RunOwner, NamedThenRecordedThenServingThenNone) {
  struct Case {
    RunOwnerSources sources;
    std::string owner;
  };
  const Case cases[] = {
      {{"", {}, ""}, ""},
      {{"", {}, "a"}, "a"},
      {{"", {""}, "a"}, "a"},
      {{"", {"a"}, ""}, "a"},
      {{"", {"a"}, "b"}, "a"},     // the thread's owner; the controller then refuses its turns
      {{"", {"", "a"}, "b"}, "a"},  // an older checkpoint's owner holds when the newest records none
      {{"b", {}, "a"}, "b"},       // the controller then refuses its turns
      {{"b", {""}, ""}, "b"},
      {{"a", {"a", "a"}, "b"}, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_run_owner(c.sources, "run", "t"), c.owner);
}

TEST(RunOwner, AnotherOwnerOfTheThreadIsRefused) {
  const std::pair<RunOwnerSources, std::string> cases[] = {
      {{"b", {"a"}, ""}, "run: thread 't' belongs to owner scope 'a', not 'b'"},
      {{"b", {"", "a"}, "b"}, "run: thread 't' belongs to owner scope 'a', not 'b'"},
      {{"", {"a", "c"}, ""}, "run: thread 't' belongs to owner scope 'c', not 'a'"},
      {{std::string("a\0", 2), {"a"}, ""}, "run: thread 't' belongs to owner scope 'a', not 'a\\0'"},
  };
  for (const auto& [sources, message] : cases) {
    try {
      decide_run_owner(sources, "run", "t");
      ADD_FAILURE() << message;
    } catch (const BoundaryError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}
