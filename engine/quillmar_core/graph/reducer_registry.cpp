/*
 * Keeps a process-wide table from reducer names to reducer functions, seeded with "overwrite" and
 * "append" and guarded by a shared mutex, so lookups share the lock and registration takes it
 * alone. reduce_into fetches a reducer by name. When the stored function is exactly one of the two
 * built-in function pointers, it does that reducer's work in place by moving `incoming`; otherwise
 * it calls the reducer and assigns the result. Registering over a built-in name replaces it, and
 * the in-place paths then no longer apply to that name.
 */
#include "quillmar_core/graph/reducer_registry.hpp"

#include <mutex>
#include <stdexcept>

#include "graph/reduce_into.hpp"
#include "sorted_keys.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar::graph {
namespace {

json overwrite_reducer(const json&, const json& incoming) { return incoming; }

json append_reducer(const json& current, const json& incoming) {
  // A non-list current is wrapped: current 5 with incoming [1,2] gives [5,1,2], current null with
  // incoming 7 gives [7].
  json merged = current.is_array() ? current : current.is_null() ? json::array() : json::array({current});
  if (incoming.is_array()) {
    for (const auto& item : incoming) merged.push_back(item);
  } else {
    merged.push_back(incoming);
  }
  return merged;
}

// append_reducer's result, made in `current`.
void append_into(json& current, json&& incoming) {
  // Builds the same list as append_reducer, but in `current`, with items moved out of `incoming`.
  if (!current.is_array()) current = current.is_null() ? json::array() : json::array({std::move(current)});
  if (!incoming.is_array()) {
    current.push_back(std::move(incoming));
    return;
  }
  for (auto& item : incoming) current.push_back(std::move(item));
}

}  // namespace

void reduce_into(const std::string& name, json& current, json&& incoming) {
  const ReducerFn reducer = ReducerRegistry::instance().get(name);
  using Plain = json (*)(const json&, const json&);
  // target<Plain>() is non-null only when the std::function holds a plain function pointer of
  // exactly this type, so lambdas and other callables fall through to the generic call.
  if (const Plain* plain = reducer.target<Plain>()) {
    if (*plain == overwrite_reducer) {
      current = std::move(incoming);
      return;
    }
    if (*plain == append_reducer) {
      append_into(current, std::move(incoming));
      return;
    }
  }
  current = reducer(current, incoming);
}

bool appends_in_place(const std::string& name) {
  // get throws for an unknown name, so an unregistered name is answered with false first.
  if (!ReducerRegistry::instance().has_reducer(name)) return false;
  const ReducerFn reducer = ReducerRegistry::instance().get(name);
  using Plain = json (*)(const json&, const json&);
  const Plain* plain = reducer.target<Plain>();
  return plain && *plain == append_reducer;
}

ReducerRegistry::ReducerRegistry() {
  reducers_.emplace("overwrite", overwrite_reducer);
  reducers_.emplace("append", append_reducer);
}

ReducerRegistry& ReducerRegistry::instance() {
  // A function-local static, created on first use; C++ makes that first initialization
  // thread-safe.
  static ReducerRegistry registry;
  return registry;
}

void ReducerRegistry::register_reducer(const std::string& name, ReducerFn reducer) {
  if (!reducer) throw std::invalid_argument("register_reducer: empty reducer function for " + quote_text(name));
  std::unique_lock lock(mutex_);
  // A name that is already registered, a built-in included, is replaced.
  reducers_.insert_or_assign(name, std::move(reducer));
}

bool ReducerRegistry::has_reducer(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return reducers_.count(name) > 0;
}

ReducerFn ReducerRegistry::get(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = reducers_.find(name);
  if (it == reducers_.end()) throw std::invalid_argument("unknown reducer " + quote_text(name));
  return it->second;
}

std::vector<std::string> ReducerRegistry::names() const {
  return sorted_keys(reducers_, mutex_);
}

}  // namespace quillmar::graph
