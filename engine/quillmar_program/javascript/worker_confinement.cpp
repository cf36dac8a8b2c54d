#include "javascript/worker_confinement.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmar::program::javascript {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr bool kFilterable = true;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr bool kFilterable = true;
#else
constexpr std::uint32_t kArch = 0;
constexpr bool kFilterable = false;
#endif

constexpr uid_t kNobody = 65534;

#if defined(__x86_64__) && !defined(SYS_map_shadow_stack)
#define SYS_map_shadow_stack 453  // older kernel headers; a C library with shadow stacks calls it for each thread
#endif

// ---- descriptors and privileges ------------------------------------------------------------------

// Standard output and error go to /dev/null: what a script's process writes is nothing the host
// reads or logs. (Under the sanitizers error stays, for their reports.)
void silence_output(int socket) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fd == socket || (fd == STDERR_FILENO && kSanitized)) continue;
    if (null < 0 || ::dup2(null, fd) < 0) ::close(fd);
  }
  if (null >= 0 && null != STDOUT_FILENO && null != STDERR_FILENO && null != socket) ::close(null);
}

// Empties the bounding set (needs CAP_SETPCAP, which root has): no later exec could give a capability.
void drop_bounding_set() {
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;  // past the last one
  }
}

bool has_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[2] = {};
  return ::syscall(SYS_capget, &header, sets) == 0 && (sets[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Root becomes nobody, with no supplementary group, where its host can still signal it (a root host
// without CAP_KILL could not end a process of another user). Its thread limit is raised first where
// it may be: root's threads were never counted against RLIMIT_NPROC, nobody's are (with every other
// process of that user).
void leave_root() {
  if ((::geteuid() != 0 && ::getuid() != 0) || !has_capability(CAP_KILL)) return;
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_NPROC, &unlimited);
  if (::setgroups(0, nullptr) != 0) return;
  if (::setresgid(kNobody, kNobody, kNobody) != 0) return;  // e.g. a user namespace without that id
  ::setresuid(kNobody, kNobody, kNobody);
}

// Clears the effective, permitted and inheritable sets (leaving root clears the first two already)
// and the ambient set.
void drop_capabilities() {
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  ::syscall(SYS_capset, &header, none);
}

// ---- the system-call filter ----------------------------------------------------------------------

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
#ifdef SECCOMP_RET_KILL_PROCESS
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
#else
constexpr std::uint32_t kKill = SECCOMP_RET_KILL;
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "argument checks read the low half of an argument");

// The low 32 bits of argument `index`.
constexpr std::uint32_t argument(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

class FilterProgram {
 public:
  FilterProgram() {
    // Another architecture's numbers mean other calls: a process that makes one is ended.
    load(offsetof(seccomp_data, arch));
    jump_if(kArch, 1, 0);
    give(kKill);
    load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    jump_if_at_least(__X32_SYSCALL_BIT, 0, 1);  // the x32 numbering of the same calls
    give(kKill);
#endif
  }

  void allow(long nr) { answer(nr, kAllow); }

  void answer(long nr, std::uint32_t action) {
    jump_if(static_cast<std::uint32_t>(nr), 0, 1);
    give(action);
  }

  // Allows `nr` when the low half of argument `index`, masked by `mask`, is `value`; refuses it
  // otherwise.
  void allow_when(long nr, int index, std::uint32_t mask, std::uint32_t value) {
    jump_if(static_cast<std::uint32_t>(nr), 0, 5);
    load(argument(index));
    code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
    jump_if(value, 0, 1);
    give(kAllow);
    give(kRefuse);
  }

  // Installs the program, whose last answer refuses what no rule allowed.
  bool install() {
    give(kRefuse);
    sock_fprog program{static_cast<unsigned short>(code_.size()), code_.data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
  }

 private:
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void give(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jump_if(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no));
  }
  void jump_if_at_least(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, yes, no));
  }

  std::vector<sock_filter> code_;
};

// What a worker does once confined: reads and writes its socket, waits on it, allocates and frees
// memory (never executable), starts and ends threads of its own, reads clocks, sets and reads its own
// resource limits and usage, blocks and handles signals, ends.
bool install_filter() {
  FilterProgram filter;
  for (long nr : {
           SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_close, SYS_recvfrom, SYS_sendto, SYS_recvmsg, SYS_sendmsg,
#ifdef SYS_poll
           SYS_poll,
#endif
           SYS_ppoll, SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise, SYS_futex, SYS_set_robust_list,
#ifdef SYS_rseq
           SYS_rseq,
#endif
#ifdef SYS_map_shadow_stack
           SYS_map_shadow_stack,
#endif
           SYS_sched_yield, SYS_exit, SYS_exit_group, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_rt_sigaction,
           SYS_sigaltstack, SYS_getrusage, SYS_clock_gettime, SYS_clock_getres, SYS_clock_nanosleep,
           SYS_nanosleep, SYS_gettimeofday,
#ifdef SYS_time
           SYS_time,
#endif
           SYS_getpid, SYS_gettid, SYS_getrandom, SYS_restart_syscall})
    filter.allow(nr);
  filter.allow_when(SYS_mmap, 2, PROT_EXEC, 0);
  filter.allow_when(SYS_mprotect, 2, PROT_EXEC, 0);
  // Threads only: a clone that makes a process (no CLONE_THREAD) or a namespace is refused.
  constexpr std::uint32_t kCloneKinds = CLONE_THREAD | CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                        CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
  filter.allow_when(SYS_clone, 0, kCloneKinds, CLONE_THREAD);
#ifdef SYS_clone3
  filter.answer(SYS_clone3, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));  // its flags are out of reach: C libraries fall back to clone
#endif
  // Its own limits and its own threads' signals (abort), never another process's.
  filter.allow_when(SYS_prlimit64, 0, 0xFFFFFFFFu, 0);
  filter.allow_when(SYS_tgkill, 0, 0xFFFFFFFFu, static_cast<std::uint32_t>(::getpid()));
  return filter.install();
}

}  // namespace

bool confine_script_worker(int socket) {
  if (::chdir("/") != 0) {
    // Stays where it was: the filter keeps it from opening anything there.
  }
  silence_output(socket);
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  drop_bounding_set();
  leave_root();
  drop_capabilities();
  if (kSanitized || !kFilterable) return false;
  return install_filter();
}

}  // namespace quillmar::program::javascript
