#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime_context/dispatch_error.hpp"

using quillmar::dispatch_error::outcome_error;
using quillmar::dispatch_error::scrub_credentials;

TEST(DispatchError, MasksTheCredentialsAMessageQuotes) {
  EXPECT_EQ(scrub_credentials("HTTP 401\nAuthorization: Bearer sk-abcdef0123456789\nHost: x"),
            "HTTP 401\nAuthorization: [redacted]\nHost: x");
  EXPECT_EQ(scrub_credentials(R"({"headers": {"x-api-key": "k-123456", "accept": "json"}})"),
            R"({"headers": {"x-api-key": "[redacted]", "accept": "json"}})");
  EXPECT_EQ(scrub_credentials("url?api_key=abc123&q=1; password = hunter2, next"),
            "url?api_key=[redacted]&q=1; password = [redacted], next");
  EXPECT_EQ(scrub_credentials("token rejected: bearer eyJhbGciOiJIUzI1NiJ9.e30.x"), "token rejected: bearer [redacted]");
}

TEST(DispatchError, LeavesOrdinaryTextAlone) {
  for (const std::string text : {"bearer of bad news", "the secret of success", "apikeys are rotated",
                                 "no authorization given", "password"}) {
    EXPECT_EQ(scrub_credentials(text), text);
  }
}

TEST(DispatchError, OutcomeErrorsAreBoundedValidText) {
  const std::string long_message = "Authorization: Bearer abcdefghijkl " + std::string(5000, 'x') + "\xff";
  const std::string error = outcome_error(std::make_exception_ptr(std::runtime_error(long_message)), 1024);
  EXPECT_LE(error.size(), 1024u);
  EXPECT_EQ(error.rfind("Authorization: [redacted]", 0), 0u);
  EXPECT_EQ(outcome_error(std::make_exception_ptr(std::runtime_error("")), 1024), "provider call failed");
  EXPECT_EQ(outcome_error(std::make_exception_ptr(42), 1024), "non-standard exception");
}
