// Places the C++ runtime's thread-local block in static TLS as the extension is loaded, before any
// of its code runs: see bindings/cxx_tls/cxx_tls_anchor.cpp. The extension's own block is static
// already (prepare_thread_locals, quillmar_core/thread_pool.hpp).
#include <dlfcn.h>

#include <cstring>

namespace quillmar::pybind {
namespace {

constexpr char kAnchorName[] = "_quillmar_cxx_tls.so";

// Runs before the module's other constructors. No allocation: a failure here is left alone, and
// the runtime's block then stays dynamic (prepare_thread_locals makes it exist as threads start).
__attribute__((constructor(101))) void place_cxx_runtime_tls() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&place_cxx_runtime_tls), &self) == 0 || self.dli_fname == nullptr) return;
  const char* slash = std::strrchr(self.dli_fname, '/');
  const std::size_t folder = slash ? static_cast<std::size_t>(slash - self.dli_fname + 1) : 0;
  char path[4096];
  if (folder + sizeof kAnchorName > sizeof path) return;
  std::memcpy(path, self.dli_fname, folder);
  std::memcpy(path + folder, kAnchorName, sizeof kAnchorName);
  // Kept loaded for good: its only effect is the placement, which unloading would not undo.
  if (dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr) dlerror();
}

}  // namespace
}  // namespace quillmar::pybind
