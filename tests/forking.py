"""Running test code in forked children, with a guard that turns a hung child into a failure."""
import os
import signal
import time
import traceback

import pytest

# AddressSanitizer's allocator (as preloaded by scripts/asan-tests) does not lock itself around fork():
# a child may inherit one of its locks held by another thread and then hang in its first malloc.
fork_safe_allocator = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                         reason="the AddressSanitizer allocator is not fork-safe")

HANG_GUARD = 60  # seconds a child may take before it counts as hung (not a limit on the engine)


def start_child(body):
    """Forks; the child runs body() and leaves with exit code 0 when it returned, 1 when it raised."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    return pid


def wait_children(pids, hang_guard=HANG_GUARD):
    """The children's exit codes, "hung" for one still running after hang_guard seconds (it is killed)."""
    codes = {}
    deadline = time.monotonic() + hang_guard
    while len(codes) < len(pids) and time.monotonic() < deadline:
        for pid in pids:
            if pid not in codes:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    for pid in pids:
        if pid not in codes:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            codes[pid] = "hung"
    return [codes[pid] for pid in pids]


def in_children(body, count=1):
    """Runs body(index) in `count` forked children at once and asserts that each succeeded."""
    pids = [start_child(lambda index=index: body(index)) for index in range(count)]
    codes = wait_children(pids)
    assert codes == [0] * count, f"children ended with {codes}"
