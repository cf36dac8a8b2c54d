#pragma once
// The child processes the engine starts, listed in one place so that the host's exit ends them all,
// whatever request is in flight to them and whatever thread waits on it.
//
// A child is started through a ChildProcess and held by it until reaped: the handle is the only
// place that signals or reaps that pid, so a reaped (possibly reused) pid is never signalled.
//
//   ChildProcess child([&] { return start_my_worker(); }, /*own_group=*/true,   // listed
//                      [&] { close_its_input(); });  // optional: the exit's polite request first
//   child.signal(SIGTERM); child.try_reap(); child.wait_until(deadline);       // its own use
//   child.end(grace);  // SIGTERM, `grace` to exit, SIGKILL; reaped on return
//   // ~ChildProcess: SIGKILL and reap when still running, then unlisted
//
// The engine never reaps its children any other way (no waitpid(-1) and no SIGCHLD set to SIG_IGN).
// end_child_processes, which the host calls once as it exits, closes the list: no child starts
// afterwards. In a child forked from this process, the parent's children are not its own: every
// handle made before the fork does nothing there (no signal, no wait) and the child's exit leaves
// them alone. The list's lock is taken by every fork, so a fork is safe whatever thread holds it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quillmar {

// Raised when a child process is asked for once the exit has ended the children.
class ChildProcessesClosed : public std::runtime_error {
 public:
  ChildProcessesClosed();
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `start`, which starts a child of this process and returns its pid (or throws, having
  // started none; it runs without the list's lock, so it may fork), and takes charge of that child.
  // `own_group`: the child leads a process group of its own, and signals go to the whole group (the
  // processes it started too). Throws ChildProcessesClosed, without running `start`, once the exit
  // has ended the children (and ends the child at once if it was started while they were being
  // ended). `ask_to_end`, when given, is how the exit asks the child to end before it signals it
  // (closing the child's input); it is called at most once, from the exiting thread, while the
  // handle lives, and must neither wait long nor make or drop a ChildProcess.
  ChildProcess(const std::function<pid_t()>& start, bool own_group, std::function<void()> ask_to_end = nullptr);
  // Kills (SIGKILL) and reaps the child when it is still running, then unlists it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept;
  // Sends `signal_number` unless the child has been reaped.
  void signal(int signal_number) noexcept;
  // Reaps the child if it has ended; true once it has been reaped.
  bool try_reap() noexcept;
  // True once reaped, waiting for that until `deadline` at most.
  bool wait_until(Clock::time_point deadline) noexcept;
  // SIGTERM, then SIGKILL when the child has not ended within `grace`; reaped on return.
  void end(std::chrono::milliseconds grace) noexcept;
  // The child's wait status once reaped; nullopt before, or when the status was lost.
  std::optional<int> exit_status() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// How long end_child_processes waits for the children it asked to end before it signals them, at
// most (and no later than its deadline).
constexpr std::chrono::milliseconds kChildAskGrace{1000};
// The SIGTERM wait end_child_processes grants at least, however little of the exit's grace is left.
constexpr std::chrono::milliseconds kChildTermGrace{500};

// Ends every listed child of this process: asks those that have a way to be asked (see
// ChildProcess) and waits for them up to kChildAskGrace, sends SIGTERM to every one still running;
// those still running at `deadline` (or kChildTermGrace after the SIGTERM, whichever is later) get
// SIGKILL; each is then reaped, waiting up to one more second (one that outlasts that is left to
// init). Closes the list first: no child starts afterwards. A request in flight to a child fails as
// the child's output closes. Never throws.
void end_child_processes(ChildProcess::Clock::time_point deadline) noexcept;

}  // namespace quillmar
