#include "quillmar_core/library_calls.hpp"

#include "fork_gate_internal.hpp"

// Library calls are the fork gate's (quillmar_core/fork_gate.cpp), whose prepare handler runs the
// libraries' ForkQuiescers once no thread is inside.
namespace quillmar {

LibraryCall::LibraryCall() noexcept { fork_gate_internal::enter(); }

LibraryCall::~LibraryCall() { fork_gate_internal::leave(); }

LibraryCallPause::LibraryCallPause() noexcept : depth_(fork_gate_internal::leave_all()) {}

LibraryCallPause::~LibraryCallPause() { fork_gate_internal::enter_again(depth_); }

}  // namespace quillmar
