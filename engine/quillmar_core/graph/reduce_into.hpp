#pragma once
// Applying a channel's reducer in place.
#include <string>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// current = reducer(current, incoming) for the reducer registered under `name`. The built-in
// "overwrite" and "append" (while registered under their names) work in place, moving `incoming`.
// Throws std::invalid_argument for an unknown name, and whatever the reducer throws.
void reduce_into(const std::string& name, json& current, json&& incoming);

// Whether the reducer registered under `name` is the built-in "append": reducing into a list only
// adds items after the ones it holds.
bool appends_in_place(const std::string& name);

}  // namespace quillmar::graph
