/*
 * Turns a failed provider call into the text an outcome keeps; an empty redacted message falls
 * back to a fixed one, and "..." marks truncation.
 */
#include "runtime_context/dispatch_error.hpp"

#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar::dispatch_error {

std::string outcome_error(const std::exception_ptr& failure, std::size_t max_bytes) {
  const std::string redacted = redact_error_text(exception_text(failure));
  return bounded_utf8(redacted.empty() ? "provider call failed" : redacted, max_bytes, "...");
}

}  // namespace quillmar::dispatch_error
