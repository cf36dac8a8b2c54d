#include "quillmar_core/tool_execution_policy.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <exception>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <new>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/tool_resource_limiter.hpp"

namespace quillmar {
namespace {

[[noreturn]] void invalid(const std::string& problem) {
  throw std::invalid_argument("tool execution policy: " + problem);
}

// Walks a resource key template, handing its literal text and placeholder names to the two
// callbacks in order. Throws std::invalid_argument for an empty or malformed template.
template <typename Literal, typename Placeholder>
void scan_template(std::string_view text, Literal&& literal, Placeholder&& placeholder) {
  if (text.empty()) invalid("resource_key_template must not be empty");
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find_first_of("{}", at);
    if (open == std::string_view::npos) {
      literal(text.substr(at));
      return;
    }
    if (text[open] == '}') invalid("resource_key_template has a '}' without a '{' before it");
    literal(text.substr(at, open - at));
    const std::size_t close = text.find_first_of("{}", open + 1);
    if (close == std::string_view::npos || text[close] == '{')
      invalid("resource_key_template has a '{' without its '}'");
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const bool argument = name.size() > 5 && name.substr(0, 5) == "args.";
    if (name != "tool" && name != "thread_id" && !argument)
      invalid("resource_key_template has an unknown placeholder '{" + std::string(name) +
              "}' (known: {tool}, {thread_id}, {args.NAME})");
    placeholder(name);
    at = close + 1;
  }
}

// The place a ticket holds in a run tree's lineage: the turn of a lane, or the lead of a flight.
std::string turn_place(const std::string& key) { return std::string("tool turn") + '\0' + key; }
std::string flight_place(const std::string& key) { return std::string("tool flight") + '\0' + key; }

std::string argument_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  try {
    return canonical_json(value);
  } catch (const std::exception&) {
    return value.dump();
  }
}

}  // namespace

// ---- policies and the registry --------------------------------------------------------------------

void ToolExecutionPolicy::validate() const {
  if (static_cast<std::uint8_t>(concurrency) > static_cast<std::uint8_t>(ToolConcurrency::ExternalLimited))
    invalid("unknown concurrency value " + std::to_string(static_cast<int>(concurrency)));
  if (capacity == 0) invalid("capacity must be at least 1");
  if (max_pending == 0) invalid("max_pending must be at least 1");
  scan_template(resource_key_template, [](std::string_view) {}, [](std::string_view) {});
}

std::string ToolExecutionPolicy::resource_key(std::string_view tool, std::string_view thread_id,
                                              const json& args) const {
  std::string key;
  scan_template(
      resource_key_template, [&](std::string_view text) { key += text; },
      [&](std::string_view name) {
        if (name == "tool") {
          key += tool;
        } else if (name == "thread_id") {
          key += thread_id;
        } else {
          key += argument_text(json_member(args, name.substr(5)));
        }
      });
  return key;
}

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
  policy.validate();
  std::lock_guard lock(mutex_);
  policies_.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
  std::lock_guard lock(mutex_);
  policies_.erase(std::string(tool_name));
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
  policy.validate();
  std::lock_guard lock(mutex_);
  default_policy_ = std::move(policy);
}

ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
  std::lock_guard lock(mutex_);
  auto it = policies_.find(std::string(tool_name));
  return it == policies_.end() ? default_policy_ : it->second;
}

std::shared_ptr<ToolResourceLimiter> ToolExecutionPolicyRegistry::limiter() const {
  std::lock_guard lock(mutex_);
  if (!limiter_) limiter_ = std::make_shared<ToolResourceLimiter>();
  return limiter_;
}

// ---- the limiter's state ----------------------------------------------------------------------------

namespace {

// A call waiting for a slot of a lane.
struct Waiter {
  std::uint32_t limit = 1;
  bool admitted = false;  // a slot was handed to it; it must give the slot back
  AsyncSignal signal;
};

// The calls that hold or wait for one limited resource. A call is let in when it is first in line
// and fewer calls than its own limit are running.
struct Lane {
  std::uint32_t running = 0;
  std::deque<std::shared_ptr<Waiter>> waiting;
};

// One execution that identical calls share.
struct Flight {
  bool done = false;       // value or error holds the outcome
  bool abandoned = false;  // the execution was cancelled: whoever waits runs the call itself
  std::string value;
  std::exception_ptr error;
  std::uint32_t joiners = 0;
  std::vector<AsyncSignal> wake;
};

}  // namespace

struct ToolResourceLimiter::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mutex;  // never held while calling out or resuming a coroutine
  std::unordered_map<std::string, Lane> lanes;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;

  // In a forked child: the calls that ran, waited or were shared here are the parent's, on threads
  // the child does not have. They are left behind (never touched again), so the child's calls take
  // their turns as though none were running. Needs the mutex.
  // In a forked child's handler: the parent's lanes and flights are left behind, made anew over them
  // in place (no allocation, nothing destroyed).
  void abandon_parents_calls() noexcept {
    new (&lanes) std::unordered_map<std::string, Lane>();
    new (&flights) std::unordered_map<std::string, std::shared_ptr<Flight>>();
  }

  // Lets in the waiters at the front of the lane that fit; returns their signals to fire once the
  // lock is released. Drops the lane when it has gone idle.
  // Room for the signals is made before the lane changes, so a failure to get it changes nothing.
  std::vector<AsyncSignal> admit(const std::string& key) {
    std::vector<AsyncSignal> wake;
    auto it = lanes.find(key);
    if (it == lanes.end()) return wake;
    Lane& lane = it->second;
    std::uint32_t running = lane.running;
    std::size_t fitting = 0;
    for (const auto& waiter : lane.waiting) {
      if (running >= waiter->limit) break;
      ++running;
      ++fitting;
    }
    wake.reserve(fitting);
    while (!lane.waiting.empty() && lane.running < lane.waiting.front()->limit) {
      std::shared_ptr<Waiter> next = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      next->admitted = true;
      ++lane.running;
      wake.push_back(next->signal);
    }
    if (lane.running == 0 && lane.waiting.empty()) lanes.erase(it);
    return wake;
  }
};

namespace {

// Every limiter's state. A fork holds their mutexes (after this registry's), so that no child copy
// is locked mid-change, and the child abandons what each holds of the parent's calls.
struct LimiterStates {
  std::mutex mutex;
  std::unordered_set<ToolResourceLimiter::State*> all;
};

LimiterStates& limiter_states() {
  static LimiterStates* const made = [] {
    auto* fresh = new LimiterStates();
    pthread_atfork(
        [] {
          limiter_states().mutex.lock();
          for (auto* state : limiter_states().all) state->mutex.lock();
        },
        [] {
          for (auto* state : limiter_states().all) state->mutex.unlock();
          limiter_states().mutex.unlock();
        },
        [] {
          for (auto* state : limiter_states().all) {
            state->abandon_parents_calls();
            state->mutex.unlock();
          }
          limiter_states().mutex.unlock();
        });
    return fresh;
  }();
  return *made;
}

}  // namespace

ToolResourceLimiter::State::State() {
  LimiterStates& states = limiter_states();
  std::lock_guard lock(states.mutex);
  states.all.insert(this);
}

ToolResourceLimiter::State::~State() {
  LimiterStates& states = limiter_states();
  std::lock_guard lock(states.mutex);
  states.all.erase(this);
}

ToolResourceLimiter::ToolResourceLimiter() : state_(std::make_shared<State>()) {}
ToolResourceLimiter::~ToolResourceLimiter() = default;

std::shared_ptr<ToolResourceLimiter> ToolResourceLimiter::process_default() {
  static const auto limiter = std::make_shared<ToolResourceLimiter>();
  return limiter;
}

// ---- tickets ------------------------------------------------------------------------------------------

namespace {

// An admitted call's slot, given back when the last holder lets go: the call's wait, and work of the
// call that runs on after its run stopped waiting for it (ToolExecutionContext::occupancy).
struct SlotOccupancy {
  std::shared_ptr<ToolResourceLimiter::State> limiter;
  std::string key;

  ~SlotOccupancy() {
    std::vector<AsyncSignal> wake;
    try {
      std::lock_guard lock(limiter->mutex);
      if (auto it = limiter->lanes.find(key); it != limiter->lanes.end()) --it->second.running;
      wake = limiter->admit(key);
    } catch (...) {
      // With memory exhausted, waiters the slot would have let in wait for the next one freed.
    }
    for (auto& signal : wake) signal.fire();
  }
};

}  // namespace

class ToolTicket {
 public:
  enum class Mode { Free, Slot, Leader, Joiner, Refused };

  Mode mode = Mode::Free;
  std::string tool;
  std::string refusal;
  std::shared_ptr<ToolResourceLimiter::State> limiter;
  std::string key;
  std::shared_ptr<Waiter> waiter;  // Slot: set while the call waits in line
  bool holds_slot = false;         // Slot: admitted and not yet released
  std::shared_ptr<Flight> flight;  // Leader and Joiner
  AsyncSignal joined;              // Joiner: fired when the flight ends
  bool settled = false;            // Leader: the flight has ended; Joiner: it has left
  std::uint64_t queue_timeout_ms = 0;
  std::shared_ptr<graph::CancelToken> cancel_token;
  std::shared_ptr<graph::CancelToken> budget_cancel_token;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const void> occupancy;  // Slot: set while the call runs

  // With memory exhausted, waiters the slot would have let in wait for the next one freed.
  ~ToolTicket() {
    try {
      leave();
    } catch (...) {
    }
  }

  // Gives back whatever the ticket still holds: its slot, its place in line, the flight it leads
  // (whose joiners then run the call themselves) or its place among a flight's joiners.
  void leave() {
    std::vector<AsyncSignal> wake;
    {
      if (!limiter) return;
      std::lock_guard lock(limiter->mutex);
      switch (mode) {
        case Mode::Slot:
          if (waiter && waiter->admitted) holds_slot = true;
          if (holds_slot) {
            holds_slot = false;
            if (auto it = limiter->lanes.find(key); it != limiter->lanes.end()) --it->second.running;
          } else if (waiter) {
            if (auto it = limiter->lanes.find(key); it != limiter->lanes.end()) {
              auto& line = it->second.waiting;
              line.erase(std::remove(line.begin(), line.end(), waiter), line.end());
            }
          }
          waiter.reset();
          wake = limiter->admit(key);
          break;
        case Mode::Leader:
          if (!settled) wake = end_flight(true);
          break;
        case Mode::Joiner:
          if (!settled && !flight->done && !flight->abandoned && flight->joiners > 0) --flight->joiners;
          settled = true;
          break;
        default:
          break;
      }
    }
    for (auto& signal : wake) signal.fire();
  }

  // Leader: ends the flight with its outcome, or as abandoned. Needs the limiter's lock.
  std::vector<AsyncSignal> end_flight(bool abandon, std::string value = {}, std::exception_ptr error = nullptr) {
    settled = true;
    if (auto it = limiter->flights.find(key); it != limiter->flights.end() && it->second == flight)
      limiter->flights.erase(it);
    flight->abandoned = abandon;
    flight->done = !abandon;
    flight->value = std::move(value);
    flight->error = std::move(error);
    return std::move(flight->wake);
  }

  // Waits until `signal` fires, a token is cancelled, the deadline passes or the queue timeout
  // runs out, whichever comes first.
  asio::awaitable<void> wait(const AsyncSignal& signal) const {
    std::uint64_t cancel_id = 0;
    std::uint64_t budget_id = 0;
    if (cancel_token) cancel_id = cancel_token->on_cancel([signal] { signal.fire(); });
    if (budget_cancel_token) budget_id = budget_cancel_token->on_cancel([signal] { signal.fire(); });
    std::optional<std::chrono::steady_clock::time_point> until = deadline;
    if (queue_timeout_ms > 0) {
      auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(queue_timeout_ms);
      until = until ? std::min(*until, limit) : limit;
    }
    std::optional<asio::steady_timer> timer;
    if (until) {
      timer.emplace(co_await asio::this_coro::executor, *until);
      timer->async_wait([signal](const std::error_code& error) {
        if (!error) signal.fire();
      });
    }
    co_await signal.wait();
    if (timer) timer->cancel();
    if (cancel_token) cancel_token->remove_callback(cancel_id);
    if (budget_cancel_token) budget_cancel_token->remove_callback(budget_id);
  }

  // Why a wait ended without a turn: the run stopped, or the queue timeout ran out.
  [[noreturn]] void throw_unserved() const {
    const std::string at = " (while tool " + quote_text(tool) + " waited for its turn)";
    // The run's token is cancelled at its deadline too: the deadline is looked at first.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) throw graph::CancelledError("deadline exceeded" + at);
    if (cancel_token && cancel_token->is_cancelled()) throw graph::CancelledError("run cancelled" + at);
    if (budget_cancel_token && budget_cancel_token->is_cancelled()) throw graph::CancelledError("budget exhausted" + at);
    throw ToolRefused("tool " + quote_text(tool) + " was not run: it waited longer than " +
                      std::to_string(queue_timeout_ms) + " ms for its turn");
  }
};

// ---- the controller -----------------------------------------------------------------------------

ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config) : config_(std::move(config)) {
  limiter_ = config_.limiter    ? config_.limiter
             : config_.policies ? config_.policies->limiter()
                                : ToolResourceLimiter::process_default();
}

std::shared_ptr<ToolExecutionPolicyRegistry> ToolExecutionController::policies() const { return config_.policies; }

ToolExecutionPolicy ToolExecutionController::resolve(std::string_view tool_name) const {
  return config_.policies ? config_.policies->resolve(tool_name) : ToolExecutionPolicy{};
}

std::shared_ptr<ToolExecutionController> ToolExecutionController::process_default() {
  static const auto controller = std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{});
  return controller;
}

std::shared_ptr<ToolTicket> ToolExecutionController::enter(const ToolInvocation& invocation) const {
  const ToolExecutionPolicy policy = resolve(invocation.tool);
  auto ticket = std::make_shared<ToolTicket>();
  ticket->tool = invocation.tool;
  ticket->cancel_token = invocation.cancel_token;
  ticket->budget_cancel_token = invocation.budget_cancel_token;
  ticket->deadline = invocation.deadline;
  ticket->queue_timeout_ms = policy.queue_timeout_ms;
  if (policy.concurrency == ToolConcurrency::Reentrant) return ticket;

  const std::string crowded = "tool " + quote_text(invocation.tool) +
                              " was not run: too many calls are waiting for it (max_pending " +
                              std::to_string(policy.max_pending) + ")";
  auto& state = *limiter_->state();

  if (policy.concurrency == ToolConcurrency::SingleFlight) {
    // A result is never handed to another owner, nor to a call served by another tool: both lead
    // the key, the owner with its length, so that no text after them can make two keys alike.
    ticket->key = std::to_string(reinterpret_cast<std::uintptr_t>(invocation.tool_identity));
    ticket->key += ':' + std::to_string(invocation.owner_scope.size()) + ':' + invocation.owner_scope;
    ticket->key += policy.resource_key(invocation.tool, invocation.thread_id, invocation.args);
    ticket->key += '\0';
    ticket->key += invocation.tool;
    ticket->key += '\0';
    ticket->key += argument_text(invocation.args);
    // A call made inside the execution it would join runs by itself: joining would wait for itself.
    if (holds_place(invocation.lineage, &state, flight_place(ticket->key))) {
      ticket->key.clear();
      return ticket;
    }
    std::lock_guard lock(state.mutex);
    auto& flight = state.flights[ticket->key];
    if (!flight) {
      flight = std::make_shared<Flight>();
      ticket->mode = ToolTicket::Mode::Leader;
    } else if (flight->joiners >= policy.max_pending) {
      ticket->mode = ToolTicket::Mode::Refused;
      ticket->refusal = crowded;
      return ticket;
    } else {
      ++flight->joiners;
      flight->wake.push_back(ticket->joined);
      ticket->mode = ToolTicket::Mode::Joiner;
    }
    ticket->flight = flight;
    ticket->limiter = limiter_->state();
    return ticket;
  }

  // Exclusive limits the tool as a whole; the other kinds limit the resource its key names.
  std::uint32_t limit = 1;
  if (policy.concurrency == ToolConcurrency::Capacity || policy.concurrency == ToolConcurrency::ExternalLimited)
    limit = std::max<std::uint32_t>(policy.capacity, 1);
  ticket->key = policy.concurrency == ToolConcurrency::Exclusive
                    ? std::string("exclusive") + '\0' + invocation.tool
                    : std::string("resource") + '\0' +
                          policy.resource_key(invocation.tool, invocation.thread_id, invocation.args);
  // A call made inside a call that holds this turn runs on that call's turn: it is part of that call.
  if (holds_place(invocation.lineage, &state, turn_place(ticket->key))) {
    ticket->key.clear();
    return ticket;
  }
  std::lock_guard lock(state.mutex);
  Lane& lane = state.lanes[ticket->key];
  if (lane.waiting.empty() && lane.running < limit) {
    ++lane.running;
    ticket->holds_slot = true;
  } else if (lane.waiting.size() >= policy.max_pending) {
    ticket->mode = ToolTicket::Mode::Refused;
    ticket->refusal = crowded;
    return ticket;
  } else {
    ticket->waiter = std::make_shared<Waiter>();
    ticket->waiter->limit = limit;
    lane.waiting.push_back(ticket->waiter);
  }
  ticket->mode = ToolTicket::Mode::Slot;
  ticket->limiter = limiter_->state();
  return ticket;
}

std::shared_ptr<const void> ToolExecutionController::occupancy(const std::shared_ptr<ToolTicket>& ticket) {
  return ticket ? ticket->occupancy : nullptr;
}

std::shared_ptr<const DispatchLineage> ToolExecutionController::lineage_inside(
    const std::shared_ptr<ToolTicket>& ticket, std::shared_ptr<const DispatchLineage> outer) {
  if (!ticket || !ticket->limiter) return outer;
  switch (ticket->mode) {
    case ToolTicket::Mode::Slot:
      return holding_place(std::move(outer), ticket->limiter, turn_place(ticket->key));
    case ToolTicket::Mode::Leader:
      return holding_place(std::move(outer), ticket->limiter, flight_place(ticket->key));
    default:
      return outer;
  }
}

asio::awaitable<std::optional<std::string>> ToolExecutionController::execute(std::shared_ptr<ToolTicket> ticket,
                                                                             Execution execution) {
  ToolTicket& t = *ticket;
  std::optional<std::string> value;
  std::exception_ptr error;
  switch (t.mode) {
    case ToolTicket::Mode::Refused:
      throw ToolRefused(t.refusal);

    case ToolTicket::Mode::Free:
      value = co_await execution();
      co_return value;

    case ToolTicket::Mode::Slot: {
      if (t.waiter) {
        AsyncSignal turn = t.waiter->signal;
        co_await t.wait(turn);
        bool admitted = false;
        {
          std::lock_guard lock(t.limiter->mutex);
          admitted = t.waiter->admitted;
          if (admitted) {
            t.holds_slot = true;
            t.waiter.reset();
          }
        }
        if (!admitted) {
          t.leave();
          t.throw_unserved();
        }
      }
      // From here the slot is the occupancy's: whatever of the call runs on after this wait keeps it.
      {
        auto occupancy = std::make_shared<SlotOccupancy>();
        occupancy->limiter = t.limiter;
        occupancy->key = t.key;
        std::lock_guard lock(t.limiter->mutex);
        t.holds_slot = false;
        t.occupancy = std::move(occupancy);
      }
      try {
        value = co_await execution();
      } catch (...) {
        error = std::current_exception();
      }
      t.occupancy.reset();
      t.leave();
      if (error) std::rethrow_exception(error);
      co_return value;
    }

    case ToolTicket::Mode::Leader: {
      try {
        value = co_await execution();
      } catch (...) {
        error = std::current_exception();
      }
      // Another run's stop, or a call that did not run, is no outcome for the joiners.
      bool abandon = !error && !value;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const graph::CancelledError&) {
          abandon = true;
        } catch (...) {
        }
      }
      std::vector<AsyncSignal> wake;
      {
        std::lock_guard lock(t.limiter->mutex);
        wake = t.end_flight(abandon, value.value_or(std::string()), error);
      }
      for (auto& signal : wake) signal.fire();
      if (error) std::rethrow_exception(error);
      co_return value;
    }

    case ToolTicket::Mode::Joiner: {
      AsyncSignal ended = t.joined;
      co_await t.wait(ended);
      bool shared = false;
      bool run_alone = false;
      {
        std::lock_guard lock(t.limiter->mutex);
        shared = t.flight->done;
        run_alone = t.flight->abandoned;
        if (shared) {
          value = t.flight->value;
          error = t.flight->error;
        }
        if (shared || run_alone) t.settled = true;
      }
      if (shared) {
        if (error) std::rethrow_exception(error);
        co_return value;
      }
      if (!run_alone) {
        t.leave();
        t.throw_unserved();
      }
      value = co_await execution();
      co_return value;
    }
  }
  co_return value;
}

}  // namespace quillmar
