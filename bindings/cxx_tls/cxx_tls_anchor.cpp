// A library whose only content is an initial-exec reference to a thread-local variable of the C++
// runtime (libstdc++'s std::__once_callable). Loading it makes the dynamic loader place the
// runtime's whole thread-local block (the exception globals every throw and catch use) in static
// TLS, which the C library reserves with each thread's stack, so that no thread ever has it
// allocated lazily at its first exception, where a failed allocation ends the process. Loading it
// fails, harmlessly, when the runtime's block is already dynamic (another library used it first) or
// the static TLS reserve is spent; the extension loads it as it starts (bindings/module/static_tls.cpp).
extern __thread void* runtime_once_callable __asm__("_ZSt15__once_callable")
    __attribute__((tls_model("initial-exec")));

extern "C" __attribute__((visibility("default"))) void* quillmar_cxx_tls_anchor() { return &runtime_once_callable; }
