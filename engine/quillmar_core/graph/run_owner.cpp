#include "graph/run_owner.hpp"

#include <algorithm>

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
  if (owner.empty()) return sources.serving;
  // A controller activated for another owner would refuse the run's model turns only after the run
  // had taken its input or gone on from its pause: it is refused before anything of it runs.
  if (!sources.serving.empty() && sources.serving != owner) {
    const auto& recorded = sources.recorded;
    if (std::find(recorded.begin(), recorded.end(), owner) != recorded.end())
      throw BoundaryError(std::string(operation) + ": thread " + quote_text(thread) + " belongs to owner scope " +
                          quote_text(owner) + ", not " + quote_text(sources.serving));
    throw BoundaryError(std::string(operation) + ": interposition controller is activated for owner " +
                        quote_text(sources.serving) + ", not for the run's owner scope " + quote_text(owner));
  }
  return owner;
}

}  // namespace quillmar::graph
