#pragma once
// Memory for asio's own allocations: the operations it starts, the functions it queues on
// executors and their cancellation handlers, all taken through aligned_alloc by its recycling
// allocator (coroutine frames are not: asio's frame recycling is off, so a frame that cannot be
// had fails the call that makes it, as any allocation does). asio makes these allocations where an
// exception ends the process: an operation's start runs inside a coroutine's noexcept suspension,
// and a coroutine stack dropped during unwinding is handed to its executor from a destructor. So
// when the C library has no memory for one, a block kept in reserve is handed out instead; blocks
// are freed with free() as any other, and later allocations that find memory refill the reserve.
// The extension routes asio's aligned_alloc here (bindings/module/asio_memory.cpp).
#include <cstddef>

namespace quillmar {

// A block of at least `size` bytes aligned to `alignment` (a power of two), freed with free(): from
// the C library, else from the reserve; nullptr only when both are spent, or for a request larger
// than the reserve's blocks (kMaxReservedBlock) or more aligned than them.
void* allocate_machinery_block(std::size_t alignment, std::size_t size) noexcept;

// The reserve's part of allocate_machinery_block: a block from the reserve, or nullptr.
void* take_reserved_block(std::size_t alignment, std::size_t size) noexcept;

// Fills the reserve; later fills happen as allocations find memory. At start-up, where a failure is
// the caller's: false when the memory could not be had (the reserve then fills later).
bool fill_machinery_reserve() noexcept;

inline constexpr std::size_t kMaxReservedBlock = 4096;

}  // namespace quillmar
