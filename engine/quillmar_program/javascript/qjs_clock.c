/* The clock and time zone QuickJS sees while it compiles programs: the instant 0 and UTC, so a
   program's text alone decides its document (Date.now() is 0, Math.random() repeats its
   sequence, local time is UTC whatever TZ says). The QuickJS sources are compiled with
   gettimeofday and localtime_r renamed to these two. */
#include <stddef.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

int quillmar_qjs_gettimeofday(struct timeval *tv, void *tz) {
  (void)tz;
  if (tv) {
    tv->tv_sec = 0;
    tv->tv_usec = 0;
  }
  return 0;
}

struct tm *quillmar_qjs_localtime_r(const time_t *timer, struct tm *result) {
  return gmtime_r(timer, result);
}
