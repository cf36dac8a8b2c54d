/* String search in time linear in the haystack and needle, with no memory of its own: the two-way
   algorithm of Crochemore and Perrin over UTF-16 code units held as 8 or 16 bits each. QuickJS's
   string search (indexOf, lastIndexOf, includes, split, replace, replaceAll) calls it. */
#ifndef QUILLMAR_QJS_STRING_SEARCH_H
#define QUILLMAR_QJS_STRING_SEARCH_H

#include <stdint.h>

typedef struct QuillmarText {
  const uint8_t *narrow; /* the code units when they fit in 8 bits, else NULL */
  const uint16_t *wide;  /* otherwise */
  int length;
} QuillmarText;

/* The least (forward) or greatest position i in [lo, hi] at which `needle` occurs in `haystack`, or
   -1. Requires 0 <= lo and hi + needle.length <= haystack.length when lo <= hi. */
int quillmar_text_find(QuillmarText haystack, QuillmarText needle, int lo, int hi, int forward);

#endif
