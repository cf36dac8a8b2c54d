#include "failing_allocations.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_min_bytes{0};  // 0: nothing fails
std::atomic<std::size_t> g_refused{0};

bool refuse(std::size_t size) {
  const std::size_t min_bytes = g_min_bytes.load(std::memory_order_relaxed);
  if (min_bytes == 0 || size < min_bytes) return false;
  g_refused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size) {
  if (refuse(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// asio takes its operations' memory from aligned_alloc.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (refuse(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = nullptr;
  return posix_memalign(&block, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0 ? block : nullptr;
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace quillmar::testing {

FailingAllocations::FailingAllocations(std::size_t min_bytes) {
  g_refused.store(0);
  g_min_bytes.store(min_bytes == 0 ? 1 : min_bytes);
}

FailingAllocations::~FailingAllocations() { g_min_bytes.store(0); }

std::size_t FailingAllocations::refused() const { return g_refused.load(); }

}  // namespace quillmar::testing
