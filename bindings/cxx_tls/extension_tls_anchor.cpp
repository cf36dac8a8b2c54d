// A library whose only content is an initial-exec reference to a thread-local variable of the
// extension itself (defined in bindings/module/static_tls.cpp). The extension's own thread-local
// block is global-dynamic, so the extension loads wherever the static TLS reserve is spent; loading
// this library as the extension starts makes the dynamic loader place that block in static TLS when
// the reserve has room, so that no thread has it allocated lazily at its first use, where a failed
// allocation ends the process. It names the extension by its soname, which matches only the copy
// already loaded: loading fails, harmlessly, when the reserve has no room, and the block then stays
// dynamic (prepare_thread_locals makes it exist as threads start).
extern "C" __thread unsigned char quillmar_extension_tls_anchor __attribute__((tls_model("initial-exec")));

extern "C" __attribute__((visibility("default"))) void* quillmar_extension_tls() { return &quillmar_extension_tls_anchor; }
