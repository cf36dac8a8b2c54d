#pragma once
// Threads, locks held by them and sockets belong to the process that made them. A forked child
// has only the thread that called fork(): what the parent's other threads were doing is frozen
// mid-way in its copy of memory. Objects that own such things register a handler here; in the
// child, before anything else runs there, every registered handler abandons what came from the
// parent (it is leaked: never joined, destroyed or written to), so that the next use makes fresh
// threads and connections. The parent is unaffected.
#include <functional>

namespace quillmar {

// Registers `in_child` while it lives. Handlers run in the child's only thread, in registration
// order, with the registry's lock held: they must not create or destroy registrations. Create a
// registration last in a constructor and destroy it first in the destructor, so that a handler
// never sees a half-made object.
//
// Process-wide singletons that also guard their state with their own mutex install their own
// pthread_atfork handlers on first use (after this registry's, which the library installs when it
// is loaded): their prepare handlers then run before this registry's, so a singleton's mutex is
// always taken before the registry's lock, the order in which code holding the former may
// register an object.
class AfterForkInChild {
 public:
  explicit AfterForkInChild(std::function<void()> in_child);
  ~AfterForkInChild();
  AfterForkInChild(const AfterForkInChild&) = delete;
  AfterForkInChild& operator=(const AfterForkInChild&) = delete;

 private:
  std::function<void()> in_child_;
};

// Runs `work` with the registry's lock held, so that no fork happens meanwhile: for lazily
// replacing, in a child, what a handler abandoned.
void without_fork(const std::function<void()>& work);

}  // namespace quillmar
