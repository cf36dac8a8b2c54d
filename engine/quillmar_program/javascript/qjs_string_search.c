#include "qjs_string_search.h"

#include <string.h>

/* A run of code units read forward from `base` (step 1) or backward from it (step -1). */
typedef struct View {
  const uint8_t *narrow;
  const uint16_t *wide;
  int base;
  int step;
} View;

static inline unsigned unit(const View *v, int k) {
  const int at = v->base + v->step * k;
  return v->narrow ? v->narrow[at] : v->wide[at];
}

/* The start of the maximal suffix of x[0, m) under the order of code units (or its reverse) minus
   one, and the period of that suffix. */
static int maximal_suffix(const View *x, int m, int reverse, int *period) {
  int start = -1, j = 0, k = 1, p = 1;
  while (j + k < m) {
    const unsigned a = unit(x, j + k), b = unit(x, start + k);
    if (reverse ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - start;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      start = j++;
      k = p = 1;
    }
  }
  *period = p;
  return start;
}

/* The first j in [0, n - m] at which x[0, m) occurs in h[0, n), or -1. */
static int two_way(const View *h, int n, const View *x, int m) {
  if (m == 0) return 0;
  if (m > n) return -1;
  if (m == 1) {
    const unsigned c = unit(x, 0);
    if (h->narrow) {
      if (c > 0xff) return -1;
      const uint8_t *found;
      if (h->step > 0) {
        found = memchr(h->narrow + h->base, (int)c, (size_t)n);
        return found ? (int)(found - (h->narrow + h->base)) : -1;
      }
      found = memrchr(h->narrow + h->base - (n - 1), (int)c, (size_t)n);
      return found ? (int)((h->narrow + h->base) - found) : -1;
    }
    for (int j = 0; j < n; ++j)
      if (unit(h, j) == c) return j;
    return -1;
  }
  int p1, p2;
  const int s1 = maximal_suffix(x, m, 0, &p1);
  const int s2 = maximal_suffix(x, m, 1, &p2);
  /* The critical factorization x = x[0, split) x[split, m); `period` is the right half's period. */
  const int split = (s1 > s2 ? s1 : s2) + 1;
  int period = s1 > s2 ? p1 : p2;
  int periodic = split + period <= m;
  for (int i = 0; periodic && i < split; ++i)
    if (unit(x, i) != unit(x, i + period)) periodic = 0;
  if (periodic) {
    /* x has that period: after a full match of the right half, the next candidate is one period on,
       and the units of x already matched there need no second look. */
    int memory = 0;
    for (int j = 0; j <= n - m;) {
      int i = split > memory ? split : memory;
      while (i < m && unit(x, i) == unit(h, i + j)) ++i;
      if (i >= m) {
        i = split - 1;
        while (i >= memory && unit(x, i) == unit(h, i + j)) --i;
        if (i < memory) return j;
        j += period;
        memory = m - period;
      } else {
        j += i - split + 1;
        memory = 0;
      }
    }
  } else {
    /* The halves differ: a mismatch moves past the longer half. */
    period = (split > m - split ? split : m - split) + 1;
    for (int j = 0; j <= n - m;) {
      int i = split;
      while (i < m && unit(x, i) == unit(h, i + j)) ++i;
      if (i >= m) {
        i = split - 1;
        while (i >= 0 && unit(x, i) == unit(h, i + j)) --i;
        if (i < 0) return j;
        j += period;
      } else {
        j += i - split + 1;
      }
    }
  }
  return -1;
}

int quillmar_text_find(QuillmarText haystack, QuillmarText needle, int lo, int hi, int forward) {
  if (lo > hi) return -1;
  const int m = needle.length;
  const int n = hi - lo + m; /* the units a match starting in [lo, hi] can cover */
  if (forward) {
    const View h = {haystack.narrow, haystack.wide, lo, 1};
    const View x = {needle.narrow, needle.wide, 0, 1};
    const int j = two_way(&h, n, &x, m);
    return j < 0 ? -1 : lo + j;
  }
  /* The last match is the first one of the reversed needle in the reversed haystack. */
  const View h = {haystack.narrow, haystack.wide, hi + m - 1, -1};
  const View x = {needle.narrow, needle.wide, m - 1, -1};
  const int j = two_way(&h, n, &x, m);
  return j < 0 ? -1 : hi - j;
}
