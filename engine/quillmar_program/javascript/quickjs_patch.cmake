# The pinned quickjs.c and libunicode.c are copied into the build tree with a few exact passages
# changed; each replaced text must occur exactly once, or the configure step stops. This file holds
# the native calls whose cost can grow faster than their input and which neither poll the interrupt
# handler nor allocate, so that no limit of the script ended them (each change says why below);
# quickjs_patch_compiler.cmake the compiler's, quickjs_patch_sites.cmake the locations the host
# reports, quickjs_patch_regexp.cmake the regular-expression compiler's (libregexp.c),
# quickjs_patch_loops.cmake the native loops over a length the script states.

# Replaces the one occurrence of `old` in the variable `text` of the caller.
function(quillmar_replace_once old new)
  string(FIND "${text}" "${old}" first)
  string(FIND "${text}" "${old}" again REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL again)
    message(FATAL_ERROR "QuickJS patch: a text it replaces is missing or repeated in the pinned sources")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

# Writes `destination`, touched only when its text changes.
function(quillmar_write_patched destination)
  file(WRITE "${destination}.tmp" "${text}")
  configure_file("${destination}.tmp" "${destination}" COPYONLY)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/quickjs_patch_compiler.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/quickjs_patch_sites.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/quickjs_patch_regexp.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/quickjs_patch_loops.cmake")

# Writes quickjs_patched.c, libunicode_patched.c and libregexp_patched.c into `destination` from the
# sources in `source`.
function(quillmar_patch_quickjs source destination)
  file(READ "${source}/quickjs.c" text)
  quillmar_patch_quickjs_compiler()
  quillmar_patch_quickjs_sites()
  quillmar_patch_quickjs_loops()
  # The string search compares the needle again at every position of the haystack (quadratic): its
  # three search loops call the linear search of qjs_string_search.c instead (through
  # quillmar_string_find, defined in qjs_interrupt.c).
  quillmar_replace_once(
[==[static int string_indexof(JSString *p1, JSString *p2, int from)
{
    /* assuming 0 <= from <= p1->len */
    int c, i, j, len1 = p1->len, len2 = p2->len;
    if (len2 == 0)
        return from;
    for (i = from, c = string_get(p2, 0); i + len2 <= len1; i = j + 1) {
        j = string_indexof_char(p1, c, i);
        if (j < 0 || j + len2 > len1)
            break;
        if (!string_cmp(p1, p2, j + 1, 1, len2 - 1))
            return j;
    }
    return -1;
}]==]
[==[static int quillmar_string_find(JSString *p, JSString *needle, int lo, int hi, int forward);

static int string_indexof(JSString *p1, JSString *p2, int from)
{
    /* assuming 0 <= from <= p1->len */
    return quillmar_string_find(p1, p2, from, p1->len - p2->len, 1);
}]==])
  quillmar_replace_once(
[==[    ret = -1;
    if (len >= v_len && inc * (stop - start) >= 0) {
        for (i = start;; i += inc) {
            if (!string_cmp(p, p1, i, 0, v_len)) {
                ret = i;
                break;
            }
            if (i == stop)
                break;
        }
    }]==]
[==[    ret = -1;
    if (len >= v_len && inc * (stop - start) >= 0)
        ret = inc > 0 ? quillmar_string_find(p, p1, start, stop, 1) : quillmar_string_find(p, p1, stop, start, 0);]==])
  quillmar_replace_once(
[==[    if (start >= 0 && start <= stop) {
        for (i = start;; i++) {
            if (!string_cmp(p, p1, i, 0, v_len)) {
                ret = 1;
                break;
            }
            if (i == stop)
                break;
        }
    }]==]
[==[    if (start >= 0 && start <= stop)
        ret = quillmar_string_find(p, p1, start, stop, 1) >= 0;]==])
  # One character appended millions of times (`'a'.repeat(1 << 24)`, padEnd with one character)
  # went a character at a time through the buffer's checks, a quarter of a second in one native
  # call: the first is appended as before, the rest filled in place.
  quillmar_replace_once(
[==[    /* XXX: optimize */
    if (s->len + count > s->size) {
        if (string_buffer_realloc(s, s->len + count, c))
            return -1;
    }
    while (count-- > 0) {
        if (string_buffer_putc16(s, c))
            return -1;
    }
    return 0;]==]
[==[    int i;

    if (count <= 0)
        return 0;
    if (s->len + count > s->size) {
        if (string_buffer_realloc(s, s->len + count, c))
            return -1;
    }
    if (string_buffer_putc16(s, c))
        return -1;
    count--;
    if (s->is_wide_char) {
        uint16_t *p = str16(s->str) + s->len;
        for (i = 0; i < count; i++)
            p[i] = c;
    } else {
        memset(str8(s->str) + s->len, c, count);
    }
    s->len += count;
    return 0;]==])
  # repeat, padStart and padEnd append a short string millions of times in one native call: they
  # stop once the host has asked the script to stop.
  quillmar_replace_once(
[==[        while (n-- > 0) {
            string_buffer_concat(b, p, 0, len);
        }]==]
[==[        while (n-- > 0) {
            if ((n & 0xFFFF) == 0 && quillmar_stop_requested(ctx)) {
                string_buffer_free(b);
                goto fail;
            }
            string_buffer_concat(b, p, 0, len);
        }]==])
  quillmar_replace_once(
[==[        while (n > 0) {
            int chunk = min_int(n, p1->len);
            if (string_buffer_concat(b, p1, 0, chunk))
                goto fail;]==]
[==[        while (n > 0) {
            int chunk = min_int(n, p1->len);
            if ((n & 0xFFFF) < chunk && quillmar_stop_requested(ctx))
                goto fail;
            if (string_buffer_concat(b, p1, 0, chunk))
                goto fail;]==])
  # find, findIndex, findLast and findLastIndex free each element after its callback but keep it in
  # `val`, which the exception path frees again: an interrupt at the next element's check (the time
  # or operation limit firing while the loop runs) freed that element twice.
  quillmar_replace_once(
[==[        JS_FreeValue(ctx, val);
        JS_FreeValue(ctx, index_val);
    }
    JS_FreeValue(ctx, obj);
    if (mode == ArrayFindIndex || mode == ArrayFindLastIndex)]==]
[==[        JS_FreeValue(ctx, val);
        val = JS_UNDEFINED;
        JS_FreeValue(ctx, index_val);
    }
    JS_FreeValue(ctx, obj);
    if (mode == ArrayFindIndex || mode == ArrayFindLastIndex)]==])
  # JSON.stringify's key list (a replacer array) is checked for repeats with includes; a refused
  # append (a stop request) must end the call rather than leave its exception pending.
  quillmar_replace_once(
[==[                    JS_SetPropertyInt64(ctx, jsc->property_list, j++, v);]==]
[==[                    if (JS_SetPropertyInt64(ctx, jsc->property_list, j++, v) < 0)
                        goto exception;]==])
  # A Map or Set key may be a rope: a concatenation kept as its parts, up to 2^30 units in a few
  # bytes (`x = x + x` again and again). Such a key was hashed part by part, each part's length and
  # the rope's own type mixed in, so the hash differed from that of the same text in one piece (a key made one way was not
  # found by the other), and every resize of the table hashed each stored rope again (seconds a key,
  # natively). Ropes hash as their text does, and a key is stored in one piece, which costs memory
  # in proportion to its length. A rope longer than every string the table holds is not looked for
  # (hashing 2^30 units takes seconds; a stored key fits in the script's memory).
  quillmar_replace_once(
[==[    uint32_t record_count_threshold; /* count at which a hash table
                                        resize is needed */
} JSMapState;]==]
[==[    uint32_t record_count_threshold; /* count at which a hash table
                                        resize is needed */
    uint32_t quillmar_longest_string_key;
} JSMapState;]==])
  quillmar_replace_once(
[==[    uint32_t h;
    h = map_hash_key(ctx, key) & (s->hash_size - 1);
    list_for_each(el, &s->hash_table[h]) {]==]
[==[    uint32_t h;
    if (JS_VALUE_GET_TAG(key) == JS_TAG_STRING_ROPE &&
        JS_VALUE_GET_STRING_ROPE(key)->len > s->quillmar_longest_string_key)
        return NULL;
    h = map_hash_key(ctx, key) & (s->hash_size - 1);
    list_for_each(el, &s->hash_table[h]) {]==])
  quillmar_replace_once(
[==[/* XXX: better hash ? */
static uint32_t map_hash_key(JSContext *ctx, JSValueConst key)
{]==]
[==[static uint32_t quillmar_hash_units(JSValueConst val, uint32_t h)
{
    JSString *p;
    uint32_t i;

    if (JS_VALUE_GET_TAG(val) == JS_TAG_STRING_ROPE) {
        h = quillmar_hash_units(JS_VALUE_GET_STRING_ROPE(val)->left, h);
        return quillmar_hash_units(JS_VALUE_GET_STRING_ROPE(val)->right, h);
    }
    p = JS_VALUE_GET_STRING(val);
    if (p->is_wide_char) {
        for (i = 0; i < p->len; i++)
            h = h * 263 + str16(p)[i];
    } else {
        for (i = 0; i < p->len; i++)
            h = h * 263 + str8(p)[i];
    }
    return h;
}

/* XXX: better hash ? */
static uint32_t map_hash_key(JSContext *ctx, JSValueConst key)
{]==])
  quillmar_replace_once(
[==[    case JS_TAG_STRING_ROPE:
        h = hash_string_rope(key, 0);
        break;]==]
[==[    case JS_TAG_STRING_ROPE:
        h = quillmar_hash_units(key, 0) ^ hash32(JS_VALUE_GET_STRING_ROPE(key)->len);
        tag = JS_TAG_STRING;
        break;]==])
  quillmar_replace_once(
[==[{
    uint32_t h;
    JSMapRecord *mr;

    mr = js_malloc(ctx, sizeof(*mr));
    if (!mr)
        return NULL;
    mr->ref_count = 1;]==]
[==[{
    uint32_t h;
    JSMapRecord *mr;
    JSValue flat = JS_UNDEFINED;

    if (JS_VALUE_GET_TAG(key) == JS_TAG_STRING_ROPE) {
        flat = js_linearize_string_rope(ctx, key);
        if (JS_IsException(flat))
            return NULL;
        key = flat;
    }
    if (JS_VALUE_GET_TAG(key) == JS_TAG_STRING && JS_VALUE_GET_STRING(key)->len > s->quillmar_longest_string_key)
        s->quillmar_longest_string_key = JS_VALUE_GET_STRING(key)->len;
    mr = js_malloc(ctx, sizeof(*mr));
    if (!mr) {
        JS_FreeValue(ctx, flat);
        return NULL;
    }
    mr->ref_count = 1;]==])
  quillmar_replace_once(
[==[    if (s->record_count >= s->record_count_threshold) {
        map_hash_resize(ctx, s);
    }
    return mr;]==]
[==[    if (s->record_count >= s->record_count_threshold) {
        map_hash_resize(ctx, s);
    }
    JS_FreeValue(ctx, flat);
    return mr;]==])
  # A BigInt's decimal text is made by dividing it by a limb's worth of digits at a time: quadratic
  # in its size, seconds for the largest BigInt.
  quillmar_replace_once(
[==[            len = r->len;
            for(;;) {
                /* remove leading zero limbs */]==]
[==[            len = r->len;
            for(;;) {
                if (quillmar_stop_requested(ctx)) {
                    js_free(ctx, buf);
                    js_free(ctx, tmp);
                    return JS_EXCEPTION;
                }
                /* remove leading zero limbs */]==])
  # BigInt multiplication and division are quadratic in the limbs (a second for the largest ones),
  # and so is reading a decimal BigInt: they stop between rows of limbs.
  quillmar_replace_once(
[==[static JSBigInt *js_bigint_mul(JSContext *ctx, const JSBigInt *a,
                               const JSBigInt *b)
{
    JSBigInt *r;

    r = js_bigint_new(ctx, a->len + b->len);
    if (!r)
        return NULL;
    js_mp_mul_basecase(r->tab, a->tab, a->len, b->tab, b->len);]==]
[==[/* js_mp_mul_basecase, stopping between rows */
static int quillmar_mp_mul(JSContext *ctx, js_limb_t *result,
                           const js_limb_t *op1, js_limb_t op1_size,
                           const js_limb_t *op2, js_limb_t op2_size)
{
    int i;

    result[op1_size] = js_mp_mul1(result, op1, op1_size, op2[0], 0);
    for(i=1;i<op2_size;i++) {
        if (quillmar_stop_requested(ctx))
            return -1;
        result[i + op1_size] = js_mp_add_mul1(result + i, op1, op1_size, op2[i]);
    }
    return 0;
}

static JSBigInt *js_bigint_mul(JSContext *ctx, const JSBigInt *a,
                               const JSBigInt *b)
{
    JSBigInt *r;

    r = js_bigint_new(ctx, a->len + b->len);
    if (!r)
        return NULL;
    if (quillmar_mp_mul(ctx, r->tab, a->tab, a->len, b->tab, b->len)) {
        js_free(ctx, r);
        return NULL;
    }]==])
  quillmar_replace_once(
[==[static void js_mp_divnorm(js_limb_t *tabq, js_limb_t *taba, js_limb_t na,
                       const js_limb_t *tabb, js_limb_t nb)
{]==]
[==[static int js_mp_divnorm(JSContext *ctx, js_limb_t *tabq, js_limb_t *taba, js_limb_t na,
                       const js_limb_t *tabb, js_limb_t nb)
{]==])
  quillmar_replace_once(
[==[        taba[0] = js_mp_div1norm(tabq, taba, na, b1, 0);
        return;
    }]==]
[==[        taba[0] = js_mp_div1norm(tabq, taba, na, b1, 0);
        return 0;
    }]==])
  quillmar_replace_once(
[==[    for(i = n - 1; i >= 0; i--) {
        if (unlikely(taba[i + nb] >= b1)) {]==]
[==[    for(i = n - 1; i >= 0; i--) {
        if (quillmar_stop_requested(ctx))
            return -1;
        if (unlikely(taba[i + nb] >= b1)) {]==])
  quillmar_replace_once(
[==[        tabq[i] = q;
    }
}]==]
[==[        tabq[i] = q;
    }
    return 0;
}]==])
  quillmar_replace_once(
[==[    js_mp_divnorm(q->tab, r->tab, na, tabb, nb);
    js_free(ctx, tabb);]==]
[==[    if (js_mp_divnorm(ctx, q->tab, r->tab, na, tabb, nb)) {
        js_free(ctx, q);
        js_free(ctx, r);
        js_free(ctx, tabb);
        return NULL;
    }
    js_free(ctx, tabb);]==])
  quillmar_replace_once(
[==[        for(;;) {
            /* XXX: slow */
            v = 0;]==]
[==[        for(;;) {
            if (quillmar_stop_requested(ctx)) {
                js_free(ctx, r);
                return NULL;
            }
            /* XXX: slow */
            v = 0;]==])
  # Normalization checks for a stop request as it goes (libunicode below): it is handed the
  # context, whose allocator also throws when memory runs out.
  quillmar_replace_once(
[==[    out_len = unicode_normalize(&out_buf, buf, buf_len, n_type,
                                ctx->rt, (DynBufReallocFunc *)js_realloc_rt);]==]
[==[    out_len = unicode_normalize(&out_buf, buf, buf_len, n_type,
                                ctx, (DynBufReallocFunc *)js_realloc);]==])
  # The regular-expression compiler stops at a stop request (quickjs_patch_regexp.cmake) with the
  # interrupt pending: it is not replaced by a syntax error the script could catch.
  quillmar_replace_once(
[==[    JS_FreeCString(ctx, str);
    if (!re_bytecode_buf) {
        JS_ThrowSyntaxError(ctx, "%s", error_msg);]==]
[==[    JS_FreeCString(ctx, str);
    if (!re_bytecode_buf) {
        if (JS_HasException(ctx))
            return JS_EXCEPTION;
        JS_ThrowSyntaxError(ctx, "%s", error_msg);]==])
  # Native calls that convert a string a character at a time, a few times slower than a copy:
  # quoting for JSON.stringify (six characters and a formatted number for each control character),
  # case conversion, and the URI and escape functions. Each checks for a stop request at every
  # character (one relaxed load), so millions of characters stop at the limit.
  quillmar_replace_once(
[==[    for(i = 0; i < p->len; ) {
        c = string_getc(p, &i);
        switch(c) {
        case '\t':]==]
[==[    for(i = 0; i < p->len; ) {
        if (quillmar_stop_requested(ctx))
            goto fail;
        c = string_getc(p, &i);
        switch(c) {
        case '\t':]==])
  quillmar_replace_once(
[==[    for(i = 0; i < p->len;) {
        c = string_getc(p, &i);
        if (c == 0x3a3 && to_lower && test_final_sigma(p, i - 1)) {]==]
[==[    for(i = 0; i < p->len;) {
        if (quillmar_stop_requested(ctx))
            goto fail;
        c = string_getc(p, &i);
        if (c == 0x3a3 && to_lower && test_final_sigma(p, i - 1)) {]==])
  quillmar_replace_once(
[==[    for (k = 0; k < p->len;) {
        c = string_get(p, k);
        if (c == '%') {
            c = hex_decode(ctx, p, k);]==]
[==[    for (k = 0; k < p->len;) {
        if (quillmar_stop_requested(ctx))
            goto fail;
        c = string_get(p, k);
        if (c == '%') {
            c = hex_decode(ctx, p, k);]==])
  quillmar_replace_once(
[==[    for (k = 0; k < p->len;) {
        c = string_get(p, k);
        k++;
        if (isURIUnescaped(c, isComponent)) {]==]
[==[    for (k = 0; k < p->len;) {
        if (quillmar_stop_requested(ctx))
            goto fail;
        c = string_get(p, k);
        k++;
        if (isURIUnescaped(c, isComponent)) {]==])
  quillmar_replace_once(
[==[    for (i = 0, len = p->len; i < len; i++) {
        c = string_get(p, i);
        if (isUnescaped(c)) {]==]
[==[    for (i = 0, len = p->len; i < len; i++) {
        if (quillmar_stop_requested(ctx)) {
            JS_FreeValue(ctx, str);
            string_buffer_free(b);
            return JS_EXCEPTION;
        }
        c = string_get(p, i);
        if (isUnescaped(c)) {]==])
  quillmar_replace_once(
[==[    for (i = 0, len = p->len; i < len; i++) {
        c = string_get(p, i);
        if (c == '%') {
            if (i + 6 <= len]==]
[==[    for (i = 0, len = p->len; i < len; i++) {
        if (quillmar_stop_requested(ctx)) {
            JS_FreeValue(ctx, str);
            string_buffer_free(b);
            return JS_EXCEPTION;
        }
        c = string_get(p, i);
        if (c == '%') {
            if (i + 6 <= len]==])
  # The replacement text of `replace` and `replaceAll` is read a `$` pattern at a time, and each
  # `$<` looked for its `>` to the end of the text: with none there, `'$<'.repeat(1 << 16)` as the
  # replacement of a pattern with named groups took 14 s. A `>` missing after one position is
  # missing after every later one.
  quillmar_replace_once(
[==[    len = rp->len;
    i = 0;
    for(;;) {
        j = string_indexof_char(rp, '$', i);]==]
[==[    len = rp->len;
    i = 0;
    int quillmar_no_close_from = len;
    for(;;) {
        if (quillmar_stop_requested(ctx))
            goto exception;
        j = string_indexof_char(rp, '$', i);]==])
  quillmar_replace_once(
[==[            k = string_indexof_char(rp, '>', j);
            if (k < 0)
                goto norep;]==]
[==[            k = j >= quillmar_no_close_from ? -1 : string_indexof_char(rp, '>', j);
            if (k < 0) {
                quillmar_no_close_from = j;
                goto norep;
            }]==])
  # A program has no modules, and `import()` in any form is an import: the parser refuses it where
  # it is written (in the script, an eval, a Function body), whether or not it would run, after
  # asking the runtime's module loader for it, which the sandbox makes refuse every module and
  # remember that one was asked for. QuickJS compiled it into a call whose promise a script need
  # never look at (a top-level `import('os')` compiled).
  quillmar_replace_once(
[==[static __exception int js_parse_postfix_expr(JSParseState *s, int parse_flags)
{]==]
[==[static int quillmar_refuse_import(JSParseState *s)
{
    JSContext *ctx = s->ctx;
    JSRuntime *rt = ctx->rt;
    JSModuleDef *m;

    if (!rt->u.module_loader_func)
        return js_parse_error(s, "import() is not available");
    if (rt->module_loader_has_attr)
        m = rt->u.module_loader_func2(ctx, "import()", rt->module_loader_opaque, JS_UNDEFINED);
    else
        m = rt->u.module_loader_func(ctx, "import()", rt->module_loader_opaque);
    (void)m;
    if (JS_HasException(ctx))
        JS_FreeValue(ctx, JS_GetException(ctx));
    return js_parse_error(s, "import() is not available");
}

static __exception int js_parse_postfix_expr(JSParseState *s, int parse_flags)
{]==])
  quillmar_replace_once(
[==[            if (js_parse_expect(s, '('))
                return -1;
            if (!accept_lparen)
                return js_parse_error(s, "invalid use of 'import()'");]==]
[==[            return quillmar_refuse_import(s);]==])
  quillmar_write_patched("${destination}/quickjs_patched.c")

  # Normalization (String.prototype.normalize, localeCompare) puts each run of combining marks in
  # canonical order with an insertion sort: quadratic in the run's length. A run longer than a few
  # marks is merge-sorted instead (stable, like the insertion sort), with a buffer from the
  # normalization's own allocator. Decomposing, ordering and composing millions of characters
  # take seconds on a loaded machine: each checks for a stop request every few thousand.
  file(READ "${source}/libunicode.c" text)
  quillmar_replace_once(
[==[int unicode_normalize(uint32_t **pdst, const uint32_t *src, int src_len,]==]
[==[/* Whether the host has asked the script whose context is `opaque` to stop (qjs_interrupt.c); if so,
   the exception is thrown. */
int quillmar_unicode_stop(void *opaque);

static int quillmar_sort_cc(int *buf, int len, void *opaque, DynBufReallocFunc *realloc_func)
{
    int i = 0, start, n, width, lo, mid, hi, x, y, k, *a, *t, *tmp = NULL, tmp_len = 0;

    while (i < len) {
        if (unicode_get_cc(buf[i]) == 0) {
            i++;
            continue;
        }
        start = i;
        while (i < len && unicode_get_cc(buf[i]) != 0)
            i++;
        n = i - start;
        a = buf + start;
        if (quillmar_unicode_stop(opaque)) {
            realloc_func(opaque, tmp, 0);
            return -1;
        }
        if (n <= 32) {
            sort_cc(a, n);
            continue;
        }
        if (n > tmp_len) {
            t = realloc_func(opaque, tmp, (size_t)n * sizeof(int));
            if (!t) {
                realloc_func(opaque, tmp, 0);
                return -1;
            }
            tmp = t;
            tmp_len = n;
        }
        for (width = 1; width < n; width *= 2) {
            if (quillmar_unicode_stop(opaque)) {
                realloc_func(opaque, tmp, 0);
                return -1;
            }
            for (lo = 0; lo < n; lo += 2 * width) {
                mid = lo + width < n ? lo + width : n;
                hi = lo + 2 * width < n ? lo + 2 * width : n;
                x = lo;
                y = mid;
                k = lo;
                while (x < mid && y < hi)
                    tmp[k++] = unicode_get_cc(a[y]) < unicode_get_cc(a[x]) ? a[y++] : a[x++];
                while (x < mid)
                    tmp[k++] = a[x++];
                while (y < hi)
                    tmp[k++] = a[y++];
            }
            memcpy(a, tmp, (size_t)n * sizeof(int));
        }
    }
    realloc_func(opaque, tmp, 0);
    return 0;
}

int unicode_normalize(uint32_t **pdst, const uint32_t *src, int src_len,]==])
  quillmar_replace_once(
[==[    to_nfd_rec(dbuf, (const int *)src, src_len, is_compat);
]==]
[==[    for (i = 0; i < src_len; i += 4096) {
        if (quillmar_unicode_stop(opaque)) {
            dbuf_free(dbuf);
            *pdst = NULL;
            return -1;
        }
        to_nfd_rec(dbuf, (const int *)src + i, src_len - i < 4096 ? src_len - i : 4096, is_compat);
    }
]==])
  quillmar_replace_once(
[==[    i = 1;
    out_len = 1;
    while (i < buf_len) {
        /* find the starter character and test if it is blocked from
           the character at 'i' */
        last_cc = unicode_get_cc(buf[i]);
        starter_pos = out_len - 1;
        while (starter_pos >= 0) {]==]
[==[    i = 1;
    out_len = 1;
    int quillmar_work = 0; /* characters composed or passed over since the last check */
    while (i < buf_len) {
        if (++quillmar_work >= 4096) {
            quillmar_work = 0;
            if (quillmar_unicode_stop(opaque)) {
                dbuf_free(dbuf);
                *pdst = NULL;
                return -1;
            }
        }
        /* find the starter character and test if it is blocked from
           the character at 'i' */
        last_cc = unicode_get_cc(buf[i]);
        starter_pos = out_len - 1;
        while (starter_pos >= 0) {
            quillmar_work++;]==])
  quillmar_replace_once(
[==[    sort_cc(buf, buf_len);
]==]
[==[    if (quillmar_sort_cc(buf, buf_len, opaque, realloc_func)) {
        dbuf_free(dbuf);
        *pdst = NULL;
        return -1;
    }
]==])
  quillmar_write_patched("${destination}/libunicode_patched.c")

  file(READ "${source}/libregexp.c" text)
  quillmar_patch_libregexp()
  quillmar_write_patched("${destination}/libregexp_patched.c")
endfunction()
