#pragma once
// The module's one diagnostic call. Levels: 2 failure, 3 detail, 4 "Enter!"/"Leave!".
// Stand-in until the trace provider exists: with ZIVEDI_TRACE_STDERR set to a level, lines up
// to that level go to standard error as "[unit - operation - line] message"; otherwise nothing
// is written and nothing is formatted.
#include <cstdint>
#include <string>

#include "support/format.h"

namespace zivedi {

inline constexpr std::uint8_t kTraceError = 2;
inline constexpr std::uint8_t kTraceDetail = 3;
inline constexpr std::uint8_t kTraceEnterLeave = 4;

namespace trace_detail {
std::uint8_t EchoLevel();
void Echo(const char16_t* unit, const char16_t* operation, std::uint32_t line,
          const std::u16string& message);
}  // namespace trace_detail

template <class... Args>
inline void TraceLog(const char16_t* unit, const char16_t* operation, std::uint8_t level,
                     std::uint32_t line, FormatStringFor<Args...> format, const Args&... args) {
  if (!unit || !operation) return;
  if (level > trace_detail::EchoLevel()) return;
  trace_detail::Echo(unit, operation, line, VFormat(format.get(), MakeFormatArgs(args...)));
}

}  // namespace zivedi
