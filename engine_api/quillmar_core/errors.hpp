#pragma once
// Engine exceptions that cross library boundaries.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmar {

// The message of a captured exception: what() of a standard one, "non-standard exception" for any
// other, "unknown error" for none.
std::string exception_text(const std::exception_ptr& error);

// `text` as an error message shows a name or id from outside (a thread, checkpoint, node, tool,
// hook or owner id): a NUL byte as \0 (a message is read up to its first NUL, so what follows it
// would be lost) and ill-formed UTF-8 as U+FFFD; every other character as it is.
std::string shown_text(std::string_view text);

// shown_text(text) between single quotes.
std::string quote_text(std::string_view text);

// What the error of a stopped run says, after the stop's own text, when the writes that were to keep
// its finished work failed: "; what <n> task(s) of step <k>" + kWorkNotKept + "<why>".
inline constexpr std::string_view kWorkNotKept = " got done was not kept: ";

// Whether `error` is a stop whose finished work was not all kept (its message says so).
bool says_work_not_kept(const std::exception_ptr& error);

// A provider was refused with HTTP 429 or an equivalent; `retry_after_seconds` is -1 when unknown.
class RateLimitError : public std::runtime_error {
 public:
  RateLimitError(const std::string& message, int retry_after_seconds)
      : std::runtime_error(message), retry_after_seconds_(retry_after_seconds) {}
  int retry_after_seconds() const noexcept { return retry_after_seconds_; }

 private:
  int retry_after_seconds_;
};

namespace graph {

// A run, node, tool or provider call stopped by its cancel token, deadline or token budget.
class CancelledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run's model_token_budget is spent: "budget exhausted: <spent> of <budget> model tokens spent
// (<where>)<after>". The outermost run of a tree tells it with what the whole tree billed, and
// `after` says what the stop could not keep.
class BudgetExhaustedError : public CancelledError {
 public:
  BudgetExhaustedError(std::uint64_t spent, std::uint64_t budget, std::string where, const std::string& after = {});
  std::uint64_t spent() const noexcept { return spent_; }
  std::uint64_t budget() const noexcept { return budget_; }
  const std::string& where() const noexcept { return where_; }
  const std::string& after() const noexcept { return after_; }

 private:
  std::uint64_t spent_;
  std::uint64_t budget_;
  std::string where_;
  std::string after_;
};

// A call that an owner or receipt boundary refuses: retrying cannot change the answer, so a node
// that fails with it is never retried.
class BoundaryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A condition returned a key that its edge does not route.
class RouteMissingError : public std::runtime_error {
 public:
  RouteMissingError(const std::string& message, std::string node, std::string condition, std::string key)
      : std::runtime_error(message), node_(std::move(node)), condition_(std::move(condition)), key_(std::move(key)) {}
  const std::string& node() const noexcept { return node_; }
  const std::string& condition() const noexcept { return condition_; }
  const std::string& key() const noexcept { return key_; }

 private:
  std::string node_;
  std::string condition_;
  std::string key_;
};

}  // namespace graph
}  // namespace quillmar
