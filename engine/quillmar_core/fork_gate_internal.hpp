#pragma once
// The fork gate's entry counting, shared by ForkSafeMutex and LibraryCall.
namespace quillmar::fork_gate_internal {

void enter() noexcept;
void leave() noexcept;
// Leaves the gate whatever the nesting, returning the depth to restore with enter_again.
unsigned leave_all() noexcept;
void enter_again(unsigned held) noexcept;
unsigned depth_now() noexcept;

}  // namespace quillmar::fork_gate_internal
