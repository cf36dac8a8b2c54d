#pragma once
// The one bound on every pool the engine sizes from a caller's number: worker threads, tool
// threads, database connections and the threads serving them.
#include <cstddef>

namespace quillmar {

inline constexpr std::size_t kMaxPoolSize = 1024;

// Throws std::invalid_argument ("<what> must be at most 1024, not <n>") when n exceeds kMaxPoolSize.
void check_pool_size(std::size_t n, const char* what);

}  // namespace quillmar
