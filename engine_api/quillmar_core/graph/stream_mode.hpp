#pragma once
// Flags choosing which events a streaming run emits.
#include <cstdint>

namespace quillmar::graph {

enum class StreamMode : std::uint8_t {
  EVENTS = 1,   // NODE_START, NODE_END, INTERRUPT, ERROR
  TOKENS = 2,   // LLM_TOKEN
  VALUES = 4,   // the whole state after each step
  UPDATES = 8,  // one CHANNEL_WRITE per applied write
  DEBUG = 16,   // step, task id, attempt and duration on node events
  ALL = 255,
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr StreamMode operator&(StreamMode a, StreamMode b) {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// Whether every bit of `flag` is set in `modes`.
constexpr bool has_mode(StreamMode modes, StreamMode flag) { return (modes & flag) == flag; }

}  // namespace quillmar::graph
