#pragma once
// Tool calls that still wait for their answers in a `messages` channel value (message dicts).
#include <cstddef>
#include <optional>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// The position of the assistant message whose tool calls still wait: not all of them answered, and
// nothing but their answers after it. Calls that a later user or assistant message follows wait no
// more: their turn ended without the answers (requests answer them, tool_call_answers.hpp).
std::optional<std::size_t> waiting_tool_calls(const json& messages);

inline bool awaiting_tool_results(const json& messages) { return waiting_tool_calls(messages).has_value(); }

// Refuses an edit of `before` into `after` (a state update that keeps a run's frontier, not at a
// tool gate's pause) that adds an assistant message without tool calls after calls that wait: the
// resume that runs them takes the calls of the latest assistant message, which would be the note.
// Throws std::invalid_argument naming what to do instead.
void check_note_leaves_calls_waiting(const json& before, const json& after);

}  // namespace quillmar::graph
