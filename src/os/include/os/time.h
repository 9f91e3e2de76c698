#pragma once
// Wall-clock time as the module records it.
#include <cstdint>

namespace os {

// SYSTEMTIME's fields, in its order; day_of_week 0 is Sunday.
struct SystemTime {
  std::uint16_t year, month, day_of_week, day, hour, minute, second, milliseconds;
};

// Now, in the machine's current time zone.
SystemTime GetLocalTime();

}  // namespace os
