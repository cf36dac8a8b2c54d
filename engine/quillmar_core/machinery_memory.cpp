#include "quillmar_core/machinery_memory.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quillmar {
namespace {

// Blocks of 64 bytes to kMaxReservedBlock, by powers of two. asio's operations and queued functions
// take a few hundred bytes; each block in use is one operation started (or one function queued)
// while the C library had no memory.
constexpr std::size_t kSmallestBlock = 64;
constexpr std::size_t kClasses = 7;  // 64 … 4096
constexpr std::array<std::size_t, kClasses> kKept = {128, 128, 128, 128, 128, 16, 16};
constexpr std::size_t kBlockAlignment = 64;
constexpr std::size_t kMostKept = 128;

struct Reserve {
  std::mutex mutex;  // guards the lists; a fork holds it
  std::array<std::array<void*, kMostKept>, kClasses> blocks{};
  std::array<std::size_t, kClasses> count{};
  std::atomic<std::size_t> missing{0};  // blocks short of kKept, over all classes
};

// Never destroyed: asio allocates around static destruction too.
Reserve& reserve() {
  static Reserve* const made = [] {
    auto* r = new Reserve();
    for (std::size_t k = 0; k < kClasses; ++k) r->missing += kKept[k];
    pthread_atfork([] { reserve().mutex.lock(); }, [] { reserve().mutex.unlock(); },
                   [] { reserve().mutex.unlock(); });
    return r;
  }();
  return *made;
}

std::size_t class_of(std::size_t size) noexcept {
  std::size_t k = 0;
  for (std::size_t block = kSmallestBlock; block < size; block <<= 1) ++k;
  return k;
}

void* allocate(std::size_t alignment, std::size_t size) noexcept {
  void* block = nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return posix_memalign(&block, alignment, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

// Tops the reserve up by up to `budget` blocks; never waits for another thread doing the same.
void refill(std::size_t budget) noexcept {
  Reserve& r = reserve();
  if (r.missing.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(r.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (std::size_t k = 0; k < kClasses && budget > 0; ++k) {
    while (r.count[k] < kKept[k] && budget > 0) {
      void* block = allocate(kBlockAlignment, kSmallestBlock << k);
      if (!block) return;
      r.blocks[k][r.count[k]++] = block;
      r.missing.fetch_sub(1, std::memory_order_relaxed);
      --budget;
    }
  }
}

}  // namespace

void* take_reserved_block(std::size_t alignment, std::size_t size) noexcept {
  if (size > kMaxReservedBlock || alignment > kBlockAlignment) return nullptr;
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  // The smallest class that fits and still holds a block.
  for (std::size_t k = class_of(size); k < kClasses; ++k) {
    if (r.count[k] == 0) continue;
    r.missing.fetch_add(1, std::memory_order_relaxed);
    return r.blocks[k][--r.count[k]];
  }
  return nullptr;
}

void* allocate_machinery_block(std::size_t alignment, std::size_t size) noexcept {
  if (void* block = allocate(alignment, size)) {
    refill(1);  // memory is there again: one block back into the reserve
    return block;
  }
  return take_reserved_block(alignment, size);
}

bool fill_machinery_reserve() noexcept {
  refill(static_cast<std::size_t>(-1));
  return reserve().missing.load() == 0;
}

}  // namespace quillmar
