#include "runtime_context/dispatch_error.hpp"

#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar::dispatch_error {
namespace {

// Redaction reads at most this much of a message; the kept error is far shorter.
constexpr std::size_t kMaxRedactedBytes = 16 * 1024;

}  // namespace

std::string outcome_error(const std::exception_ptr& failure, std::size_t max_bytes) {
  const std::string message = exception_text(failure);
  const std::string redacted = redact_error_text(utf8_prefix(message, kMaxRedactedBytes));
  return bounded_utf8(redacted.empty() ? "provider call failed" : redacted, max_bytes, "...");
}

}  // namespace quillmar::dispatch_error
