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
      {{"", {"a"}, "a"}, "a"},
      {{"", {"", "a"}, ""}, "a"},  // an older checkpoint's owner holds when the newest records none
      {{"b", {}, "b"}, "b"},
      {{"b", {""}, ""}, "b"},
      {{"a", {"a", "a"}, "a"}, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_run_owner(c.sources, "run", "t"), c.owner);
}

TEST(RunOwner, AnotherOwnerOfTheThreadIsRefused) {
  const std::pair<RunOwnerSources, std::string> cases[] = {
      {{"b", {"a"}, ""}, "run: thread 't' belongs to owner scope 'a', not 'b'"},
      {{"b", {"", "a"}, "b"}, "run: thread 't' belongs to owner scope 'a', not 'b'"},
      {{"", {"a", "c"}, ""}, "run: thread 't' belongs to owner scope 'c', not 'a'"},
      {{std::string("a\0", 2), {"a"}, ""}, "run: thread 't' belongs to owner scope 'a', not 'a\\0'"},
      // A controller serving another owner than the run's refuses it before it starts.
      {{"", {"a"}, "b"}, "run: thread 't' belongs to owner scope 'a', not 'b'"},
      {{"", {"", "a"}, "b"}, "run: thread 't' belongs to owner scope 'a', not 'b'"},
      {{"a", {"a", "a"}, "b"}, "run: thread 't' belongs to owner scope 'a', not 'b'"},
      {{"b", {}, "a"}, "run: interposition controller is activated for owner 'a', not for the run's owner scope 'b'"},
      {{"b", {""}, "a"}, "run: interposition controller is activated for owner 'a', not for the run's owner scope 'b'"},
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
