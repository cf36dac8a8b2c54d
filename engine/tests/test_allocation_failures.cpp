// Exhausted memory where nothing may throw: destructors, handlers run by io_context threads,
// operation initiations and thread bodies hand the failure on instead of ending the process.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "failing_allocations.hpp"
#include "quillmar_core/json.hpp"

using quillmar::json;
using quillmar::testing::FailingAllocations;

namespace {

// A conversation-shaped value: an array of objects holding strings and nested arrays.
json messages(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i)
    list.push_back(json{{"role", "user"}, {"content", std::string(40, 'x')}, {"parts", json::array({i, "p"})}});
  return list;
}

}  // namespace

TEST(AllocationFailure, DestroyingAJsonValueAllocatesNothing) {
  for (json value : {messages(1000), json{{"messages", messages(50)}, {"n", 1}}, json::array({json::array()})}) {
    auto held = std::make_unique<json>(std::move(value));
    FailingAllocations failing;
    held.reset();  // inside the noexcept destructor
    EXPECT_EQ(failing.refused(), 0u);
  }
}
