/*
 * Tests `ChildProcess` handles and `end_child_processes`. Each child is a shell that leads its own
 * session. Ending a child signals it and its group, escalates from SIGTERM to SIGKILL for a child
 * that ignores TERM, and reaps it. A forked copy of the process leaves its parent's children
 * alone. The process-wide shutdown first asks each child through its callback, then terminates,
 * then kills, and refuses to start any child afterwards. Tests that could hang run in a forked
 * child bounded by an alarm.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmar_core/child_processes.hpp"

// The environment passed on to `posix_spawn`.
extern char** environ;

using quillmar::ChildProcess;
using quillmar::ChildProcessesClosed;
using Clock = ChildProcess::Clock;

namespace {

// Starts `/bin/sh -c script` leading a session of its own, its input read from `input` and its output
// written to `output` when given.
pid_t start_shell(const std::string& script, int input = -1, int output = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With a new session, the shell's pid is also its process group id, so `kill(-pid, ...)` reaches
  // everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> words = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  // `argv` points into `words`, which must outlive the spawn call.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // `posix_spawn` returns its error code instead of setting `errno`.
  if (error != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

// Signal 0 only checks that the pid exists; an error other than ESRCH still counts as running. A
// zombie also answers, so false here means the child was reaped.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Runs `body` in a forked child (the exit closes the list of children for good) and expects it to
// return true.
template <typename Body>
void in_forked_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a hung child ends by the signal and fails the test
    // `_exit` skips the test framework's teardown and destructors inherited from the parent.
    _exit(body() ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A shell that ignores SIGTERM, started once it does.
struct IgnoringTerm {
  // The shell writes a newline here after installing its trap, so the test knows TERM is ignored
  // before ending it.
  int ready[2] = {-1, -1};
  IgnoringTerm() {
    // `O_CLOEXEC` keeps the pipe out of other spawned children. The `dup2` onto stdout still gives
    // the shell its write end.
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~IgnoringTerm() {
    ::close(ready[0]);
    ::close(ready[1]);
  }
  pid_t operator()() { return start_shell("trap '' TERM; echo; while :; do sleep 1; done", -1, ready[1]); }
  bool wait_ready() {
    char byte = 0;
    // Blocks until the shell's `echo` arrives.
    return ::read(ready[0], &byte, 1) == 1;
  }
};

}  // namespace

TEST(ChildProcess, EndKillsAChildThatIgnoresTermAndReapsIt) {
  IgnoringTerm start;
  ChildProcess child([&] { return start(); }, true);
  ASSERT_TRUE(start.wait_ready());
  // A running child cannot be reaped yet.
  EXPECT_FALSE(child.try_reap());
  // With a 100 ms grace period, the child ignoring TERM is killed with SIGKILL.
  child.end(std::chrono::milliseconds(100));
  EXPECT_TRUE(child.try_reap());
  ASSERT_TRUE(child.exit_status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*child.exit_status()) && WTERMSIG(*child.exit_status()) == SIGKILL);
  // Not running also shows it was reaped rather than left a zombie.
  EXPECT_FALSE(running(child.pid()));
}

TEST(ChildProcess, DroppingTheHandleEndsAndReapsItsChildAndItsGroup) {
  pid_t pid = -1;
  {
    ChildProcess child([] { return start_shell("sleep 600 & wait"); }, true);
    pid = child.pid();
  }
  // Leaving the scope ended and reaped the shell.
  EXPECT_FALSE(running(pid));
  // The group's other member (the sleep) got the signal too.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (::kill(-pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(-pid, 0), 0);
}

TEST(ChildProcess, AStartThatFailsListsNothing) {
  // A start that throws lets the error escape from the constructor.
  EXPECT_THROW(ChildProcess([]() -> pid_t { throw std::runtime_error("no"); }, false), std::runtime_error);
}

TEST(ChildProcess, AForkedChildNeitherSignalsNorEndsItsParentsChildren) {
  ChildProcess child([] { return start_shell("sleep 600"); }, true);
  in_forked_child([&] {
    child.signal(SIGKILL);
    quillmar::end_child_processes(Clock::now());
    // In the fork, reaping reports true with no exit status, and neither call touched the parent's
    // child.
    return child.try_reap() && !child.exit_status();
  });
  // Back in the parent, the child is still running.
  EXPECT_FALSE(child.try_reap());
  // Ends the child so the test leaves nothing behind.
  child.end(std::chrono::milliseconds(100));
}

TEST(ChildProcess, TheExitAsksThenTerminatesThenKillsEveryChildAndStartsNoneAfter) {
  in_forked_child([] {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return false;
    int asked = 0;
    // Ends when its input closes, as the exit asks.
    ChildProcess reading([&] { return start_shell("cat >/dev/null", input[0]); }, true, [&] {
      ++asked;
      ::close(input[1]);
    });
    ::close(input[0]);
    ChildProcess sleeping([] { return start_shell("sleep 600"); }, true);
    IgnoringTerm start;
    ChildProcess stubborn([&] { return start(); }, true);
    if (!start.wait_ready()) return false;
    // The one-second deadline bounds how long the ending waits before escalating.
    quillmar::end_child_processes(Clock::now() + std::chrono::seconds(1));
    const bool ended = reading.try_reap() && sleeping.try_reap() && stubborn.try_reap() && asked == 1;
    const auto status = [](const ChildProcess& child) { return child.exit_status().value_or(-1); };
    // Each child ended its own way: `cat` by exiting, `sleep` by SIGTERM, and the TERM-ignoring
    // shell by SIGKILL.
    const bool each_its_way = WIFEXITED(status(reading)) && WIFSIGNALED(status(sleeping)) &&
                              WTERMSIG(status(sleeping)) == SIGTERM && WIFSIGNALED(status(stubborn)) &&
                              WTERMSIG(status(stubborn)) == SIGKILL;
    bool started = false;
    try {
      // Once shutdown has run, construction throws `ChildProcessesClosed` before calling the start
      // function.
      ChildProcess late([&]() -> pid_t {
        started = true;
        return start_shell("true");
      }, false);
    } catch (const ChildProcessesClosed&) {
      return ended && each_its_way && !started;
    }
    return false;
  });
}
