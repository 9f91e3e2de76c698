/*
 * Derives local time from one UTC reading and the active time zone, falling back to UTC if
 * conversion fails.
 */
#include <windows.h>

#include "os/time.h"

namespace os {

SystemTime GetLocalTime() {
  SYSTEMTIME utc{}, local{};
  ::GetSystemTime(&utc);
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return {local.wYear, local.wMonth,  local.wDayOfWeek, local.wDay,
          local.wHour, local.wMinute, local.wSecond,    local.wMilliseconds};
}

}  // namespace os
