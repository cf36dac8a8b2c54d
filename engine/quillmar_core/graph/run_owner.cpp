#include "graph/run_owner.hpp"

#include "quillmar_core/errors.hpp"

namespace quillmar::graph {

std::string decide_run_owner(const RunOwnerSources& sources, std::string_view operation, std::string_view thread) {
  std::string owner = sources.named;
  for (const std::string& recorded : sources.recorded) {
    if (recorded.empty()) continue;
    if (owner.empty()) {
      owner = recorded;
    } else if (owner != recorded) {
      throw BoundaryError(std::string(operation) + ": thread " + quote_text(thread) + " belongs to owner scope " +
                          quote_text(recorded) + ", not " + quote_text(owner));
    }
  }
  return owner.empty() ? sources.serving : owner;
}

}  // namespace quillmar::graph
