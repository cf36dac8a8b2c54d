#pragma once
// The dispatches a controller has in flight, by dispatch id. A call that finds its turn's dispatch
// in flight waits for it to settle and then reads the outcome, instead of sending the same
// dispatch again (which the receipt store would refuse as admitted and unsettled).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/cancel_token.hpp"

namespace quillmar {

class DispatchFlights {
 public:
  struct Flight {
    std::mutex mutex;
    bool landed = false;
    std::vector<AsyncSignal> waiting;
  };

  // The caller's place on `dispatch_id`: it leads (and must land) when no other call has it in
  // flight; else it follows the flight that has.
  struct Place {
    std::shared_ptr<Flight> flight;
    bool leads = false;
  };

  // Lands the flight it leads when destroyed (or earlier, by land()).
  class Lead {
   public:
    Lead(DispatchFlights& flights, std::string dispatch_id, std::shared_ptr<Flight> flight)
        : flights_(&flights), dispatch_id_(std::move(dispatch_id)), flight_(std::move(flight)) {}
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    ~Lead() { land(); }
    void land() noexcept;

   private:
    DispatchFlights* flights_;
    std::string dispatch_id_;
    std::shared_ptr<Flight> flight_;
  };

  Place join(const std::string& dispatch_id);
  // Until `flight` lands or `stop` is cancelled.
  static asio::awaitable<void> follow(std::shared_ptr<Flight> flight, std::shared_ptr<graph::CancelToken> stop);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
};

}  // namespace quillmar
