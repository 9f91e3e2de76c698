#include "support/trace_log.h"

#include <cstdio>
#include <cstdlib>

#include "support/text.h"

namespace zivedi::trace_detail {

std::uint8_t EchoLevel() {
  static const std::uint8_t level = [] {
    const char* v = std::getenv("ZIVEDI_TRACE_STDERR");
    long n = v ? std::strtol(v, nullptr, 10) : 0;
    return static_cast<std::uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
  }();
  return level;
}

void Echo(const char16_t* unit, const char16_t* operation, std::uint32_t line,
          const std::u16string& message) {
  std::u16string text = Format(u"[%s - %s - %u] %s\n", unit, operation, line, message);
  std::fputs(WstringToUtf8String(text).c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace zivedi::trace_detail
