// asio takes the memory of the operations it starts and the functions it queues from aligned_alloc
// (its recycling allocator's aligned_new), where a failure ends the process. Within the extension the
// name resolves here (the extension exports nothing but its entry point: bindings/extension.map, so
// the process's other libraries keep the C library's), to memory that falls back on a reserve
// (quillmar_core/machinery_memory.hpp).
#include <cstddef>

#include "quillmar_core/machinery_memory.hpp"

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return quillmar::allocate_machinery_block(alignment, size);
}
