// quillmar-js-worker: the process in which the program compiler runs JavaScript sources. Started by
// the compiler only (docs/programs.md, section 2), with its end of a socket as standard input.
#include <cstdio>
#include <cstring>

#include "javascript/script_worker.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--serve") != 0) {
    std::fputs("quillmar-js-worker is started by the quillmar program compiler only\n", stderr);
    return 2;
  }
  return quillmar::program::javascript::serve_script_requests(0);
}
