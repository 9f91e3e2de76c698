// Each CASE must fail to compile; CASE 0 must compile, so that a broken command line cannot
// pass for a rejected format.
#include <string>

#include "support/format.h"
#include "support/trace_log.h"

using zivedi::Format;

void Probe() {
  const char16_t* runtime_fmt = u"%d";
  (void)runtime_fmt;
#if CASE == 0
  (void)Format(u"%s %d %u %02X %c %%", u"s", 1, 2u, 3, u'c');
  (void)Format(zivedi::RuntimeFormat(runtime_fmt), 1);
  zivedi::TraceLog(u"u", u"o", 2, 1, u"errorid=%u", 5u);
#elif CASE == 1
  (void)Format(u"%s", 5);
#elif CASE == 2
  (void)Format(u"%d");
#elif CASE == 3
  (void)Format(u"%s", "narrow");
#elif CASE == 4
  (void)Format(u"%d", 1, 2);
#elif CASE == 5
  (void)Format(u"%q", 1);
#elif CASE == 6
  (void)Format(u"%d", u"text");
#elif CASE == 7
  (void)Format(u"%c", 65);
#elif CASE == 8
  (void)Format(u"%d", true);
#elif CASE == 9
  (void)Format(u"%05s", u"x");
#elif CASE == 10
  (void)Format(zivedi::RuntimeFormat(runtime_fmt), "narrow");
#elif CASE == 11
  (void)Format(runtime_fmt, 1);
#elif CASE == 12
  zivedi::TraceLog(u"u", u"o", 2, 1, u"errorid=%u", u"five");
#elif CASE == 13
  zivedi::TraceLog(u"u", u"o", 2, 1, u"%s - %s", u"one");
#endif
}
