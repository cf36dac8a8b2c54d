# The QuickJS compiler within the script's time limit: its name lookups take time independent of the
# number of names (qjs_names.inc), and its tokenizers and variable resolution stop once the host has
# asked the script to stop (past its deadline), as the patched native loops do. Each replaced text
# must occur exactly once in the pinned quickjs.c.
macro(quillmar_patch_quickjs_compiler)
  # The tables of one function's names, kept with its definition.
  quillmar_replace_once(
[==[typedef struct JSFunctionDef {
    JSContext *ctx;]==]
[==[#define QUILLMAR_SCAN (-100) /* a lookup with no table: scan the array */

typedef struct QuillmarIndex {
    uint64_t *keys;
    int32_t *values; /* -1: an empty slot */
    uint32_t mask;   /* the table's size - 1 */
    uint32_t count;
    uint32_t covered; /* how many elements of the array it indexes are in it */
} QuillmarIndex;

typedef struct QuillmarNames {
    QuillmarIndex vars;          /* var name -> 0 */
    QuillmarIndex scoped;        /* (scope level, var name) -> greatest index */
    int32_t *scoped_prev;        /* per var: the next smaller index of its scope level and name, or -1 */
    int32_t *scope_first_var;    /* per scope: its least var index, or -1 */
    int32_t *scope_captured;     /* per scope: >= 0 once its chain was captured for eval */
    int scoped_prev_size;
    int scope_first_var_size;
    int scope_captured_size;
    QuillmarIndex last_args;     /* arg name -> greatest index */
    QuillmarIndex first_args;    /* arg name -> least index */
    QuillmarIndex globals;       /* global var name -> least index */
    QuillmarIndex closure_refs;  /* (closure type, var index) -> least closure var index */
    QuillmarIndex closure_names; /* closure var name -> least index */
    bool closure_special;        /* a closure var is a var or with object */
    int linked_vars;             /* -1 until the scope chains are final, then the vars they link */
    bool broken;                 /* a table could not be allocated: scan */
} QuillmarNames;

typedef struct JSFunctionDef {
    JSContext *ctx;
    QuillmarNames *quillmar_names; /* NULL for small functions */]==])
  quillmar_replace_once(
[==[} JSFunctionDef;
]==]
[==[} JSFunctionDef;

static void quillmar_free_names(JSFunctionDef *fd);
static int quillmar_has_var(JSFunctionDef *fd, JSAtom name);
static bool quillmar_var_absent(JSFunctionDef *fd, JSAtom name);
static int quillmar_find_level0_var(JSFunctionDef *fd, JSAtom name);
static int quillmar_find_arg(JSFunctionDef *fd, JSAtom name, bool last);
static int quillmar_find_global_var(JSFunctionDef *fd, JSAtom name);
static int quillmar_find_closure_ref(JSFunctionDef *fd, int closure_type, int var_idx);
static int quillmar_find_closure_name(JSFunctionDef *fd, JSAtom name);
static int quillmar_closure_scan_start(JSFunctionDef *fd, JSAtom name);
static void quillmar_scopes_linked(JSFunctionDef *fd);
static int quillmar_chain_start(JSFunctionDef *fd, int scope_level, JSAtom name);
static int quillmar_chain_next(JSFunctionDef *fd, int idx, JSAtom name);
static bool quillmar_capture_chain(JSFunctionDef *fd, int scope_level);
static int quillmar_find_lexical(JSFunctionDef *fd, JSAtom name, int head, bool check_catch_var);
static int quillmar_find_var_in_child_scope(JSFunctionDef *fd, JSAtom name, int scope_level);
]==])
  # QuickJS's own table of a function's variables finds the first variable of a name and nothing
  # after it, yet probed past every other variable of that name to add one: quadratic in the
  # variables of one name (a name declared in each of many blocks). A name is entered once.
  quillmar_replace_once(
[==[        for (;;) {
            p = &fd->vars_htab[i & m];
            if (*p == UINT32_MAX)
                break;
            i += j;
            j += 1; // quadratic probing
        }
        *p = k++;]==]
[==[        for (;;) {
            p = &fd->vars_htab[i & m];
            if (*p == UINT32_MAX || fd->vars[*p].var_name == fd->vars[k].var_name)
                break;
            i += j;
            j += 1; // quadratic probing
        }
        if (*p == UINT32_MAX)
            *p = k;
        k++;]==])
  quillmar_replace_once(
[==[static int find_arg(JSContext *ctx, JSFunctionDef *fd, JSAtom name)
{
    int i;
]==]
[==[static int find_arg(JSContext *ctx, JSFunctionDef *fd, JSAtom name)
{
    int i = quillmar_find_arg(fd, name, true);
    if (i != QUILLMAR_SCAN)
        return i >= 0 ? i | ARGUMENT_VAR_OFFSET : -1;
]==])
  quillmar_replace_once(
[==[    for(i = fd->var_count; i-- > 0;) {
        vd = &fd->vars[i];
        if (vd->var_name == name)
            if (vd->scope_level == 0)
                return i;
    }
not_found:]==]
[==[    i = quillmar_find_level0_var(fd, name);
    if (i != QUILLMAR_SCAN) {
        if (i >= 0)
            return i;
        goto not_found;
    }
    for(i = fd->var_count; i-- > 0;) {
        vd = &fd->vars[i];
        if (vd->var_name == name)
            if (vd->scope_level == 0)
                return i;
    }
not_found:]==])
  quillmar_replace_once(
[==[                                   JSAtom name, int scope_level)
{
    int i;
    for(i = 0; i < fd->var_count; i++) {]==]
[==[                                   JSAtom name, int scope_level)
{
    int i = quillmar_find_var_in_child_scope(fd, name, scope_level);
    if (i != QUILLMAR_SCAN)
        return i;
    for(i = 0; i < fd->var_count; i++) {]==])
  quillmar_replace_once(
[==[static JSGlobalVar *find_global_var(JSFunctionDef *fd, JSAtom name)
{
    int i;
]==]
[==[static JSGlobalVar *find_global_var(JSFunctionDef *fd, JSAtom name)
{
    int i = quillmar_find_global_var(fd, name);
    if (i != QUILLMAR_SCAN)
        return i >= 0 ? &fd->global_vars[i] : NULL;
]==])
  quillmar_replace_once(
[==[                             int scope_idx, bool check_catch_var)
{
    while (scope_idx >= 0) {]==]
[==[                             int scope_idx, bool check_catch_var)
{
    int found = quillmar_find_lexical(fd, name, scope_idx, check_catch_var);
    if (found >= 0)
        return found;
    if (found == -1)
        scope_idx = -1;
    while (scope_idx >= 0) {]==])
  quillmar_replace_once(
[==[    int idx;
    idx = fd->scopes[scope_level].first;
    while (idx != -1) {
        if (fd->vars[idx].scope_level != scope_level)
            break;]==]
[==[    int idx;
    idx = quillmar_var_absent(fd, name) ? -1 : fd->scopes[scope_level].first;
    while (idx != -1) {
        if (fd->vars[idx].scope_level != scope_level)
            break;]==])
  quillmar_replace_once(
[==[    JSFunctionDef *fd = s->cur_func;
    int i;
    for (i = 0; i < fd->arg_count; i++) {
        if (fd->args[i].var_name == name)
            goto duplicate;
    }
    for (i = 0; i < fd->var_count; i++) {
        if (fd->vars[i].var_name == name)
            goto duplicate;
    }]==]
[==[    JSFunctionDef *fd = s->cur_func;
    int i;
    i = quillmar_find_arg(fd, name, false);
    if (i >= 0)
        goto duplicate;
    for (i = i == QUILLMAR_SCAN ? 0 : fd->arg_count; i < fd->arg_count; i++) {
        if (fd->args[i].var_name == name)
            goto duplicate;
    }
    i = quillmar_has_var(fd, name);
    if (i > 0)
        goto duplicate;
    for (i = i == QUILLMAR_SCAN ? 0 : fd->var_count; i < fd->var_count; i++) {
        if (fd->vars[i].var_name == name)
            goto duplicate;
    }]==])
  quillmar_replace_once(
[==[            if (name != JS_ATOM_NULL) {
                for (i = 0; i < idx; i++) {
                    if (fd->args[i].var_name == name)
                        goto duplicate;
                }
                /* Check if argument name duplicates a destructuring parameter */
                /* XXX: should have a flag for such variables */
                for (i = 0; i < fd->var_count; i++) {]==]
[==[            if (name != JS_ATOM_NULL) {
                i = quillmar_find_arg(fd, name, false);
                if (i >= 0 && i < idx)
                    goto duplicate;
                for (i = i == QUILLMAR_SCAN ? 0 : idx; i < idx; i++) {
                    if (fd->args[i].var_name == name)
                        goto duplicate;
                }
                /* Check if argument name duplicates a destructuring parameter */
                /* XXX: should have a flag for such variables */
                i = quillmar_find_level0_var(fd, name);
                if (i >= 0)
                    goto duplicate;
                for (i = i == QUILLMAR_SCAN ? 0 : fd->var_count; i < fd->var_count; i++) {]==])
  quillmar_replace_once(
[==[static int find_closure_var(JSContext *ctx, JSFunctionDef *s,
                            JSAtom var_name)
{
    int i;
    for(i = 0; i < s->closure_var_count; i++) {]==]
[==[static int find_closure_var(JSContext *ctx, JSFunctionDef *s,
                            JSAtom var_name)
{
    int i = quillmar_find_closure_name(s, var_name);
    if (i != QUILLMAR_SCAN)
        return i;
    for(i = 0; i < s->closure_var_count; i++) {]==])
  quillmar_replace_once(
[==[    for(i = 0; i < s->closure_var_count; i++) {
        JSClosureVar *cv = &s->closure_var[i];
        if (cv->var_idx == var_idx && cv->closure_type == closure_type)
            return i;
    }]==]
[==[    i = quillmar_find_closure_ref(s, closure_type, var_idx);
    if (i >= 0)
        return i;
    for(i = i == QUILLMAR_SCAN ? 0 : s->closure_var_count; i < s->closure_var_count; i++) {
        JSClosureVar *cv = &s->closure_var[i];
        if (cv->var_idx == var_idx && cv->closure_type == closure_type)
            return i;
    }]==])
  # The scope chains walked for a name go from one variable of that name (or with object) to the next.
  quillmar_replace_once(
[==[    var_idx = -1;
    for (idx = s->scopes[scope_level].first; idx >= 0;) {]==]
[==[    var_idx = -1;
    for (idx = quillmar_chain_start(s, scope_level, var_name); idx >= 0;) {]==])
  quillmar_replace_once(
[==[        fd = fd->parent;
        for (idx = fd->scopes[scope_level].first; idx >= 0;) {]==]
[==[        fd = fd->parent;
        for (idx = quillmar_chain_start(fd, scope_level, var_name); idx >= 0;) {]==])
  quillmar_replace_once(
[==[            var_object_test(ctx, s, var_name, op, bc, &label_done, 1);
        }
        idx = vd->scope_next;
    }
    is_arg_scope = (idx == ARG_SCOPE_END);]==]
[==[            var_object_test(ctx, s, var_name, op, bc, &label_done, 1);
        }
        idx = quillmar_chain_next(s, (int)(vd - s->vars), var_name);
    }
    is_arg_scope = (idx == ARG_SCOPE_END);]==])
  quillmar_replace_once(
[==[                    var_object_test(ctx, s, var_name, op, bc, &label_done, 1);
                }
            }
            idx = vd->scope_next;
        }
        is_arg_scope = (idx == ARG_SCOPE_END);]==]
[==[                    var_object_test(ctx, s, var_name, op, bc, &label_done, 1);
                }
            }
            idx = quillmar_chain_next(fd, (int)(vd - fd->vars), var_name);
        }
        is_arg_scope = (idx == ARG_SCOPE_END);]==])
  quillmar_replace_once(
[==[    int idx;
    JSVarDef *vd;

    for (idx = s->scopes[scope_level].first; idx >= 0;) {
        vd = &s->vars[idx];
        capture_var(s, vd);]==]
[==[    int idx;
    JSVarDef *vd;

    if (quillmar_capture_chain(s, scope_level))
        return;
    for (idx = s->scopes[scope_level].first; idx >= 0;) {
        vd = &s->vars[idx];
        capture_var(s, vd);]==])
  quillmar_replace_once(
[==[    int idx;

    idx = fd->scopes[scope_level].first;
    while (idx >= 0) {
        if (fd->vars[idx].var_name == name)
            return idx;]==]
[==[    int idx;

    idx = quillmar_chain_start(fd, scope_level, name);
    while (idx >= 0) {
        if (fd->vars[idx].var_name == name)
            return idx;]==])
  quillmar_replace_once(
[==[        int idx1;
        for (idx1 = 0; idx1 < fd->closure_var_count; idx1++) {]==]
[==[        int idx1;
        for (idx1 = quillmar_closure_scan_start(fd, var_name); idx1 < fd->closure_var_count; idx1++) {]==])
  quillmar_replace_once(
[==[                /* closure of the eval function (top level) */
                for (idx = 0; idx < fd->closure_var_count; idx++) {]==]
[==[                /* closure of the eval function (top level) */
                for (idx = quillmar_closure_scan_start(fd, var_name); idx < fd->closure_var_count; idx++) {]==])
  quillmar_replace_once(
[==[        /* check if global variable (XXX: simplify) */
        for(idx = 0; idx < s->closure_var_count; idx++) {]==]
[==[        /* check if global variable (XXX: simplify) */
        for(idx = quillmar_closure_scan_start(s, hf->var_name); idx < s->closure_var_count; idx++) {]==])
  quillmar_replace_once(
[==[        if (vd->scope_next < 0 && vd->scope_level > 1) {
            scope = fd->scopes[vd->scope_level].parent;
            vd->scope_next = fd->scopes[scope].first;
        }
    }
]==]
[==[        if (vd->scope_next < 0 && vd->scope_level > 1) {
            scope = fd->scopes[vd->scope_level].parent;
            vd->scope_next = fd->scopes[scope].first;
        }
    }
    quillmar_scopes_linked(fd);
]==])
  quillmar_replace_once(
[==[    js_free(ctx, fd);
    return JS_MKPTR(JS_TAG_FUNCTION_BYTECODE, b);]==]
[==[    quillmar_free_names(fd);
    js_free(ctx, fd);
    return JS_MKPTR(JS_TAG_FUNCTION_BYTECODE, b);]==])
  quillmar_replace_once(
[==[    js_free(ctx, fd->vars_htab); // XXX can probably be freed earlier?]==]
[==[    js_free(ctx, fd->vars_htab); // XXX can probably be freed earlier?
    quillmar_free_names(fd);]==])

  # A direct eval makes every enclosing function capture every variable; the captures went on after
  # a failure (past the memory limit, with the name tables gone, each was a scan: minutes for a
  # few nested arrows over 60,000 locals). They stop at a failure and at a stop request.
  quillmar_replace_once(
[==[static void add_eval_variables(JSContext *ctx, JSFunctionDef *s)
{]==]
[==[/* get_closure_var for add_eval_variables, unless the host has asked the script to stop. */
static int quillmar_eval_capture(JSContext *ctx, JSFunctionDef *s, JSFunctionDef *fd,
                                 JSClosureTypeEnum closure_type, int var_idx, JSAtom var_name,
                                 bool is_const, bool is_lexical, JSVarKindEnum var_kind)
{
    if (quillmar_stop_requested(ctx))
        return -1;
    return get_closure_var(ctx, s, fd, closure_type, var_idx, var_name, is_const, is_lexical, var_kind);
}

static int add_eval_variables(JSContext *ctx, JSFunctionDef *s)
{]==])
  quillmar_replace_once(
[==[        /* add lexical variables */
        scope_idx = fd->scopes[scope_level].first;
        while (scope_idx >= 0) {
            vd = &fd->vars[scope_idx];
            capture_var(fd, vd);
            get_closure_var(ctx, s, fd, JS_CLOSURE_LOCAL, scope_idx,
                            vd->var_name, vd->is_const, vd->is_lexical, vd->var_kind);
            scope_idx = vd->scope_next;
        }
        is_arg_scope = (scope_idx == ARG_SCOPE_END);
        if (!is_arg_scope) {
            /* add unscoped variables */
            /* XXX: propagate is_const and var_kind too ? */
            for(i = 0; i < fd->arg_count; i++) {
                vd = &fd->args[i];
                if (vd->var_name != JS_ATOM_NULL) {
                    capture_var(fd, vd);
                    get_closure_var(ctx, s, fd,
                                    JS_CLOSURE_ARG, i, vd->var_name, false,
                                    vd->is_lexical, JS_VAR_NORMAL);
                }
            }
            for(i = 0; i < fd->var_count; i++) {
                vd = &fd->vars[i];
                /* do not close top level last result */
                if (vd->scope_level == 0 &&
                    vd->var_name != JS_ATOM__ret_ &&
                    vd->var_name != JS_ATOM_NULL) {
                    capture_var(fd, vd);
                    get_closure_var(ctx, s, fd,
                                    JS_CLOSURE_LOCAL, i, vd->var_name, false,
                                    vd->is_lexical, JS_VAR_NORMAL);
                }
            }
        } else {
            for(i = 0; i < fd->var_count; i++) {
                vd = &fd->vars[i];
                /* do not close top level last result */
                if (vd->scope_level == 0 && is_var_in_arg_scope(vd)) {
                    capture_var(fd, vd);
                    get_closure_var(ctx, s, fd,
                                    JS_CLOSURE_LOCAL, i, vd->var_name, false,
                                    vd->is_lexical, JS_VAR_NORMAL);
                }
            }
        }
        if (fd->is_eval) {
            int idx;
            /* add direct eval variables (we are necessarily at the
               top level) */
            for (idx = 0; idx < fd->closure_var_count; idx++) {
                JSClosureVar *cv = &fd->closure_var[idx];
                get_closure_var(ctx, s, fd,
                                JS_CLOSURE_REF,
                                idx, cv->var_name, cv->is_const,
                                cv->is_lexical, cv->var_kind);
            }
        }
    }
}
]==]
[==[        /* add lexical variables */
        scope_idx = fd->scopes[scope_level].first;
        while (scope_idx >= 0) {
            vd = &fd->vars[scope_idx];
            capture_var(fd, vd);
            if (quillmar_eval_capture(ctx, s, fd, JS_CLOSURE_LOCAL, scope_idx,
                                vd->var_name, vd->is_const, vd->is_lexical, vd->var_kind) < 0)
                return -1;
            scope_idx = vd->scope_next;
        }
        is_arg_scope = (scope_idx == ARG_SCOPE_END);
        if (!is_arg_scope) {
            /* add unscoped variables */
            /* XXX: propagate is_const and var_kind too ? */
            for(i = 0; i < fd->arg_count; i++) {
                vd = &fd->args[i];
                if (vd->var_name != JS_ATOM_NULL) {
                    capture_var(fd, vd);
                    if (quillmar_eval_capture(ctx, s, fd,
                                        JS_CLOSURE_ARG, i, vd->var_name, false,
                                        vd->is_lexical, JS_VAR_NORMAL) < 0)
                        return -1;
                }
            }
            for(i = 0; i < fd->var_count; i++) {
                vd = &fd->vars[i];
                /* do not close top level last result */
                if (vd->scope_level == 0 &&
                    vd->var_name != JS_ATOM__ret_ &&
                    vd->var_name != JS_ATOM_NULL) {
                    capture_var(fd, vd);
                    if (quillmar_eval_capture(ctx, s, fd,
                                        JS_CLOSURE_LOCAL, i, vd->var_name, false,
                                        vd->is_lexical, JS_VAR_NORMAL) < 0)
                        return -1;
                }
            }
        } else {
            for(i = 0; i < fd->var_count; i++) {
                vd = &fd->vars[i];
                /* do not close top level last result */
                if (vd->scope_level == 0 && is_var_in_arg_scope(vd)) {
                    capture_var(fd, vd);
                    if (quillmar_eval_capture(ctx, s, fd,
                                        JS_CLOSURE_LOCAL, i, vd->var_name, false,
                                        vd->is_lexical, JS_VAR_NORMAL) < 0)
                        return -1;
                }
            }
        }
        if (fd->is_eval) {
            int idx;
            /* add direct eval variables (we are necessarily at the
               top level) */
            for (idx = 0; idx < fd->closure_var_count; idx++) {
                JSClosureVar *cv = &fd->closure_var[idx];
                if (quillmar_eval_capture(ctx, s, fd,
                                    JS_CLOSURE_REF,
                                    idx, cv->var_name, cv->is_const,
                                    cv->is_lexical, cv->var_kind) < 0)
                    return -1;
            }
        }
    }
    return 0;
}
]==])
  quillmar_replace_once(
[==[    if (fd->has_eval_call)
        add_eval_variables(ctx, fd);]==]
[==[    if (fd->has_eval_call && add_eval_variables(ctx, fd))
        goto fail;]==])

  # A `continue` in a `for (let ...)` loop jumped past the end of the iteration, where the closures
  # of the iteration's bindings are closed, so those of the iterations it ended shared the next one's
  # bindings (`for (let i = 0; i < 3; i++) { fs.push(() => i); continue; }` made [3, 3, 3]): it goes
  # to the end of the iteration, which closes them before the increment, as ECMAScript's
  # CreatePerIterationEnvironment copies the bindings.
  quillmar_replace_once(
[==[            int label_cont, label_break, label_body, label_test;
            int pos_cont, pos_body, block_scope_level;]==]
[==[            int label_cont, label_break, label_body, label_test;
            int label_next; /* the end of an iteration: `continue` goes there */
            int pos_cont, pos_body, block_scope_level;]==])
  quillmar_replace_once(
[==[            label_body = new_label(s);
            label_break = new_label(s);

            push_break_entry(s->cur_func, &break_entry,
                             label_name, label_break, label_cont, 0);]==]
[==[            label_body = new_label(s);
            label_break = new_label(s);
            label_next = new_label(s);

            push_break_entry(s->cur_func, &break_entry,
                             label_name, label_break, label_next, 0);]==])
  quillmar_replace_once(
[==[                break_entry.label_cont = label_cont = label_test;]==]
[==[                label_cont = label_test;]==])
  quillmar_replace_once(
[==[            /* close the closures before the next iteration */
            /* XXX: check continue case */
            close_scopes(s, s->cur_func->scope_level, block_scope_level);]==]
[==[            /* close the closures before the next iteration */
            emit_label(s, label_next);
            close_scopes(s, s->cur_func->scope_level, block_scope_level);]==])

  # The tokenizer's loops over one token's characters (a string, a template, a regular expression,
  # an identifier of millions of characters) check for a stop request every 64 Ki characters.
  quillmar_replace_once(
[==[static __exception int js_parse_template_part(JSParseState *s,
                                              const uint8_t *p)
{
    const uint8_t *p_next;
    uint32_t c;
    StringBuffer b_s, *b = &b_s;
    JSValue str;

    /* p points to the first byte of the template part */
    if (string_buffer_init(s->ctx, b, 32))
        goto fail;
    for(;;) {
        if (p >= s->buf_end)
            goto unexpected_eof;]==]
[==[/* Whether the host asked the script to stop, checked at every 64 Ki-th call. */
static inline int quillmar_token_stop(JSParseState *s, uint32_t *count)
{
    if (likely(++*count & 0xFFFF))
        return 0;
    return quillmar_stop_requested(s->ctx);
}

static __exception int js_parse_template_part(JSParseState *s,
                                              const uint8_t *p)
{
    const uint8_t *p_next;
    uint32_t c, quillmar_count = 0;
    StringBuffer b_s, *b = &b_s;
    JSValue str;

    /* p points to the first byte of the template part */
    if (string_buffer_init(s->ctx, b, 32))
        goto fail;
    for(;;) {
        if (quillmar_token_stop(s, &quillmar_count))
            goto fail;
        if (p >= s->buf_end)
            goto unexpected_eof;]==])
  quillmar_replace_once(
[==[    const uint8_t *p_next;
    int ret;
    uint32_t c;
    StringBuffer b_s, *b = &b_s;
    JSValue str;

    /* string */
    if (string_buffer_init(s->ctx, b, 32))
        goto fail;
    for(;;) {
        if (p >= s->buf_end)
            goto invalid_char;]==]
[==[    const uint8_t *p_next;
    int ret;
    uint32_t c, quillmar_count = 0;
    StringBuffer b_s, *b = &b_s;
    JSValue str;

    /* string */
    if (string_buffer_init(s->ctx, b, 32))
        goto fail;
    for(;;) {
        if (quillmar_token_stop(s, &quillmar_count))
            goto fail;
        if (p >= s->buf_end)
            goto invalid_char;]==])
  quillmar_replace_once(
[==[    JSValue body_str, flags_str;

    p = s->buf_ptr;
    p++;
    in_class = false;
    if (string_buffer_init(s->ctx, b, 32))
        return -1;
    if (string_buffer_init(s->ctx, b2, 1))
        goto fail;
    for(;;) {]==]
[==[    JSValue body_str, flags_str;
    uint32_t quillmar_count = 0;

    p = s->buf_ptr;
    p++;
    in_class = false;
    if (string_buffer_init(s->ctx, b, 32))
        return -1;
    if (string_buffer_init(s->ctx, b2, 1))
        goto fail;
    for(;;) {
        if (quillmar_token_stop(s, &quillmar_count))
            goto fail;]==])
  quillmar_replace_once(
[==[    char ident_buf[128], *buf;
    size_t ident_size, ident_pos;
    JSAtom atom = JS_ATOM_NULL;
]==]
[==[    char ident_buf[128], *buf;
    size_t ident_size, ident_pos;
    JSAtom atom = JS_ATOM_NULL;
    uint32_t quillmar_count = 0;
]==])
  quillmar_replace_once(
[==[        if (!lre_js_is_ident_next(c))
            break;
        p = p_next;
        if (unlikely(ident_pos >= ident_size - UTF8_CHAR_LEN_MAX)) {]==]
[==[        if (!lre_js_is_ident_next(c))
            break;
        p = p_next;
        if (quillmar_token_stop(s, &quillmar_count))
            goto done;
        if (unlikely(ident_pos >= ident_size - UTF8_CHAR_LEN_MAX)) {]==])
  quillmar_replace_once(
[==[    bool ident_has_escape;
    JSAtom atom;

    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }

    free_token(s, &s->token);]==]
[==[    bool ident_has_escape;
    JSAtom atom;
    uint32_t quillmar_count = 0; /* the spaces and comments before the token */

    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }

    free_token(s, &s->token);]==])
  quillmar_replace_once(
[==[ redo:
    s->token.line_num = s->line_num;
    s->token.col_num = s->col_num;
    s->token.ptr = p;
    s->token.line_start = s->line_start;
    c = *p;
    switch(c) {
    case 0:
        if (p >= s->buf_end) {
            s->token.val = TOK_EOF;
        } else {
            goto def_token;
        }
        break;
    case '`':]==]
[==[ redo:
    if (quillmar_token_stop(s, &quillmar_count))
        goto fail;
    s->token.line_num = s->line_num;
    s->token.col_num = s->col_num;
    s->token.ptr = p;
    s->token.line_start = s->line_start;
    c = *p;
    switch(c) {
    case 0:
        if (p >= s->buf_end) {
            s->token.val = TOK_EOF;
        } else {
            goto def_token;
        }
        break;
    case '`':]==])
  quillmar_replace_once(
[==[            p += 2;
            for(;;) {
                if (*p == '\0' && p >= s->buf_end) {
                    js_parse_error(s, "unexpected end of comment");
                    goto fail;
                }]==]
[==[            p += 2;
            for(;;) {
                if (quillmar_token_stop(s, &quillmar_count))
                    goto fail;
                if (*p == '\0' && p >= s->buf_end) {
                    js_parse_error(s, "unexpected end of comment");
                    goto fail;
                }]==])
  quillmar_replace_once(
[==[        skip_line_comment:
            for(;;) {
                if (*p == '\0' && p >= s->buf_end)
                    break;]==]
[==[        skip_line_comment:
            for(;;) {
                if (quillmar_token_stop(s, &quillmar_count))
                    goto fail;
                if (*p == '\0' && p >= s->buf_end)
                    break;]==])
  quillmar_replace_once(
[==[    const uint8_t *p, *p_next;
    int i;
    uint32_t c;
    StringBuffer b_s, *b = &b_s;

    if (string_buffer_init(s->ctx, b, 48))
        goto fail;

    p = *pp;
    for(;;) {
        if (p >= s->buf_end) {
            goto end_of_input;
        }]==]
[==[    const uint8_t *p, *p_next;
    int i;
    uint32_t c, quillmar_count = 0;
    StringBuffer b_s, *b = &b_s;

    if (string_buffer_init(s->ctx, b, 48))
        goto fail;

    p = *pp;
    for(;;) {
        if (quillmar_token_stop(s, &quillmar_count))
            goto fail;
        if (p >= s->buf_end) {
            goto end_of_input;
        }]==])
  quillmar_replace_once(
[==[    const uint8_t *p, *p_next;
    int c;
    JSAtom atom;

    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }

    json_free_token(s, &s->token);

    p = s->last_ptr = s->buf_ptr;
    s->last_line_num = s->token.line_num;
    s->last_col_num = s->token.col_num;
 redo:]==]
[==[    const uint8_t *p, *p_next;
    int c;
    JSAtom atom;
    uint32_t quillmar_count = 0; /* the spaces before the token */

    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }

    json_free_token(s, &s->token);

    p = s->last_ptr = s->buf_ptr;
    s->last_line_num = s->token.line_num;
    s->last_col_num = s->token.col_num;
 redo:
    if (quillmar_token_stop(s, &quillmar_count))
        goto fail;]==])
  # Stop requests: tokens, and each instruction whose variables are resolved.
  quillmar_replace_once(
[==[    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }

    free_token(s, &s->token);]==]
[==[    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }
    if (quillmar_stop_requested(s->ctx))
        return -1;

    free_token(s, &s->token);]==])
  quillmar_replace_once(
[==[    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }

    json_free_token(s, &s->token);]==]
[==[    if (js_check_stack_overflow(s->ctx->rt, 1000)) {
        JS_ThrowStackOverflow(s->ctx);
        return -1;
    }
    if (quillmar_stop_requested(s->ctx))
        return -1;

    json_free_token(s, &s->token);]==])
  quillmar_replace_once(
[==[    line_num = 0; /* avoid warning */
    col_num = 0;
    for (pos = 0; pos < bc_len; pos = pos_next) {
        op = bc_buf[pos];]==]
[==[    line_num = 0; /* avoid warning */
    col_num = 0;
    for (pos = 0; pos < bc_len; pos = pos_next) {
        if (quillmar_stop_requested(ctx))
            goto fail;
        op = bc_buf[pos];]==])
endmacro()
