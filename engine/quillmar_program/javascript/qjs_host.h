/* What the sandbox asks of QuickJS beyond its public API (qjs_interrupt.c, qjs_sites.inc). */
#ifndef QUILLMAR_QJS_HOST_H
#define QUILLMAR_QJS_HOST_H

#include <stdint.h>

#include "quickjs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From another thread: the script checks its interrupt handler at its next tick or stop check. */
void quillmar_qjs_request_interrupt(JSContext *ctx);

/* Functions compiled between these two calls are the script's own, named `source_id`. */
int quillmar_qjs_begin_script_compile(JSContext *ctx, const char *source_id);
void quillmar_qjs_end_script_compile(JSContext *ctx);

/* The line of the innermost call in progress in the script's own functions, or 0. */
int quillmar_qjs_script_line(JSContext *ctx);

/* Of an exception just taken from the context: the line of the script it was thrown from (0 when
   none) and whether the engine threw it as a syntax error (1) or a stack overflow (2), else 0. */
void quillmar_qjs_exception_site(JSContext *ctx, JSValueConst exception, int *line, int *kind);

/* Releases what the context holds for the calls above; before JS_FreeContext. */
void quillmar_qjs_forget_script(JSContext *ctx);

/* The first `max_units` UTF-16 units of String(value) as a new string, without joining a text kept
   as parts; `*length` is the whole text's length. */
JSValue quillmar_qjs_text_head(JSContext *ctx, JSValueConst value, uint32_t max_units, uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif
