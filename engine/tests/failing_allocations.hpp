#pragma once
// Allocation failures on demand: the test binary replaces the global operator new (and the
// aligned_alloc that asio takes its operations' memory from), and while a FailingAllocations lives,
// every request of at least `min_bytes` made on any thread fails, as it would with memory exhausted.
// A refused aligned_alloc is served from the machinery reserve (quillmar_core/machinery_memory.hpp),
// as in the extension, unless the reserve is said to be spent too.
#include <cstddef>

namespace quillmar::testing {

class FailingAllocations {
 public:
  enum class ReserveSpent { No, Yes };
  explicit FailingAllocations(std::size_t min_bytes = 1, ReserveSpent reserve = ReserveSpent::No);
  // Only the `nth` request (counting from 1) made while the guard lives fails, on whichever thread
  // makes it, except threads that called exempt_this_thread().
  struct Nth {
    std::size_t nth;
  };
  explicit FailingAllocations(Nth only);
  // Requests made by the calling thread never fail (a test's own server).
  static void exempt_this_thread();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many requests were refused since this guard was made.
  std::size_t refused() const;
};

}  // namespace quillmar::testing
