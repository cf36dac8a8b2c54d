# QuickJS's string search compares the needle again at every position of the haystack: quadratic
# time in one native call that never polls the interrupt handler, so no limit of the script ends it.
# The pinned quickjs.c is copied into the build tree with its three search loops calling the linear
# search of qjs_string_search.c instead (through quillmar_string_find, defined in qjs_interrupt.c).
# Each replaced text must occur exactly once, or the configure step stops.

# Replaces the one occurrence of `old` in the variable `text` of the caller.
function(quillmar_replace_once old new)
  string(FIND "${text}" "${old}" first)
  string(FIND "${text}" "${old}" again REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL again)
    message(FATAL_ERROR "quickjs.c: a text the string-search patch replaces is missing or repeated")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

function(quillmar_patch_quickjs source destination)
  file(READ "${source}" text)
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
  file(WRITE "${destination}.tmp" "${text}")
  configure_file("${destination}.tmp" "${destination}" COPYONLY)  # touched only when it changes
endfunction()
