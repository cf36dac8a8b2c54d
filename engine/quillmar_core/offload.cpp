#include "quillmar_core/offload.hpp"

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <mutex>

#include <asio/post.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar {
namespace {

struct Outcome {
  std::mutex mutex;
  bool done = false;
  std::string value;
  std::exception_ptr error;
};

}  // namespace

asio::awaitable<std::string> await_offloaded(asio::any_io_executor executor, std::function<std::string()> job,
                                             ToolExecutionContext context, std::string what) {
  const auto& token = context.cancel_token;
  if (token) token->throw_if_cancelled("run cancelled (before " + what + ")");

  auto outcome = std::make_shared<Outcome>();
  AsyncSignal finished;
  asio::post(executor, [outcome, finished, job = std::move(job)]() {
    std::string value;
    std::exception_ptr error;
    try {
      value = job();
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended: it must unwind
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->value = std::move(value);
      outcome->error = error;
    }
    finished.fire();
  });

  co_await await_signal_or_stop(finished, token, context.deadline);

  {
    std::lock_guard lock(outcome->mutex);
    if (outcome->done) {
      if (outcome->error) std::rethrow_exception(outcome->error);
      co_return std::move(outcome->value);
    }
  }
  throw stopped_while(context, what);
}

asio::awaitable<void> await_job(asio::any_io_executor executor, std::function<void()> job) {
  auto failure = std::make_shared<std::exception_ptr>();
  AsyncSignal finished;
  asio::post(executor, [failure, finished, job = std::move(job)]() {
    try {
      job();
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended: it must unwind
    } catch (...) {
      *failure = std::current_exception();
    }
    finished.fire();
  });
  co_await finished.wait();
  if (*failure) std::rethrow_exception(*failure);
}

}  // namespace quillmar
