#include "quillmar_core/child_processes.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace quillmar {

struct ChildProcess::State {
  pid_t owner = ::getpid();  // the process whose child it is; a forked child's handles are not its own
  pid_t pid = -1;
  bool own_group = false;
  std::function<void()> ask_to_end;  // called with the list's lock held
  bool asked = false;                // ask_to_end was called; guarded by the list's lock
  std::mutex mutex;  // guards reaped and status; held around waitpid and kill, never across a wait
  bool reaped = false;
  std::optional<int> status;
  std::list<std::shared_ptr<State>>::iterator listed;  // valid while listed

  bool ours() const noexcept { return owner == ::getpid(); }
};

namespace {

using State = ChildProcess::State;
using Clock = ChildProcess::Clock;

constexpr auto kPollInterval = std::chrono::milliseconds(5);
// How long the exit waits for killed children to be reaped before it leaves them to init.
constexpr auto kKilledReapWait = std::chrono::seconds(1);

// Never destroyed: children may be ended around static destruction. A fork holds the mutex.
struct Children {
  std::mutex mutex;  // guards everything below; taken before a State's, never after
  std::list<std::shared_ptr<State>> listed;
  std::size_t starting = 0;  // threads between asking for a child and listing it
  bool closed = false;       // the exit is ending the children: none starts any more
  bool ended = false;        // the exit has signalled the listed ones: one listed later is ended at once
};

Children& children() {
  static Children* const instance = [] {
    auto* made = new Children();
    // In the child, the threads that were starting children are the parent's.
    pthread_atfork([] { children().mutex.lock(); }, [] { children().mutex.unlock(); },
                   [] {
                     children().starting = 0;
                     children().mutex.unlock();
                   });
    return made;
  }();
  return *instance;
}

// Never signals a reaped pid, nor a child of another process (the parent of a forked child).
void send_signal(State& state, int signal_number) noexcept {
  if (!state.ours()) return;
  std::lock_guard lock(state.mutex);
  if (state.reaped) return;
  if (state.own_group && ::kill(-state.pid, signal_number) == 0) return;
  ::kill(state.pid, signal_number);
}

bool reap(State& state) noexcept {
  if (!state.ours()) return true;  // the parent's child: nothing of it to wait for here
  std::lock_guard lock(state.mutex);
  if (state.reaped) return true;
  int status = 0;
  const pid_t done = ::waitpid(state.pid, &status, WNOHANG);
  if (done == state.pid) {
    state.reaped = true;
    state.status = status;
  } else if (done < 0 && errno == ECHILD) {
    state.reaped = true;  // reaped by something else: its status is lost
  }
  return state.reaped;
}

bool reaped_by(State& state, Clock::time_point deadline) noexcept {
  while (!reap(state)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Runs `each` on every listed child of this process, with the list's lock held; true when every
// call returned true.
template <typename Each>
bool for_each_listed(Children& c, Each each) noexcept {
  std::lock_guard lock(c.mutex);
  bool all = true;
  for (const std::shared_ptr<State>& state : c.listed) {
    if (state->ours() && !each(*state)) all = false;
  }
  return all;
}

// Polls until every listed child (every one asked to end, with `asked_only`) is reaped or `deadline`
// passes; the lock is let go between passes, so handles being dropped meanwhile unlist themselves.
bool all_reaped_by(Children& c, Clock::time_point deadline, bool asked_only = false) noexcept {
  for (;;) {
    if (for_each_listed(c, [asked_only](State& state) { return (asked_only && !state.asked) || reap(state); })) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

ChildProcessesClosed::ChildProcessesClosed()
    : std::runtime_error("the process is exiting: no child process may be started any more") {}

ChildProcess::ChildProcess(const std::function<pid_t()>& start, bool own_group, std::function<void()> ask_to_end) {
  auto state = std::make_shared<State>();
  state->own_group = own_group;
  state->ask_to_end = std::move(ask_to_end);
  std::list<std::shared_ptr<State>> entry;  // made before the child starts: listing it allocates nothing
  entry.push_back(state);
  state->listed = entry.begin();
  Children& c = children();
  {
    std::lock_guard lock(c.mutex);
    if (c.closed) throw ChildProcessesClosed();
    ++c.starting;
  }
  try {
    state->pid = start();
  } catch (...) {
    std::lock_guard lock(c.mutex);
    --c.starting;
    throw;
  }
  bool ended = false;
  {
    std::lock_guard lock(c.mutex);
    --c.starting;
    ended = c.ended;
    if (!ended) c.listed.splice(c.listed.end(), entry);
  }
  if (ended) {  // started while the exit signalled the others: it goes the same way
    send_signal(*state, SIGKILL);
    reaped_by(*state, Clock::now() + kKilledReapWait);
    throw ChildProcessesClosed();
  }
  state_ = std::move(state);
}

ChildProcess::~ChildProcess() {
  State& state = *state_;
  if (!reap(state)) {
    send_signal(state, SIGKILL);
    reaped_by(state, Clock::time_point::max());
  }
  Children& c = children();
  std::lock_guard lock(c.mutex);
  c.listed.erase(state.listed);
}

pid_t ChildProcess::pid() const noexcept { return state_->pid; }

void ChildProcess::signal(int signal_number) noexcept { send_signal(*state_, signal_number); }

bool ChildProcess::try_reap() noexcept { return reap(*state_); }

bool ChildProcess::wait_until(Clock::time_point deadline) noexcept { return reaped_by(*state_, deadline); }

void ChildProcess::end(std::chrono::milliseconds grace) noexcept {
  if (reap(*state_)) return;
  send_signal(*state_, SIGTERM);
  if (reaped_by(*state_, Clock::now() + grace)) return;
  send_signal(*state_, SIGKILL);
  reaped_by(*state_, Clock::time_point::max());
}

std::optional<int> ChildProcess::exit_status() const noexcept {
  if (!state_->ours()) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

void end_child_processes(Clock::time_point deadline) noexcept {
  Children& c = children();
  {
    std::lock_guard lock(c.mutex);
    c.closed = true;
  }
  // A child being started is listed within moments: it is waited for, within the deadline. One
  // listed later still is ended by its own start.
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      if (c.starting == 0 || Clock::now() >= deadline) {
        c.ended = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for_each_listed(c, [](State& state) {
    if (state.ask_to_end && !reap(state)) {
      state.asked = true;
      try {
        std::function<void()> ask = std::move(state.ask_to_end);
        state.ask_to_end = nullptr;
        ask();
      } catch (...) {
      }
    }
    return true;
  });
  all_reaped_by(c, std::min(deadline, Clock::now() + kChildAskGrace), /*asked_only=*/true);
  for_each_listed(c, [](State& state) {
    send_signal(state, SIGTERM);
    return true;
  });
  if (all_reaped_by(c, std::max(deadline, Clock::now() + kChildTermGrace))) return;
  for_each_listed(c, [](State& state) {
    send_signal(state, SIGKILL);
    return true;
  });
  all_reaped_by(c, Clock::now() + kKilledReapWait);
}

}  // namespace quillmar
