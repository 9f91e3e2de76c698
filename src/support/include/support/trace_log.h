#pragma once
// The module's one diagnostic call. Levels: 2 failure, 3 detail, 4 "Enter!"/"Leave!".
// Until a trace session enables the provider at the level, a call costs the enable test and
// formats nothing.
#include <cstdint>

#include "support/format.h"
#include "support/trace_logger.h"

namespace zivedi {

inline constexpr std::uint8_t kTraceError = 2;
inline constexpr std::uint8_t kTraceDetail = 3;
inline constexpr std::uint8_t kTraceEnterLeave = 4;

template <class... Args>
inline void TraceLog(const char16_t* unit, const char16_t* operation, std::uint8_t level,
                     std::uint32_t line, FormatStringFor<Args...> format, const Args&... args) {
  if (!unit || !operation || !format.get().data()) return;
  TraceLogger* logger = trace_detail::ProcessLogger();
  if (!logger || !logger->IsEnabledFor(level)) return;
  logger->Write(unit, operation, level, line, format.get(), MakeFormatArgs(args...));
}

}  // namespace zivedi
