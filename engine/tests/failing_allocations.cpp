/*
 * Replaces the global operator new family and aligned_alloc so that tests can make allocations
 * fail on demand. Process-wide atomics hold the active mode, which is either a byte threshold or a
 * single nth request counted across threads. refuse() consults that mode for each request, and a
 * thread-local flag exempts chosen threads. The FailingAllocations constructors refill the
 * machinery reserve and arm a mode, and the destructor disarms it again. A refused aligned_alloc
 * falls back to the reserve unless the guard marks the reserve as spent.
 */
#include "failing_allocations.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "quillmar_core/machinery_memory.hpp"

namespace {

std::atomic<std::size_t> g_min_bytes{0};  // 0: nothing fails
std::atomic<std::size_t> g_refused{0};
std::atomic<std::size_t> g_nth{0};  // 0: no single request is waited for
std::atomic<std::size_t> g_counted{0};
thread_local bool t_exempt = false;
std::atomic<bool> g_reserve_spent{false};

bool refuse(std::size_t size) {
  if (t_exempt) return false;
  if (g_nth.load(std::memory_order_relaxed) != 0) {
    // In nth mode each non-exempt request takes a ticket from g_counted, and only the request
    // whose ticket equals nth is refused. With nth 3, the first two requests pass, the third fails
    // and later ones pass again; size plays no part here.
    if (g_counted.fetch_add(1) + 1 != g_nth.load()) return false;
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const std::size_t min_bytes = g_min_bytes.load(std::memory_order_relaxed);
  if (min_bytes == 0 || size < min_bytes) return false;
  g_refused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size) {
  if (refuse(size)) throw std::bad_alloc();
  // malloc(0) may return null, which would be read as exhaustion, so a zero-byte request asks for
  // one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// asio takes its operations' memory from aligned_alloc; a refused request is served from the
// reserve, as the extension's aligned_alloc does when the C library has no memory, unless the guard
// says the reserve is spent too.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (refuse(size)) return g_reserve_spent.load() ? nullptr : quillmar::take_reserved_block(alignment, size);
  return quillmar::allocate_machinery_block(alignment, size);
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

FailingAllocations::FailingAllocations(std::size_t min_bytes, ReserveSpent reserve) {
  quillmar::fill_machinery_reserve();  // as the extension does as it starts
  g_reserve_spent.store(reserve == ReserveSpent::Yes);
  g_refused.store(0);
  // A threshold of 0 means nothing fails, so 0 is raised to 1, which makes every request fail.
  g_min_bytes.store(min_bytes == 0 ? 1 : min_bytes);
}

FailingAllocations::FailingAllocations(Nth only) {
  quillmar::fill_machinery_reserve();
  g_refused.store(0);
  g_counted.store(0);
  // An nth of 0 would disarm counting, so it is raised to 1, failing the first request. This
  // constructor leaves g_reserve_spent as it was.
  g_nth.store(only.nth == 0 ? 1 : only.nth);
}

FailingAllocations::~FailingAllocations() {
  g_reserve_spent.store(false);
  g_min_bytes.store(0);
  // g_refused and g_counted keep their values here; each constructor resets them when it arms.
  g_nth.store(0);
}

void FailingAllocations::exempt_this_thread() { t_exempt = true; }

std::size_t FailingAllocations::refused() const { return g_refused.load(); }

}  // namespace quillmar::testing
