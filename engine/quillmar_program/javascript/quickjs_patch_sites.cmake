# Locations the engine vouches for (qjs_sites.inc): the script's functions are named by a symbol atom
# no other code can be given; the context notes where an exception first leaves one of them, and
# error objects the engine threw as syntax errors or stack overflows are marked. Each replaced text must
# occur exactly once in the pinned quickjs.c.
macro(quillmar_patch_quickjs_sites)
  # An error object the engine threw as a syntax error or stack overflow says so itself, whatever
  # is thrown or caught meanwhile (a stack overflow may overflow again in Error.prepareStackTrace).
  quillmar_replace_once(
[==[    uint8_t is_HTMLDDA : 1; /* specific annex B IsHtmlDDA behavior */
]==]
[==[    uint8_t is_HTMLDDA : 1; /* specific annex B IsHtmlDDA behavior */
    uint8_t quillmar_engine_error : 2; /* QUILLMAR_SYNTAX_ERROR, QUILLMAR_STACK_OVERFLOW or 0 */
]==])
  quillmar_replace_once(
[==[    p->is_HTMLDDA = 0;
]==]
[==[    p->is_HTMLDDA = 0;
    p->quillmar_engine_error = 0;
]==])
  quillmar_replace_once(
[==[struct JSContext {
]==]
[==[#define QUILLMAR_SYNTAX_ERROR 1
#define QUILLMAR_STACK_OVERFLOW 2

typedef struct QuillmarSite {
    JSValue exception; /* held; JS_UNINITIALIZED: no record */
    JSValue function;  /* held; or JS_UNDEFINED: the line is `line` */
    uint32_t pc;
    int line;
    bool fresh; /* it has left no function of the script yet */
    bool taken; /* a primitive value native code took: set again, it is thrown anew */
} QuillmarSite;

typedef struct QuillmarLineCursor {
    struct JSFunctionBytecode *function; /* held; NULL when unused */
    uint32_t offset; /* into its pc2line table */
    uint32_t pc;
    int line;
} QuillmarLineCursor;

struct JSContext {
]==])
  quillmar_replace_once(
[==[    int interrupt_counter;
]==]
[==[    int interrupt_counter;

    /* the program's script: its functions' file name, while its text is compiled */
    JSAtom quillmar_script_file;
    bool quillmar_compiling_script;
    /* the exception last set and where it first left a function of the script */
    QuillmarSite quillmar_site;
    QuillmarLineCursor quillmar_line_cursor;
]==])
  quillmar_replace_once(
[==[} JSFunctionBytecode;
]==]
[==[} JSFunctionBytecode;

struct JSParseState;
struct JSFunctionDef;
static void quillmar_note_throw(JSContext *ctx, JSValueConst obj);
static void quillmar_note_frame(JSContext *ctx, JSStackFrame *sf, JSFunctionBytecode *b, const uint8_t *pc);
static void quillmar_note_catch(JSContext *ctx, JSValueConst val);
static void quillmar_note_taken(JSContext *ctx, JSValueConst val);
static QuillmarSite quillmar_site_keep(JSContext *ctx, JSValueConst exception);
static void quillmar_site_put_back(JSContext *ctx, QuillmarSite *kept);
static void quillmar_note_parse_error(struct JSParseState *s);
static void quillmar_note_engine_error(JSContext *ctx, int kind);
static void quillmar_note_stack_size(JSContext *ctx, struct JSFunctionDef *fd, int pc);
static JSAtom quillmar_function_file(JSContext *ctx, const char *filename);
]==])
  quillmar_replace_once(
[==[    ctx->error_stack_trace_limit = js_int32(10);
]==]
[==[    ctx->error_stack_trace_limit = js_int32(10);
    ctx->quillmar_site.exception = JS_UNINITIALIZED;
    ctx->quillmar_site.function = JS_UNDEFINED;
]==])
  quillmar_replace_once(
[==[    JS_FreeValue(ctx, rt->current_exception);
    rt->current_exception = obj;
    return JS_EXCEPTION;]==]
[==[    JS_FreeValue(ctx, rt->current_exception);
    rt->current_exception = obj;
    quillmar_note_throw(ctx, obj);
    return JS_EXCEPTION;]==])
  quillmar_replace_once(
[==[    val = rt->current_exception;
    rt->current_exception = JS_UNINITIALIZED;
    return val;
}]==]
[==[    val = rt->current_exception;
    rt->current_exception = JS_UNINITIALIZED;
    quillmar_note_taken(ctx, val);
    return val;
}]==])
  quillmar_replace_once(
[==[    // Save exception because conversion to double may fail.
    saved_exception = JS_GetException(ctx);
]==]
[==[    // Save exception because conversion to double may fail.
    saved_exception = JS_GetException(ctx);
    QuillmarSite quillmar_kept = quillmar_site_keep(ctx, saved_exception);
]==])
  quillmar_replace_once(
[==[    JS_Throw(ctx, saved_exception);
    saved_exception = JS_UNINITIALIZED;
]==]
[==[    JS_Throw(ctx, saved_exception);
    quillmar_site_put_back(ctx, &quillmar_kept);
    saved_exception = JS_UNINITIALIZED;
]==])
  quillmar_replace_once(
[==[    if (has_prepare) {
        saved_exception = JS_GetException(ctx);
]==]
[==[    if (has_prepare) {
        saved_exception = JS_GetException(ctx);
        quillmar_kept = quillmar_site_keep(ctx, saved_exception);
]==])
  quillmar_replace_once(
[==[        JS_FreeValue(ctx, prepare);
        JS_Throw(ctx, saved_exception);
]==]
[==[        JS_FreeValue(ctx, prepare);
        JS_Throw(ctx, saved_exception);
        quillmar_site_put_back(ctx, &quillmar_kept);
]==])
  quillmar_replace_once(
[==[    if (is_exception_pending) {
        ex_obj = ctx->rt->current_exception;
        ctx->rt->current_exception = JS_UNINITIALIZED;
        res = -1;
    } else {]==]
[==[    QuillmarSite quillmar_kept = quillmar_site_keep(ctx, JS_UNINITIALIZED);

    if (is_exception_pending) {
        ex_obj = ctx->rt->current_exception;
        ctx->rt->current_exception = JS_UNINITIALIZED;
        quillmar_kept = quillmar_site_keep(ctx, ex_obj);
        res = -1;
    } else {]==])
  quillmar_replace_once(
[==[ done:
    if (is_exception_pending) {
        JS_Throw(ctx, ex_obj);
    }
    return res;]==]
[==[ done:
    if (is_exception_pending) {
        JS_Throw(ctx, ex_obj);
        quillmar_site_put_back(ctx, &quillmar_kept);
    }
    return res;]==])
  quillmar_replace_once(
[==[        /* out of memory: throw JS_NULL to avoid recursing */
        obj = JS_NULL;
    }
    return JS_Throw(ctx, obj);]==]
[==[        /* out of memory: throw JS_NULL to avoid recursing */
        obj = JS_NULL;
    }
    JS_Throw(ctx, obj);
    if (error_num == JS_SYNTAX_ERROR)
        quillmar_note_engine_error(ctx, QUILLMAR_SYNTAX_ERROR);
    return JS_EXCEPTION;]==])
  quillmar_replace_once(
[==[    return JS_ThrowRangeError(ctx, "Maximum call stack size exceeded");]==]
[==[    JS_ThrowRangeError(ctx, "Maximum call stack size exceeded");
    quillmar_note_engine_error(ctx, QUILLMAR_STACK_OVERFLOW);
    return JS_EXCEPTION;]==])
  quillmar_replace_once(
[==[        build_backtrace(ctx, rt->current_exception, JS_UNDEFINED,
                        NULL, 0, 0, 0);
    }
    if (!JS_IsUncatchableError(rt->current_exception)) {]==]
[==[        build_backtrace(ctx, rt->current_exception, JS_UNDEFINED,
                        NULL, 0, 0, 0);
    }
    quillmar_note_frame(ctx, sf, b, pc);
    if (!JS_IsUncatchableError(rt->current_exception)) {]==])
  quillmar_replace_once(
[==[                    *sp++ = rt->current_exception;
                    rt->current_exception = JS_UNINITIALIZED;
                    JS_FreeValueRT(rt, ctx->error_back_trace);]==]
[==[                    *sp++ = rt->current_exception;
                    rt->current_exception = JS_UNINITIALIZED;
                    quillmar_note_catch(ctx, sp[-1]);
                    JS_FreeValueRT(rt, ctx->error_back_trace);]==])
  quillmar_replace_once(
[==[    build_backtrace(ctx, ctx->rt->current_exception, JS_UNDEFINED, s->filename,
                    s->token.line_num, err_col_num, backtrace_flags);
    return -1;]==]
[==[    build_backtrace(ctx, ctx->rt->current_exception, JS_UNDEFINED, s->filename,
                    s->token.line_num, err_col_num, backtrace_flags);
    quillmar_note_parse_error(s);
    return -1;]==])
  # A regular-expression literal is compiled while the script is parsed: its syntax error is at the
  # literal's line.
  quillmar_replace_once(
[==[                build_backtrace(s->ctx, s->ctx->rt->current_exception, JS_UNDEFINED,
                                s->filename,
                                s->token.line_num,
                                s->token.col_num,
                                backtrace_flags);
                return -1;]==]
[==[                build_backtrace(s->ctx, s->ctx->rt->current_exception, JS_UNDEFINED,
                                s->filename,
                                s->token.line_num,
                                s->token.col_num,
                                backtrace_flags);
                quillmar_note_parse_error(s);
                return -1;]==])
  # The instructions of a loop that check the limits (its test and its jump back) have the loop's
  # line: they had the line of the last call or expression statement before them in the code, so a
  # limit hit in `for (;;) {}` was reported at the function's first line or at an earlier `await`.
  quillmar_replace_once(
[==[    case TOK_WHILE:
        {
            int label_cont, label_break;
            BlockEnv break_entry;]==]
[==[    case TOK_WHILE:
        {
            int label_cont, label_break;
            int source_line_num = s->token.line_num, source_col_num = s->token.col_num;
            BlockEnv break_entry;]==])
  quillmar_replace_once(
[==[            emit_label(s, label_cont);
            if (js_parse_expr_paren(s))
                goto fail;
            emit_goto(s, OP_if_false, label_break);

            if (js_parse_statement(s))
                goto fail;
            emit_goto(s, OP_goto, label_cont);]==]
[==[            emit_label(s, label_cont);
            emit_source_loc_at(s, source_line_num, source_col_num);
            if (js_parse_expr_paren(s))
                goto fail;
            emit_goto(s, OP_if_false, label_break);

            if (js_parse_statement(s))
                goto fail;
            emit_source_loc_at(s, source_line_num, source_col_num);
            emit_goto(s, OP_goto, label_cont);]==])
  quillmar_replace_once(
[==[            emit_label(s, label_cont);
            if (js_parse_expect(s, TOK_WHILE))
                goto fail;]==]
[==[            emit_label(s, label_cont);
            emit_source_loc(s);
            if (js_parse_expect(s, TOK_WHILE))
                goto fail;]==])
  quillmar_replace_once(
[==[                emit_label(s, label_test);
                if (js_parse_expr(s))
                    goto fail;]==]
[==[                emit_label(s, label_test);
                emit_source_loc(s);
                if (js_parse_expr(s))
                    goto fail;]==])
  quillmar_replace_once(
[==[            emit_label(s, label_next);
            close_scopes(s, s->cur_func->scope_level, block_scope_level);]==]
[==[            emit_label(s, label_next);
            emit_source_loc_at(s, source_line_num, source_col_num);
            close_scopes(s, s->cur_func->scope_level, block_scope_level);]==])
  quillmar_replace_once(
[==[    emit_label(s, label_cont);
    if (is_for_of) {
        if (is_async) {]==]
[==[    emit_label(s, label_cont);
    emit_source_loc_at(s, source_line_num, source_col_num);
    if (is_for_of) {
        if (is_async) {]==])
  # A jump that checks the limits did so after jumping, so a limit hit there was reported at the
  # line of the instruction before the jump's target (before a loop's first instruction: the line
  # of whatever came before the loop). It checks them before it jumps.
  quillmar_replace_once(
[==[        CASE(OP_goto):
            pc += (int32_t)get_u32(pc);
            if (unlikely(js_poll_interrupts(ctx)))
                goto exception;
            BREAK;
        CASE(OP_goto16):
            pc += (int16_t)get_u16(pc);
            if (unlikely(js_poll_interrupts(ctx)))
                goto exception;
            BREAK;
        CASE(OP_goto8):
            pc += (int8_t)pc[0];
            if (unlikely(js_poll_interrupts(ctx)))
                goto exception;
            BREAK;
        CASE(OP_if_true):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 4;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (res) {
                    pc += (int32_t)get_u32(pc - 4) - 4;
                }
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
            }
            BREAK;
        CASE(OP_if_false):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 4;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (!res) {
                    pc += (int32_t)get_u32(pc - 4) - 4;
                }
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
            }
            BREAK;
        CASE(OP_if_true8):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 1;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (res) {
                    pc += (int8_t)pc[-1] - 1;
                }
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
            }
            BREAK;
        CASE(OP_if_false8):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 1;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (!res) {
                    pc += (int8_t)pc[-1] - 1;
                }
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
            }
            BREAK;
]==]
[==[        CASE(OP_goto):
            pc += 4;
            if (unlikely(js_poll_interrupts(ctx)))
                goto exception;
            pc += (int32_t)get_u32(pc - 4) - 4;
            BREAK;
        CASE(OP_goto16):
            pc += 2;
            if (unlikely(js_poll_interrupts(ctx)))
                goto exception;
            pc += (int16_t)get_u16(pc - 2) - 2;
            BREAK;
        CASE(OP_goto8):
            pc += 1;
            if (unlikely(js_poll_interrupts(ctx)))
                goto exception;
            pc += (int8_t)pc[-1] - 1;
            BREAK;
        CASE(OP_if_true):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 4;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
                if (res) {
                    pc += (int32_t)get_u32(pc - 4) - 4;
                }
            }
            BREAK;
        CASE(OP_if_false):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 4;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
                if (!res) {
                    pc += (int32_t)get_u32(pc - 4) - 4;
                }
            }
            BREAK;
        CASE(OP_if_true8):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 1;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
                if (res) {
                    pc += (int8_t)pc[-1] - 1;
                }
            }
            BREAK;
        CASE(OP_if_false8):
            {
                int res;
                JSValue op1;

                op1 = sp[-1];
                pc += 1;
                if ((uint32_t)JS_VALUE_GET_TAG(op1) <= JS_TAG_UNDEFINED) {
                    res = JS_VALUE_GET_INT(op1);
                } else {
                    res = JS_ToBoolFree(ctx, op1);
                }
                sp--;
                if (unlikely(js_poll_interrupts(ctx)))
                    goto exception;
                if (!res) {
                    pc += (int8_t)pc[-1] - 1;
                }
            }
            BREAK;
]==])
  # Lines are counted at every line terminator ECMAScript names (LF, CR, CRLF, U+2028, U+2029),
  # wherever it is: a U+2028 or U+2029 that ended a `//` comment was skipped with the comment, and
  # those in block comments, string literals and templates, and a lone CR in a block comment, were
  # not counted, so the lines after them were reported one short.
  quillmar_replace_once(
[==[                if (*p >= 0x80) {
                    c = utf8_decode(p, &p);
                    /* ignore invalid UTF-8 in comments */
                    /* LS or PS are considered as line terminator */
                    if (c == CP_LS || c == CP_PS) {
                        break;
                    }
                } else {]==]
[==[                if (*p >= 0x80) {
                    c = utf8_decode(p, &p_next);
                    /* ignore invalid UTF-8 in comments */
                    /* LS or PS are considered as line terminator (left to
                       be counted as one) */
                    if (c == CP_LS || c == CP_PS) {
                        break;
                    }
                    p = p_next;
                } else {]==])
  quillmar_replace_once(
[==[                } else if (*p == '\r') {
                    s->got_lf = true; /* considered as LF for ASI */
                    p++;
                    s->line_start = p;
                } else if (*p >= 0x80) {
                    c = utf8_decode(p, &p);
                    /* ignore invalid UTF-8 in comments */
                    if (c == CP_LS || c == CP_PS) {
                        s->got_lf = true; /* considered as LF for ASI */
                    }
                } else {]==]
[==[                } else if (*p == '\r') {
                    s->got_lf = true; /* considered as LF for ASI */
                    if (p[1] != '\n')
                        s->line_num++; /* CR LF is counted at its LF */
                    p++;
                    s->line_start = p;
                } else if (*p >= 0x80) {
                    c = utf8_decode(p, &p);
                    /* ignore invalid UTF-8 in comments */
                    if (c == CP_LS || c == CP_PS) {
                        s->got_lf = true; /* considered as LF for ASI */
                        s->line_num++;
                        s->eol = p - 1;
                        s->line_start = p;
                        s->mark = p;
                    }
                } else {]==])
  quillmar_replace_once(
[==[                    p = p_next;
                    /* LS or PS are skipped */
                    if (c == CP_LS || c == CP_PS)
                        continue;]==]
[==[                    p = p_next;
                    /* LS or PS are skipped */
                    if (c == CP_LS || c == CP_PS) {
                        if (sep != '`') {
                            s->line_num++;
                            s->line_start = p;
                            s->eol = &p[-1];
                            s->mark = p;
                        }
                        continue;
                    }]==])
  quillmar_replace_once(
[==[        } else if (c >= 0x80) {
            c = utf8_decode(p - 1, &p_next);
            if (p_next == p)
                goto invalid_utf8;
            p = p_next;
        }
        if (string_buffer_putc(b, c))
            goto fail;
    }
    str = string_buffer_end(b);
    if (JS_IsException(str))
        return -1;
    token->val = TOK_STRING;]==]
[==[        } else if (c >= 0x80) {
            c = utf8_decode(p - 1, &p_next);
            if (p_next == p)
                goto invalid_utf8;
            p = p_next;
            if ((c == CP_LS || c == CP_PS) && sep != '`') {
                s->line_num++;
                s->line_start = p;
                s->eol = &p[-1];
                s->mark = p;
            }
        }
        if (string_buffer_putc(b, c))
            goto fail;
    }
    str = string_buffer_end(b);
    if (JS_IsException(str))
        return -1;
    token->val = TOK_STRING;]==])
  quillmar_replace_once(
[==[        } else if (c >= 0x80) {
            c = utf8_decode(p - 1, &p_next);
            if (p_next == p) {
                js_parse_error(s, "invalid UTF-8 sequence");
                goto fail;
            }
            p = p_next;
        }
        if (string_buffer_putc(b, c))
            goto fail;
    }]==]
[==[        } else if (c >= 0x80) {
            c = utf8_decode(p - 1, &p_next);
            if (p_next == p) {
                js_parse_error(s, "invalid UTF-8 sequence");
                goto fail;
            }
            p = p_next;
            if (c == CP_LS || c == CP_PS) {
                s->line_num++;
                s->line_start = p;
                s->eol = &p[-1];
                s->mark = p;
            }
        }
        if (string_buffer_putc(b, c))
            goto fail;
    }]==])
  # The operand stack a function needs was checked against the engine's limit with an internal
  # error: it is a stack overflow, at the line of the instruction that went past the limit.
  quillmar_replace_once(
[==[    int pc_stack_len;
    int pc_stack_size;
} StackSizeState;]==]
[==[    int pc_stack_len;
    int pc_stack_size;
    int quillmar_overflow_pc; /* where the stack went past its limit, or -1 */
} StackSizeState;]==])
  quillmar_replace_once(
[==[            JS_ThrowInternalError(ctx, "stack overflow (op=%d, pc=%d)", op, pos);
            return -1;]==]
[==[            JS_ThrowInternalError(ctx, "stack overflow (op=%d, pc=%d)", op, pos);
            s->quillmar_overflow_pc = pos;
            return -1;]==])
  quillmar_replace_once(
[==[                JS_ThrowInternalError(ctx, "stack overflow (op=%d, pc=%d)", op, pos);
                goto fail;]==]
[==[                JS_ThrowInternalError(ctx, "stack overflow (op=%d, pc=%d)", op, pos);
                s->quillmar_overflow_pc = pos;
                goto fail;]==])
  quillmar_replace_once(
[==[    s->stack_len_max = 0;
    s->pc_stack_len = 0;]==]
[==[    s->stack_len_max = 0;
    s->quillmar_overflow_pc = -1;
    s->pc_stack_len = 0;]==])
  quillmar_replace_once(
[==[ fail:
    js_free(ctx, s->pc_stack);
    js_free(ctx, s->catch_pos_tab);
    js_free(ctx, s->stack_level_tab);
    *pstack_size = 0;
    return -1;]==]
[==[ fail:
    if (s->quillmar_overflow_pc >= 0)
        quillmar_note_stack_size(ctx, fd, s->quillmar_overflow_pc);
    js_free(ctx, s->pc_stack);
    js_free(ctx, s->catch_pos_tab);
    js_free(ctx, s->stack_level_tab);
    *pstack_size = 0;
    return -1;]==])
  quillmar_replace_once(
[==[    fd->filename = JS_NewAtom(ctx, filename);]==]
[==[    fd->filename = quillmar_function_file(ctx, filename);]==])
endmacro()
