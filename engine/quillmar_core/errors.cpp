/*
 * Turns exceptions into message text: what() for a standard exception and fixed words otherwise.
 * It also makes text showable, with NUL bytes written as a backslash and a zero, tells a
 * cancellation whose message names kWorkNotKept, and builds the budget error's message.
 */
#include "quillmar_core/errors.hpp"

#include "quillmar_core/utf8.hpp"

namespace quillmar {

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-standard exception";
  }
}

std::string shown_text(std::string_view text) {
  const std::string valid = bounded_utf8(text, std::string::npos);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    // An embedded NUL becomes two characters, so "a\0b" is shown as the four characters a,
    // backslash, 0, b.
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote_text(std::string_view text) { return "'" + shown_text(text) + "'"; }

bool says_work_not_kept(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const graph::CancelledError& stop) {
    // BudgetExhaustedError derives from CancelledError and is judged here by its message too; any
    // other exception type gives false.
    return std::string_view(stop.what()).find(kWorkNotKept) != std::string_view::npos;
  } catch (...) {
    return false;
  }
}

}  // namespace quillmar

namespace quillmar::graph {

// For example, spent 1200, budget 1000, where "plan" and an empty `after` give "budget exhausted:
// 1200 of 1000 model tokens spent (plan)".
BudgetExhaustedError::BudgetExhaustedError(std::uint64_t spent, std::uint64_t budget, std::string where,
                                           const std::string& after)
    : CancelledError("budget exhausted: " + std::to_string(spent) + " of " + std::to_string(budget) +
                     " model tokens spent (" + where + ")" + after),
      spent_(spent),
      budget_(budget),
      where_(std::move(where)),
      after_(after) {}

}  // namespace quillmar::graph
