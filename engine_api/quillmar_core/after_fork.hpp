#pragma once
// Threads, locks held by them and sockets belong to the process that made them. A forked child
// has only the thread that called fork(): what the parent's other threads were doing is frozen
// mid-way in its copy of memory. Objects that own such things register a handler here; in the
// child, as the fork returns, every registered handler marks what came from the parent as the
// parent's, and the object's next use abandons it (leaked: never joined, destroyed or written to) and
// makes fresh threads and connections. The parent is unaffected.
//
// What runs in the child before it uses the engine must allocate nothing and take no lock (a
// `subprocess` child runs it before its exec, whatever another thread of the parent held): a handler
// only stores to atomics or plain flags. Work that allocates or locks is left to the object's first
// use, which compares fork_generation() (quillmar_core/fork_gate.hpp) with the generation its state
// was made in.
#include <functional>

namespace quillmar {

// Registers `in_child` while it lives. Handlers run in the child's only thread, in registration
// order: they must not create or destroy registrations. Create a registration last in a constructor
// and destroy it first in the destructor, so that a handler never sees a half-made object. The
// registry is guarded inside the fork gate, so a fork never finds it mid-change.
class AfterForkInChild {
 public:
  explicit AfterForkInChild(std::function<void()> in_child);
  ~AfterForkInChild();
  AfterForkInChild(const AfterForkInChild&) = delete;
  AfterForkInChild& operator=(const AfterForkInChild&) = delete;

 private:
  std::function<void()> in_child_;
};

// Runs `work` inside the fork gate, so that no fork happens meanwhile: for lazily replacing, in a
// child, what a handler abandoned. `work` follows the gate's rules.
void without_fork(const std::function<void()>& work);

}  // namespace quillmar
