// Places the C++ runtime's thread-local block, and the extension's own, in static TLS as the
// extension is loaded, before any of its code runs, where the static TLS reserve has room for them:
// see bindings/cxx_tls/. Where it has not, they stay dynamic and prepare_thread_locals
// (quillmar_core/thread_pool.hpp) makes them exist as threads start.
#include <dlfcn.h>

#include <cstring>

// What bindings/cxx_tls/extension_tls_anchor.cpp refers to: any variable of the extension's block.
extern "C" {
__attribute__((visibility("default"))) __thread unsigned char quillmar_extension_tls_anchor = 0;
}

namespace quillmar::pybind {
namespace {

// Loads the anchor library `name` from the extension's folder. No allocation: a failure is left
// alone, and the block it anchors then stays dynamic.
void load_anchor(const char* self_path, const char* name, std::size_t name_size) {
  const char* slash = std::strrchr(self_path, '/');
  const std::size_t folder = slash ? static_cast<std::size_t>(slash - self_path + 1) : 0;
  char path[4096];
  if (folder + name_size > sizeof path) return;
  std::memcpy(path, self_path, folder);
  std::memcpy(path + folder, name, name_size);
  // Kept loaded for good: its only effect is the placement, which unloading would not undo.
  if (dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr) dlerror();
}

constexpr char kRuntimeAnchor[] = "_quillmar_cxx_tls.so";
constexpr char kExtensionAnchor[] = "_quillmar_tls.so";

// Runs before the module's other constructors, and so before any thread uses the extension's block.
__attribute__((constructor(101))) void place_thread_locals() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&place_thread_locals), &self) == 0 || self.dli_fname == nullptr) return;
  load_anchor(self.dli_fname, kRuntimeAnchor, sizeof kRuntimeAnchor);
  load_anchor(self.dli_fname, kExtensionAnchor, sizeof kExtensionAnchor);
}

}  // namespace
}  // namespace quillmar::pybind
