/* QuickJS itself, compiled as part of this file so that a waiting thread can ask a running script
   to stop at its next interrupt check: the script's context polls its interrupt handler only every
   10000 ticks, and a tick may be a long native call. */
#include "quickjs.c"

void quillmar_qjs_request_interrupt(JSContext *ctx) {
  __atomic_store_n(&ctx->interrupt_counter, 0, __ATOMIC_RELAXED);
}
