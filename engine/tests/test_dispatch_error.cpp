/*
 * Checks the text outcome_error makes from a caught exception under a 1024-byte limit. A long
 * message is cut to fit, has its bearer credential redacted and must stay valid text despite a
 * trailing byte that is not UTF-8. An empty message gets a fixed fallback, a traceback keeps only
 * its first line, and a thrown int gets its own fixed text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime_context/dispatch_error.hpp"

using quillmar::dispatch_error::outcome_error;

TEST(DispatchError, OutcomeErrorsAreBoundedValidText) {
  const std::string long_message = "Authorization: Bearer abcdefghijkl " + std::string(5000, 'x') + "\xff";
  const std::string error = outcome_error(std::make_exception_ptr(std::runtime_error(long_message)), 1024);
  EXPECT_LE(error.size(), 1024u);
  EXPECT_EQ(error.rfind("Authorization: [redacted]", 0), 0u);
  EXPECT_EQ(outcome_error(std::make_exception_ptr(std::runtime_error("")), 1024), "provider call failed");
  EXPECT_EQ(outcome_error(std::make_exception_ptr(std::runtime_error("KeyError: 'x'\n\nAt:\n  /a.py(1): f\n")), 1024),
            "KeyError: 'x'");
  EXPECT_EQ(outcome_error(std::make_exception_ptr(42), 1024), "non-standard exception");
}
