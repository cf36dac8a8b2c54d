/* QuickJS itself (its pinned quickjs.c with the changes of quickjs_patch*.cmake), compiled as part of
   this file together with the additions that need its internals: a waiting thread can ask a running
   script to stop at its next interrupt check (the script's context polls its interrupt handler only
   every 10000 ticks, and a tick may be a long native call); the compiler's name tables
   (qjs_names.inc); the locations the host reports (qjs_sites.inc). */
#include "quickjs_patched.c"
#include "qjs_string_search.h"

void quillmar_qjs_request_interrupt(JSContext *ctx) {
  __atomic_store_n(&ctx->interrupt_counter, 0, __ATOMIC_RELAXED);
}

int quillmar_unicode_stop(void *opaque) {
  return quillmar_stop_requested((JSContext *)opaque);
}

int quillmar_regexp_stop(void *opaque) {
  return quillmar_stop_requested((JSContext *)opaque);
}

static QuillmarText quillmar_text_of(JSString *p) {
  QuillmarText text = {NULL, NULL, (int)p->len};
  if (p->is_wide_char)
    text.wide = str16(p);
  else
    text.narrow = str8(p);
  return text;
}

static int quillmar_string_find(JSString *p, JSString *needle, int lo, int hi, int forward) {
  return quillmar_text_find(quillmar_text_of(p), quillmar_text_of(needle), lo, hi, forward);
}

#include "qjs_names.inc"
#include "qjs_sites.inc"
