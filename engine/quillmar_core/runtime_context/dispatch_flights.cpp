/*
 * Keeps one shared Flight per dispatch id: the first join leads, and later joins follow until the
 * lead lands.
 */
#include "runtime_context/dispatch_flights.hpp"

namespace quillmar {

DispatchFlights::Place DispatchFlights::join(const std::string& dispatch_id) {
  std::lock_guard lock(mutex_);
  auto [it, added] = flights_.try_emplace(dispatch_id);
  if (added) it->second = std::make_shared<Flight>();
  return Place{it->second, added};
}

void DispatchFlights::Lead::land() noexcept {
  if (!flight_) return;
  std::shared_ptr<Flight> flight = std::move(flight_);
  {
    std::lock_guard lock(flights_->mutex_);
    auto it = flights_->flights_.find(dispatch_id_);
    // The entry is erased only if the map still holds this flight, so a newer flight under the
    // same id is kept.
    if (it != flights_->flights_.end() && it->second == flight) flights_->flights_.erase(it);
  }
  std::vector<AsyncSignal> waiting;
  {
    std::lock_guard lock(flight->mutex);
    flight->landed = true;
    waiting.swap(flight->waiting);
  }
  // Signals fire after both locks are released, so woken followers never wait on those locks.
  for (const auto& signal : waiting) signal.fire();
}

asio::awaitable<void> DispatchFlights::follow(std::shared_ptr<Flight> flight, std::shared_ptr<graph::CancelToken> stop) {
  AsyncSignal landed;
  {
    std::lock_guard lock(flight->mutex);
    // Checked under the flight's lock, which land also takes, so a follower cannot register after
    // the last signal has fired; the lock is released before suspending.
    if (flight->landed) co_return;
    flight->waiting.push_back(landed);
  }
  co_await await_signal_or_stop(landed, std::move(stop), std::nullopt);
}

}  // namespace quillmar
