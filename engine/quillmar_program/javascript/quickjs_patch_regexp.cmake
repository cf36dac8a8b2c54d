# The regular-expression compiler (libregexp.c) in time linear in the pattern, stopping once the host
# has asked the script to stop: a literal is compiled while the script is parsed, and `new RegExp`
# in one native call. Each replaced text must occur exactly once in the pinned libregexp.c.
macro(quillmar_patch_libregexp)
  quillmar_replace_once(
[==[#define TMP_BUF_SIZE 128
]==]
[==[#define TMP_BUF_SIZE 128

/* Whether the host has asked the script whose context is `opaque` to stop (qjs_interrupt.c); if so,
   the exception is pending and the compile fails with it. */
int quillmar_regexp_stop(void *opaque);
]==])
  quillmar_replace_once(
[==[    DynBuf group_names;
    union {]==]
[==[    DynBuf group_names;
    /* every named group of the pattern: its name, a zero byte, its capture index */
    DynBuf quillmar_all_group_names;
    bool quillmar_all_group_names_read;
    union {]==])
  quillmar_replace_once(
[==[    dbuf_init2(&s->group_names, opaque, lre_realloc);
]==]
[==[    dbuf_init2(&s->group_names, opaque, lre_realloc);
    dbuf_init2(&s->quillmar_all_group_names, opaque, lre_realloc);
]==])
  quillmar_replace_once(
[==[        dbuf_free(&s->byte_code);
        dbuf_free(&s->group_names);
        js__pstrcpy(]==]
[==[        dbuf_free(&s->byte_code);
        dbuf_free(&s->group_names);
        dbuf_free(&s->quillmar_all_group_names);
        js__pstrcpy(]==])
  quillmar_replace_once(
[==[    dbuf_free(&s->group_names);

#ifdef DUMP_REOP]==]
[==[    dbuf_free(&s->group_names);
    dbuf_free(&s->quillmar_all_group_names);

#ifdef DUMP_REOP]==])

  # A named back-reference written before its group rescanned the whole pattern twice to find the
  # group's capture indices: the pattern's named groups are read once, at the first such reference.
  # (The scan went on one character past each group name, missing a group that began there.)
  quillmar_replace_once(
[==[static bool is_duplicate_group_name(REParseState *s, const char *name, int scope)
{]==]
[==[/* The named groups of the whole pattern, as re_parse_captures numbers them. */
static int quillmar_read_all_group_names(REParseState *s)
{
    const uint8_t *p, *q;
    int capture_index = 1, steps = 0;
    char name[TMP_BUF_SIZE];

    s->quillmar_all_group_names_read = true;
    for (p = s->buf_start; p < s->buf_end; p++) {
        if (++steps == 65536) {
            steps = 0;
            if (quillmar_regexp_stop(s->opaque))
                return re_parse_error(s, "interrupted");
        }
        switch (*p) {
        case '(':
            if (p[1] == '?') {
                if (p[2] != '<' || p[3] == '=' || p[3] == '!')
                    break;
                q = p + 3;
                if (re_parse_group_name(name, sizeof(name), &q) == 0) {
                    dbuf_put(&s->quillmar_all_group_names, (uint8_t *)name, strlen(name) + 1);
                    dbuf_putc(&s->quillmar_all_group_names, capture_index);
                }
            }
            if (++capture_index >= CAPTURE_COUNT_MAX)
                goto done;
            break;
        case '\\':
            p++;
            break;
        case '[':
            for (p += 1 + (*p == ']'); p < s->buf_end && *p != ']'; p++) {
                if (*p == '\\')
                    p++;
            }
            break;
        }
    }
 done:
    if (dbuf_error(&s->quillmar_all_group_names))
        return re_parse_out_of_memory(s);
    return 0;
}

/* re_parse_captures(s, &has, name, emit_group_index) from the groups read once: how many groups
   are named `name` (their indices emitted if asked), or -1 on error. */
static int quillmar_groups_named(REParseState *s, const char *name, bool emit_group_index)
{
    const char *p, *end;
    size_t len;
    int n = 0;

    if (!s->quillmar_all_group_names_read && quillmar_read_all_group_names(s))
        return -1;
    p = (const char *)s->quillmar_all_group_names.buf;
    end = p + s->quillmar_all_group_names.size;
    while (p < end) {
        len = strlen(p);
        if (!strcmp(p, name)) {
            if (emit_group_index)
                dbuf_putc(&s->byte_code, (uint8_t)p[len + 1]);
            n++;
        }
        p += len + 2;
    }
    return n;
}

static bool is_duplicate_group_name(REParseState *s, const char *name, int scope)
{]==])
  quillmar_replace_once(
[==[                    n = re_parse_captures(s, &dummy_res, s->u.tmp_buf, false);
                    if (n == 0) {]==]
[==[                    n = quillmar_groups_named(s, s->u.tmp_buf, false);
                    if (n < 0)
                        return -1;
                    if (n == 0) {]==])
  quillmar_replace_once(
[==[                    re_parse_captures(s, &dummy_res, s->u.tmp_buf, true);]==]
[==[                    quillmar_groups_named(s, s->u.tmp_buf, true);]==])

  # Every term checks for a stop request.
  quillmar_replace_once(
[==[    if (dbuf_error(&s->byte_code))
        return re_parse_out_of_memory(s);

    last_atom_start = -1;]==]
[==[    if (dbuf_error(&s->byte_code))
        return re_parse_out_of_memory(s);
    if (quillmar_regexp_stop(s->opaque))
        return re_parse_error(s, "interrupted");

    last_atom_start = -1;]==])

  # A lookbehind's terms run from the last to the first: each was moved before all the terms
  # compiled so far (quadratic in the terms). They are compiled in order, their starts noted, and
  # put in reverse order once the alternative is complete.
  quillmar_replace_once(
[==[static int re_parse_alternative(REParseState *s, bool is_backward_dir)
{
    const uint8_t *p;
    int ret;
    size_t start, term_start, end, term_size;

    start = s->byte_code.size;
    for(;;) {
        p = s->buf_ptr;
        if (p >= s->buf_end)
            break;
        if (*p == '|' || *p == ')')
            break;
        term_start = s->byte_code.size;
        ret = re_parse_term(s, is_backward_dir);
        if (ret)
            return ret;
        if (is_backward_dir) {
            /* reverse the order of the terms (XXX: inefficient, but
               speed is not really critical here) */
            end = s->byte_code.size;
            term_size = end - term_start;
            if (dbuf_claim(&s->byte_code, term_size))
                return re_parse_out_of_memory(s);
            memmove(s->byte_code.buf + start + term_size,
                    s->byte_code.buf + start,
                    end - start);
            memcpy(s->byte_code.buf + start, s->byte_code.buf + end,
                   term_size);
        }
    }
    return 0;
}]==]
[==[static int re_parse_alternative(REParseState *s, bool is_backward_dir)
{
    const uint8_t *p;
    int ret = 0;
    size_t start, end, term, next, count, pos, i;
    DynBuf starts; /* the start of each term, for a backward alternative */
    uint8_t *copy;

    start = s->byte_code.size;
    dbuf_init2(&starts, s->opaque, lre_realloc);
    for(;;) {
        p = s->buf_ptr;
        if (p >= s->buf_end)
            break;
        if (*p == '|' || *p == ')')
            break;
        term = s->byte_code.size;
        if (is_backward_dir && dbuf_put(&starts, (uint8_t *)&term, sizeof(term))) {
            ret = re_parse_out_of_memory(s);
            goto done;
        }
        ret = re_parse_term(s, is_backward_dir);
        if (ret)
            goto done;
    }
    count = starts.size / sizeof(size_t);
    if (count > 1) {
        if (dbuf_error(&s->byte_code)) {
            ret = re_parse_out_of_memory(s);
            goto done;
        }
        end = s->byte_code.size;
        copy = lre_realloc(s->opaque, NULL, end - start);
        if (!copy) {
            ret = re_parse_out_of_memory(s);
            goto done;
        }
        memcpy(copy, s->byte_code.buf + start, end - start);
        pos = start;
        for (i = count; i-- > 0;) {
            memcpy(&term, starts.buf + i * sizeof(size_t), sizeof(term));
            if (i + 1 < count)
                memcpy(&next, starts.buf + (i + 1) * sizeof(size_t), sizeof(next));
            else
                next = end;
            memcpy(s->byte_code.buf + pos, copy + (term - start), next - term);
            pos += next - term;
        }
        lre_realloc(s->opaque, copy, 0);
    }
 done:
    dbuf_free(&starts);
    return ret;
}]==])

  # Alternatives: each but the last is preceded by a split to the next one and followed by a jump
  # to the end. The split was put before all the code compiled so far at each `|` (quadratic in the
  # alternatives): it is put before its own alternative, once that is known not to be the last, and
  # the jumps, chained through their operands, are pointed at the end once it is known.
  quillmar_replace_once(
[==[    start = s->byte_code.size;
    if (re_parse_alternative(s, is_backward_dir))
        return -1;
    while (*s->buf_ptr == '|') {
        s->buf_ptr++;

        len = s->byte_code.size - start;

        /* insert a split before the first alternative */
        if (dbuf_insert(&s->byte_code, start, 5)) {
            return re_parse_out_of_memory(s);
        }
        s->byte_code.buf[start] = REOP_split_next_first;
        put_u32(s->byte_code.buf + start + 1, len + 5);

        pos = re_emit_op_u32(s, REOP_goto, 0);

        if (re_has_named_captures(s) && s->group_name_scope == GROUP_NAME_SCOPE_MAX)
            return re_parse_error(s, "too many named groups");

        s->group_name_scope++;

        if (re_parse_alternative(s, is_backward_dir))
            return -1;

        /* patch the goto ('pos' is only valid if the placeholder for the
           offset could be emitted) */
        if (dbuf_error(&s->byte_code))
            return re_parse_out_of_memory(s);
        len = s->byte_code.size - (pos + 4);
        put_u32(s->byte_code.buf + pos, len);
    }
    return 0;]==]
[==[    int jump = -1, next; /* the last jump to the end; each holds the one before it, or -1 */

    start = s->byte_code.size;
    if (re_parse_alternative(s, is_backward_dir))
        return -1;
    while (*s->buf_ptr == '|') {
        s->buf_ptr++;

        if (dbuf_error(&s->byte_code))
            return re_parse_out_of_memory(s);
        len = s->byte_code.size - start;

        /* insert a split before the alternative just compiled */
        if (dbuf_insert(&s->byte_code, start, 5)) {
            return re_parse_out_of_memory(s);
        }
        s->byte_code.buf[start] = REOP_split_next_first;
        put_u32(s->byte_code.buf + start + 1, len + 5);

        pos = re_emit_op_u32(s, REOP_goto, (uint32_t)jump);
        jump = pos;

        if (re_has_named_captures(s) && s->group_name_scope == GROUP_NAME_SCOPE_MAX)
            return re_parse_error(s, "too many named groups");

        s->group_name_scope++;

        start = s->byte_code.size;
        if (re_parse_alternative(s, is_backward_dir))
            return -1;
    }
    /* point the jumps at the end ('pos' is only valid if the placeholders
       for the offsets could be emitted) */
    if (dbuf_error(&s->byte_code))
        return re_parse_out_of_memory(s);
    while (jump >= 0) {
        next = (int)get_u32(s->byte_code.buf + jump);
        put_u32(s->byte_code.buf + jump, s->byte_code.size - (jump + 4));
        jump = next;
    }
    return 0;]==])

  # A class's atoms and ranges were each merged into the class as they came, copying it every time
  # (quadratic in a class of many separate characters). Their intervals are gathered and merged
  # once, before a set operation and when the class is complete, and each atom checks for a stop
  # request.
  quillmar_replace_once(
[==[static int re_parse_nested_class(REParseState *s, REStringList *cr, const uint8_t **pp);
]==]
[==[static int re_parse_nested_class(REParseState *s, REStringList *cr, const uint8_t **pp);

static int quillmar_interval_cmp(const void *a, const void *b)
{
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

/* Unites the class `cr` with the intervals gathered in `pending` (in any order, overlapping or
   not) and empties `pending`. */
static int quillmar_class_flush(REParseState *s, REStringList *cr, CharRange *pending)
{
    int n = pending->len / 2, i, m = 0;
    uint64_t *v;

    if (n == 0)
        return 0;
    v = lre_realloc(s->opaque, NULL, sizeof(v[0]) * n);
    if (!v)
        return -1;
    for (i = 0; i < n; i++)
        v[i] = ((uint64_t)pending->points[2 * i] << 32) | pending->points[2 * i + 1];
    qsort(v, n, sizeof(v[0]), quillmar_interval_cmp);
    pending->points[0] = (uint32_t)(v[0] >> 32);
    pending->points[1] = (uint32_t)v[0];
    for (i = 1; i < n; i++) {
        uint32_t lo = (uint32_t)(v[i] >> 32), hi = (uint32_t)v[i];
        if (lo <= pending->points[2 * m + 1]) {
            if (hi > pending->points[2 * m + 1])
                pending->points[2 * m + 1] = hi;
        } else {
            m++;
            pending->points[2 * m] = lo;
            pending->points[2 * m + 1] = hi;
        }
    }
    lre_realloc(s->opaque, v, 0);
    pending->len = 2 * (m + 1);
    if (cr_op1(&cr->cr, pending->points, pending->len, CR_OP_UNION))
        return -1;
    pending->len = 0;
    return 0;
}
]==])
  quillmar_replace_once(
[==[    REStringList cr1_s, *cr1 = &cr1_s;
    bool invert, is_first;

    if (lre_check_stack_overflow(s->opaque, 0))
        return re_parse_error(s, "stack overflow");

    re_string_list_init(s, cr);]==]
[==[    REStringList cr1_s, *cr1 = &cr1_s;
    bool invert, is_first;
    CharRange pending_s, *pending = &pending_s; /* intervals not yet in `cr` */

    if (lre_check_stack_overflow(s->opaque, 0))
        return re_parse_error(s, "stack overflow");

    cr_init(pending, s->opaque, lre_realloc);
    re_string_list_init(s, cr);]==])
  quillmar_replace_once(
[==[    for(;;) {
        if (*p == ']')
            break;
        if (*p == '[' && s->unicode_sets) {]==]
[==[    for(;;) {
        if (*p == ']')
            break;
        if (quillmar_regexp_stop(s->opaque)) {
            re_parse_error(s, "interrupted");
            goto fail;
        }
        if (*p == '[' && s->unicode_sets) {]==])
  quillmar_replace_once(
[==[                    if (cr_add_interval(cr2, c1, c2 + 1) ||
                        cr_regexp_canonicalize(cr2, s->is_unicode) ||
                        cr_op1(&cr->cr, cr2->points, cr2->len, CR_OP_UNION)) {]==]
[==[                    if (cr_add_interval(cr2, c1, c2 + 1) ||
                        cr_regexp_canonicalize(cr2, s->is_unicode) ||
                        cr_realloc(pending, pending->len + cr2->len)) {]==])
  quillmar_replace_once(
[==[                    cr_free(cr2);
                } else {
                    if (cr_union_interval(&cr->cr, c1, c2))
                        goto memory_error;
                }]==]
[==[                    memcpy(pending->points + pending->len, cr2->points, sizeof(cr2->points[0]) * cr2->len);
                    pending->len += cr2->len;
                    cr_free(cr2);
                } else {
                    if (cr_add_interval(pending, c1, c2 + 1))
                        goto memory_error;
                }]==])
  quillmar_replace_once(
[==[                class_union:
                    ret = re_string_list_op(cr, cr1, CR_OP_UNION);
                    re_string_list_free(cr1);]==]
[==[                class_union:
                    if (cr1->n_strings == 0) {
                        ret = cr_realloc(pending, pending->len + cr1->cr.len);
                        if (!ret) {
                            memcpy(pending->points + pending->len, cr1->cr.points,
                                   sizeof(cr1->cr.points[0]) * cr1->cr.len);
                            pending->len += cr1->cr.len;
                        }
                    } else {
                        ret = re_string_list_op(cr, cr1, CR_OP_UNION);
                    }
                    re_string_list_free(cr1);]==])
  quillmar_replace_once(
[==[                    if (s->ignore_case)
                        c1 = lre_canonicalize(c1, s->is_unicode);
                    if (cr_union_interval(&cr->cr, c1, c1))
                        goto memory_error;
                }
            }
        }
        if (s->unicode_sets && is_first) {]==]
[==[                    if (s->ignore_case)
                        c1 = lre_canonicalize(c1, s->is_unicode);
                    if (cr_add_interval(pending, c1, c1 + 1))
                        goto memory_error;
                }
            }
        }
        if (s->unicode_sets && is_first && quillmar_class_flush(s, cr, pending))
            goto memory_error;
        if (s->unicode_sets && is_first) {]==])
  quillmar_replace_once(
[==[    p++;    /* skip ']' */
    *pp = p;
    if (invert) {]==]
[==[    if (quillmar_class_flush(s, cr, pending))
        goto memory_error;
    cr_free(pending);
    p++;    /* skip ']' */
    *pp = p;
    if (invert) {]==])
  quillmar_replace_once(
[==[ memory_error:
    re_parse_out_of_memory(s);
 fail:
    re_string_list_free(cr);
    return -1;
}]==]
[==[ memory_error:
    re_parse_out_of_memory(s);
 fail:
    cr_free(pending);
    re_string_list_free(cr);
    return -1;
}]==])

  # Matching polled for a stop only at a jump or a backtrack, every 10,000 of them: a pattern of
  # thousands of plain characters compared at each position of a long string ran a second and more
  # past the limit (`'a'.repeat(65536).search('a'.repeat(32768) + 'b')`: 1.4 s at a 100 ms limit).
  # Every instruction counts now, and every character a back-reference compares.
  quillmar_replace_once(
[==[        opcode = *pc++;
#ifdef DUMP_EXEC]==]
[==[        if (lre_poll_timeout(s))
            return LRE_RET_TIMEOUT;
        opcode = *pc++;
#ifdef DUMP_EXEC]==])
  quillmar_replace_once(
[==[                                GET_CHAR(c2, cptr, cbuf_end, cbuf_type);
]==]
[==[                                GET_CHAR(c2, cptr, cbuf_end, cbuf_type);
                                if (lre_poll_timeout(s))
                                    return LRE_RET_TIMEOUT;
]==])
  quillmar_replace_once(
[==[                                GET_PREV_CHAR(c2, cptr, s->cbuf, cbuf_type);
]==]
[==[                                GET_PREV_CHAR(c2, cptr, s->cbuf, cbuf_type);
                                if (lre_poll_timeout(s))
                                    return LRE_RET_TIMEOUT;
]==])
endmacro()
