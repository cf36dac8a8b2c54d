// What a confined JavaScript worker process may still do and what it may not: each action runs in a
// forked child that confined itself as a worker does, and reports the error it met.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "javascript/worker_confinement.hpp"

namespace quillmar::program::javascript {
namespace {

// The errno of a call that returned -1, or 0.
int error_of(long result) { return result == -1 ? errno : 0; }

// An action to try inside the confined child, with the name used in failure messages.
struct Action {
  const char* name;
  std::function<int()> attempt;  // 0 when it succeeded, else its errno
};

// Actions a script that broke out of the engine would take to reach its host.
std::vector<Action> forbidden_actions() {
  // Static, so argv can point at it as the non-const char* that execve takes.
  static char true_path[] = "/bin/true";
  return {
      {"open a file", [] { return error_of(::open("/etc/hostname", O_RDONLY)); }},
      {"open a directory", [] { return error_of(::syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY)); }},
      {"create a file", [] { return error_of(::open("/tmp/quillmar-confined", O_CREAT | O_WRONLY, 0600)); }},
      {"remove a file", [] { return error_of(::unlink("/tmp/quillmar-confined")); }},
      {"change directory", [] { return error_of(::chdir("/tmp")); }},
      {"make a socket", [] { return error_of(::socket(AF_INET, SOCK_STREAM, 0)); }},
      {"make a socket pair",
       [] {
         int ends[2];
         return error_of(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
       }},
      {"copy a descriptor", [] { return error_of(::dup(STDIN_FILENO)); }},
      {"start a process",
       [] {
         // If the fork goes through, the new process exits at once.
         const pid_t pid = ::fork();
         if (pid == 0) ::_exit(0);
         return error_of(pid);
       }},
      {"start a process sharing memory",
       [] {
         // A raw clone that shares memory and suspends the caller until the new process exits,
         // which it does at once.
         const long pid = ::syscall(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr, nullptr, nullptr, 0);
         if (pid == 0) ::_exit(0);
         return error_of(pid);
       }},
      {"enter a new namespace", [] { return error_of(::unshare(CLONE_NEWNET)); }},
      {"execute a program",
       [] {
         char* argv[] = {true_path, nullptr};
         char* envp[] = {nullptr};
         // If execve succeeds it replaces the child, which then never reports.
         return error_of(::execve(true_path, argv, envp));
       }},
      {"trace itself", [] { return error_of(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }},
      {"trace its parent", [] { return error_of(::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr)); }},
      {"read its parent's memory",
       [] {
         char byte = 0;
         iovec local{&byte, 1}, remote{&byte, 1};
         // Tries to copy one byte of the parent's memory into byte.
         return error_of(::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0));
       }},
      {"signal its parent", [] { return error_of(::kill(::getppid(), 0)); }},
      {"signal its parent's thread", [] { return error_of(::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0)); }},
      {"change its parent's limits",
       [] {
         rlimit limit{};
         // With a null new limit, prlimit only reads the parent's limit.
         return error_of(::prlimit(::getppid(), RLIMIT_NOFILE, nullptr, &limit));
       }},
      {"map executable memory",
       [] {
         void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return at == MAP_FAILED ? errno : 0;
       }},
      {"make memory executable",
       [] {
         void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         // Returns -1 when the writable mapping itself fails, so that case is not mistaken for
         // EPERM from mprotect.
         return at == MAP_FAILED ? -1 : error_of(::mprotect(at, 4096, PROT_READ | PROT_EXEC));
       }},
      {"become root again", [] { return error_of(::syscall(SYS_setuid, 0)); }},
      {"mount a file system", [] { return error_of(::mount("none", "/tmp", "tmpfs", 0, nullptr)); }},
      {"load a BPF program",
       [] {
         bpf_attr attr{};
         // A zeroed attribute is enough, since the test checks only the error the call meets.
         return error_of(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
       }},
      {"make a memory file", [] { return error_of(::syscall(SYS_memfd_create, "x", 0)); }},
#ifdef SYS_io_uring_setup
      {"set up an I/O ring", [] { return error_of(::syscall(SYS_io_uring_setup, 1, nullptr)); }},
#endif
  };
}

// What answering requests needs.
std::vector<Action> allowed_actions() {
  return {
      {"start and join a thread",
       [] {
         int ran = 0;
         std::thread([&] { ran = 1; }).join();
         // -1 reports that the thread never ran.
         return ran ? 0 : -1;
       }},
      {"allocate and free 64 MiB",
       [] {
         // 64u << 20 is 67108864 bytes; memset writes every byte, so the pages are really touched.
         void* block = std::malloc(64u << 20);
         if (!block) return ENOMEM;
         std::memset(block, 1, 64u << 20);
         std::free(block);
         return 0;
       }},
      {"set its own limits",
       [] {
         rlimit cpu{};
         if (::getrlimit(RLIMIT_CPU, &cpu) != 0) return errno;
         // Writes the current CPU limit back, changing nothing.
         return error_of(::setrlimit(RLIMIT_CPU, &cpu));
       }},
      {"read its own usage",
       [] {
         rusage usage{};
         return error_of(::getrusage(RUSAGE_SELF, &usage));
       }},
      {"read the clock",
       [] {
         timespec now{};
         // A raw system call, so the request goes through the filter instead of being answered by
         // the library without one.
         return error_of(::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now));
       }},
  };
}

// Runs every action in a child process confined as a worker is and returns their errors, in order
// (-1 for those not run); `filtered` tells whether the child's filter is installed. Without it,
// actions that need the filter to fail are not attempted: they would succeed (executing a program
// ends the child).
std::vector<int> attempt_confined(const std::vector<Action>& actions, bool need_filter, bool& filtered) {
  // The child reports its results to the parent through this pipe.
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::close(report[0]);
    // Slot 0 is 1 when confine_script_worker returned true, which attempt_confined reads as the
    // filter being installed.
    std::vector<int> errors{confine_script_worker(report[1]) ? 1 : 0};
    // An action runs when the filter is installed or when it does not need the filter; otherwise
    // its slot is -1.
    for (const Action& action : actions) errors.push_back(errors[0] || !need_filter ? action.attempt() : -1);
    // The child exits 0 only if its whole report was written in one write.
    const auto bytes = static_cast<ssize_t>(errors.size() * sizeof(int));
    ::_exit(::write(report[1], errors.data(), errors.size() * sizeof(int)) == bytes ? 0 : 1);
  }
  ::close(report[1]);
  // Prefilled with -1, so slots a short report never reached stay -1.
  std::vector<int> errors(actions.size() + 1, -1);
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(errors.data());
  // Reads until the report is complete or read returns 0 or -1; the parent closed its own write
  // end, so the child's exit ends the pipe.
  for (ssize_t n; got < errors.size() * sizeof(int) &&
                  (n = ::read(report[0], bytes + got, errors.size() * sizeof(int) - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  // A short report means the child stopped early, for example when an action ended it.
  EXPECT_EQ(got, errors.size() * sizeof(int));
  filtered = errors[0] == 1;
  return std::vector<int>(errors.begin() + 1, errors.end());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFilterExpected = false;  // the sanitizers' runtimes need calls the filter refuses
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr bool kFilterExpected = true;
#else
constexpr bool kFilterExpected = false;
#endif

TEST(WorkerConfinement, EveryWayOutOfTheProcessIsRefused) {
  const std::vector<Action> actions = forbidden_actions();
  bool filtered = false;
  const std::vector<int> errors = attempt_confined(actions, true, filtered);
  // Whether the filter is installed must match what this build expects.
  ASSERT_EQ(filtered, kFilterExpected);
  if (!filtered) GTEST_SKIP() << "no system-call filter in this build";
  for (std::size_t i = 0; i < actions.size(); ++i)
    EXPECT_EQ(errors[i], EPERM) << actions[i].name << ": " << std::strerror(errors[i]);
}

TEST(WorkerConfinement, WhatAnsweringRequestsNeedsStillWorks) {
  const std::vector<Action> actions = allowed_actions();
  bool filtered = false;
  // need_filter is false, so these actions run even without a filter, and each must succeed with
  // 0.
  const std::vector<int> errors = attempt_confined(actions, false, filtered);
  for (std::size_t i = 0; i < actions.size(); ++i)
    EXPECT_EQ(errors[i], 0) << actions[i].name << ": " << std::strerror(errors[i]);
}

}  // namespace
}  // namespace quillmar::program::javascript
