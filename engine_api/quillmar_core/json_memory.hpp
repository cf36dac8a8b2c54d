#pragma once
// Parsing JSON from a peer within a memory budget: the values built are counted as they are built,
// and a text whose value would take more than the budget is refused before it does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar_core/json.hpp"

namespace quillmar {

// A peer's reply may take at most this many times the bytes its limit allows once parsed. Text of
// tiny values (`[{},{},...]`) would otherwise take some thirty times its size.
inline constexpr std::size_t kReplyMemoryFactor = 3;
// What any reply may take however small its byte limit: small replies are dense in containers.
inline constexpr std::size_t kReplyMemoryFloor = 1u << 20;

// kReplyMemoryFactor times `byte_limit` (saturating), at least kReplyMemoryFloor.
std::size_t reply_memory_limit(std::uint64_t byte_limit);

// JSON from `source` that would take more memory than its budget allows.
class JsonMemoryError : public std::runtime_error {
 public:
  JsonMemoryError(const std::string& source, std::size_t limit);
};

// Memory a parse may use, shared by the parses of one reply when they are kept together.
class JsonMemoryBudget {
 public:
  // `source` names the peer in the error, as "MCP server 'http://...'".
  JsonMemoryBudget(std::size_t limit, std::string source) : limit_(limit), source_(std::move(source)) {}

  // Counts `bytes`; throws JsonMemoryError once the total passes the limit.
  void spend(std::size_t bytes) {
    if (bytes > limit_ - spent_) throw JsonMemoryError(source_, limit_);
    spent_ += bytes;
  }
  // Gives back `bytes` spent on memory since freed.
  void release(std::size_t bytes) { spent_ -= std::min(bytes, spent_); }
  std::size_t spent() const { return spent_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t spent_ = 0;
  std::string source_;
};

// parse_json(text, false, max_depth), with every value built counted against `budget` by
// json_memory_cost's measure: throws JsonMemoryError (leaving nothing built) before the value
// would pass it. Malformed text gives a discarded value.
json parse_json_within(std::string_view text, JsonMemoryBudget& budget, std::size_t max_depth = kMaxJsonDepth);

// parse_json_within with a budget of its own: reply_memory_limit(byte_limit).
json parse_reply_json(std::string_view text, std::uint64_t byte_limit, const std::string& source);

// The heap and slot bytes `value` takes (spare capacity included), as parse_json_within counts them.
std::size_t json_memory_cost(const json& value);

}  // namespace quillmar
