#pragma once
#include <stdexcept>

namespace quillmar {

// A turn whose mandatory input does not fit its token budget.
class ContextBudgetBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quillmar
