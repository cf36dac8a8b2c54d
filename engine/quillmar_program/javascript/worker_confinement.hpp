#pragma once
// What a JavaScript worker process gives up before it reads its first request, so that a script that
// broke out of the engine would hold nothing of its host: its working directory becomes "/", its
// output and error go to /dev/null, it may gain no privilege again (no_new_privs), it drops every
// capability (the bounding set too), as root it becomes nobody, and a system-call filter leaves it
// only what answering requests needs: reading and writing the descriptors it has, memory, threads of
// its own, clocks, its own limits. No file is opened, no socket made, no process started or traced,
// no program executed, no signal sent to another process; such calls fail with EPERM.
namespace quillmar::program::javascript {

// Confines the calling process, which must have no other thread yet; `socket` is the descriptor it
// keeps talking on. Each step the kernel refuses is left out and the rest still taken (the filter is
// not installed under the sanitizers, whose runtimes need calls it refuses, nor on machines other than
// x86-64 and AArch64). True when the filter is installed.
bool confine_script_worker(int socket);

}  // namespace quillmar::program::javascript
