#pragma once
// The error text an outcome receipt keeps of a failed provider call.
#include <exception>
#include <string>

namespace quillmar::dispatch_error {

// The failure's message as redact_error_text leaves it (no traceback, credentials masked), valid
// UTF-8, at most `max_bytes` bytes.
std::string outcome_error(const std::exception_ptr& failure, std::size_t max_bytes);

}  // namespace quillmar::dispatch_error
