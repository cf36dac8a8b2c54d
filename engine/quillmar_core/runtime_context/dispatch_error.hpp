#pragma once
// The error text an outcome receipt keeps of a failed provider call.
#include <exception>
#include <string>
#include <string_view>

namespace quillmar::dispatch_error {

// `text` with the values of credentials it quotes masked: authorization headers (to the end of
// their line), bearer tokens, and api-key, access-token, secret and password settings
// (`api_key=...`, `"x-api-key": "..."`).
std::string scrub_credentials(std::string_view text);

// The failure's message, credentials masked, valid UTF-8, at most `max_bytes` bytes.
std::string outcome_error(const std::exception_ptr& failure, std::size_t max_bytes);

}  // namespace quillmar::dispatch_error
