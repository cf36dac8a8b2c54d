#pragma once
// A run's one owner. It is decided when the run starts and kept to its end: the run's hook events,
// node-cache keys and checkpoints carry it, and an interposition controller serves the run's model
// turns only while it is activated for it.
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::graph {

// What a run's owner is decided from.
struct RunOwnerSources {
  std::string named;                  // the run's metadata; "" names none
  std::vector<std::string> recorded;  // recorded on the thread the run goes on, newest first; "": none
  std::string serving;                // the activated owner of the interposition controller serving it
};

// The owner the run names; else the one recorded on its thread; else the one the interposition
// controller serving it is activated for; else none (""). Throws BoundaryError
// "<operation>: thread '<thread>' belongs to owner scope 'a', not 'b'" when the thread records
// another owner than the run names or than the serving controller is activated for, and
// "<operation>: interposition controller is activated for owner 'b', not for the run's owner scope
// 'a'" when the run names another owner than the serving controller's.
std::string decide_run_owner(const RunOwnerSources& sources, std::string_view operation, std::string_view thread);

}  // namespace quillmar::graph
