# Native loops over a length the script states count operations (included by quickjs_patch.cmake):
# a loop over an object's indices or over a dense array's elements costs what the same loop written
# in the script costs, one operation a step, and stops at a stop request or a refused allocation.
# The checks are defined here, before the index accessors: quillmar_stop_requested (a stop, counting
# nothing: the other patches' loops over characters, limbs and tokens call it), quillmar_count_step and
# quillmar_count_steps.

macro(quillmar_patch_quickjs_loops)
  # A native loop over an object's indices (join, reverse, fill, sort, copyWithin, splice, concat,
  # flat, ... of {length: 2 ** 53 - 1} or Array(2 ** 32 - 1)) may run 2^53 steps with neither a tick
  # nor an allocation. Each index access counts one operation, as a tick of the interpreter does, so
  # such a loop ends at the operation limit like the same loop written in the script; it also stops
  # at once when the host has asked the script to stop (past its deadline the waiting thread zeroes
  # the counter) or an allocation was refused (the sandbox's heap zeroes it too).
  quillmar_replace_once(
[==[static int JS_TryGetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, JSValue *pval)
{
    JSValue val;
    JSAtom prop;
    int present;
]==]
[==[/* Once the host has asked the script to stop, the next check throws and every later one too. */
static inline int quillmar_stop_requested(JSContext *ctx)
{
    if (likely(__atomic_load_n(&ctx->interrupt_counter, __ATOMIC_RELAXED) > 0) || !__js_poll_interrupts(ctx))
        return 0;
    __atomic_store_n(&ctx->interrupt_counter, 0, __ATOMIC_RELAXED);
    return 1;
}

/* One step of a native loop over a length the script states: one operation, counted as a tick of
   the interpreter (the handler polled every 10000 of them), and a stop as above. The counter is read
   and written apart, not exchanged: a request the waiting thread stores in between is lost, and that
   thread asks again. */
static inline int quillmar_count_step(JSContext *ctx)
{
    int left = __atomic_load_n(&ctx->interrupt_counter, __ATOMIC_RELAXED) - 1;
    if (likely(left > 0)) {
        __atomic_store_n(&ctx->interrupt_counter, left, __ATOMIC_RELAXED);
        return 0;
    }
    if (!__js_poll_interrupts(ctx))
        return 0;
    __atomic_store_n(&ctx->interrupt_counter, 0, __ATOMIC_RELAXED);
    return 1;
}

/* `n` steps taken at once (a copy of a dense array's elements): n operations, counted before the
   work, which is not done when they pass the limit. The handler is polled once for every 10000 of
   them, as if they had been taken one by one. */
static int quillmar_count_steps(JSContext *ctx, int64_t n)
{
    for (;;) {
        int left = __atomic_load_n(&ctx->interrupt_counter, __ATOMIC_RELAXED);
        if (n < left) {
            __atomic_store_n(&ctx->interrupt_counter, left - (int)n, __ATOMIC_RELAXED);
            return 0;
        }
        n -= left > 0 ? left : 0;
        if (__js_poll_interrupts(ctx)) {
            __atomic_store_n(&ctx->interrupt_counter, 0, __ATOMIC_RELAXED);
            return 1;
        }
    }
}

static int JS_TryGetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, JSValue *pval)
{
    JSValue val;
    JSAtom prop;
    int present;

    if (quillmar_count_step(ctx)) {
        *pval = JS_EXCEPTION;
        return -1;
    }]==])
  quillmar_replace_once(
[==[JSValue JS_GetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx)
{
    JSAtom prop;
    JSValue val;
]==]
[==[JSValue JS_GetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx)
{
    JSAtom prop;
    JSValue val;

    if (quillmar_count_step(ctx))
        return JS_EXCEPTION;]==])
  quillmar_replace_once(
[==[int JS_SetPropertyInt64(JSContext *ctx, JSValueConst this_obj,
                        int64_t idx, JSValue val)
{
    JSAtom prop;
    int res;
]==]
[==[int JS_SetPropertyInt64(JSContext *ctx, JSValueConst this_obj,
                        int64_t idx, JSValue val)
{
    JSAtom prop;
    int res;

    if (quillmar_count_step(ctx)) {
        JS_FreeValue(ctx, val);
        return -1;
    }]==])
  quillmar_replace_once(
[==[int JS_DeletePropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, int flags)
{
    JSAtom prop;
    int res;
]==]
[==[int JS_DeletePropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, int flags)
{
    JSAtom prop;
    int res;

    if (quillmar_count_step(ctx))
        return -1;]==])
  # indexOf, lastIndexOf and includes compare the elements of a dense array natively: each comparison
  # may cost as much as the longest string (2^19 references to an 8 MiB string, minutes in one call).
  # Each comparison counts an operation and stops at a stop request, as an index access does.
  quillmar_replace_once(
[==[            for (; n < count; n++) {
                if (js_strict_eq2(ctx, argv[0], arrp[n],
                                  JS_EQ_SAME_VALUE_ZERO)) {]==]
[==[            for (; n < count; n++) {
                if (quillmar_count_step(ctx))
                    goto exception;
                if (js_strict_eq2(ctx, argv[0], arrp[n],
                                  JS_EQ_SAME_VALUE_ZERO)) {]==])
  quillmar_replace_once(
[==[            for (; n < count; n++) {
                if (js_strict_eq2(ctx, argv[0], arrp[n], JS_EQ_STRICT)) {]==]
[==[            for (; n < count; n++) {
                if (quillmar_count_step(ctx))
                    goto exception;
                if (js_strict_eq2(ctx, argv[0], arrp[n], JS_EQ_STRICT)) {]==])
  quillmar_replace_once(
[==[            for (; n >= 0; n--) {
                if (js_strict_eq2(ctx, argv[0], arrp[n],
                                  JS_EQ_STRICT)) {]==]
[==[            for (; n >= 0; n--) {
                if (quillmar_count_step(ctx))
                    goto exception;
                if (js_strict_eq2(ctx, argv[0], arrp[n],
                                  JS_EQ_STRICT)) {]==])
  # Sorting without a comparator compares strings natively: n log n comparisons of strings that
  # may share a prefix of millions of units, with no tick between them. Each counts an operation.
  quillmar_replace_once(
[==[        cmp = js_string_compare(ap->str, bp->str);
    }
    if (cmp != 0)
        return cmp;]==]
[==[        if (quillmar_count_step(ctx))
            goto exception;
        cmp = js_string_compare(ap->str, bp->str);
    }
    if (cmp != 0)
        return cmp;]==])
  # Dense arrays take fast paths that copy or move their elements in one native loop, as long as the
  # script made the array (2^21 elements fill the default memory limit): reverse, copyWithin and the
  # moves of shift, unshift and splice, the copies of slice, with, toReversed, toSorted and toSpliced,
  # and spreading an array. Each counts its elements as operations before it starts, so that calling
  # it again and again costs what the same loop over the indices costs.
  quillmar_replace_once(
[==[        uint32_t ll, hh;

        if (count32 > 1) {]==]
[==[        uint32_t ll, hh;

        if (quillmar_count_steps(ctx, count32))
            goto exception;
        if (count32 > 1) {]==])
  quillmar_replace_once(
[==[                l = min_int64(l, to + 1);
                for(j = 0; j < l; j++) {]==]
[==[                l = min_int64(l, to + 1);
                if (quillmar_count_steps(ctx, l))
                    goto exception;
                for(j = 0; j < l; j++) {]==])
  quillmar_replace_once(
[==[                l = min_int64(l, len - to);
                for(j = 0; j < l; j++) {]==]
[==[                l = min_int64(l, len - to);
                if (quillmar_count_steps(ctx, l))
                    goto exception;
                for(j = 0; j < l; j++) {]==])
  quillmar_replace_once(
[==[            if (shift) {
                res = arrp[0];
                memmove(arrp, arrp + 1, (count32 - 1) * sizeof(*arrp));]==]
[==[            if (shift) {
                if (quillmar_count_steps(ctx, count32))
                    goto exception;
                res = arrp[0];
                memmove(arrp, arrp + 1, (count32 - 1) * sizeof(*arrp));]==])
  quillmar_replace_once(
[==[        /* XXX: should share code with fast array constructor */
        for (; k < final && k < count32; k++, n++) {]==]
[==[        /* XXX: should share code with fast array constructor */
        if (k < final && k < count32 && quillmar_count_steps(ctx, min_int64(final, count32) - k))
            goto exception;
        for (; k < final && k < count32; k++, n++) {]==])
  quillmar_replace_once(
[==[    if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
        for (; i < idx; i++, pval++)
            *pval = js_dup(arrp[i]);]==]
[==[    if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
        if (quillmar_count_steps(ctx, len))
            goto exception;
        for (; i < idx; i++, pval++)
            *pval = js_dup(arrp[i]);]==])
  quillmar_replace_once(
[==[        if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
            for (; i >= 0; i--, pval++)
                *pval = js_dup(arrp[i]);]==]
[==[        if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
            if (quillmar_count_steps(ctx, len))
                goto exception;
            for (; i >= 0; i--, pval++)
                *pval = js_dup(arrp[i]);]==])
  quillmar_replace_once(
[==[        if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
            for (; i < len; i++, pval++)
                *pval = js_dup(arrp[i]);]==]
[==[        if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
            if (quillmar_count_steps(ctx, len))
                goto exception;
            for (; i < len; i++, pval++)
                *pval = js_dup(arrp[i]);]==])
  quillmar_replace_once(
[==[    if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
        for (i = 0; i < start; i++, pval++)
            *pval = js_dup(arrp[i]);]==]
[==[    if (js_get_fast_array(ctx, obj, &arrp, &count32) && count32 == len) {
        if (quillmar_count_steps(ctx, newlen))
            goto exception;
        for (i = 0; i < start; i++, pval++)
            *pval = js_dup(arrp[i]);]==])
  quillmar_replace_once(
[==[        /* Handle fast arrays explicitly */
        for (i = 0; i < count32; i++) {]==]
[==[        /* Handle fast arrays explicitly */
        if (quillmar_count_steps(ctx, count32))
            goto exception;
        for (i = 0; i < count32; i++) {]==])
endmacro()
