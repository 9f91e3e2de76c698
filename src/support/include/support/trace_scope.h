#pragma once
// "Enter!" when an operation starts and "Leave!" on every way out of it, at level 4.
#include <cstdint>

#include "support/trace_log.h"

namespace zivedi {

class TraceScope {
 public:
  TraceScope(const char16_t* unit, const char16_t* operation, std::uint32_t line)
      : unit_(unit), operation_(operation), line_(line) {
    TraceLog(unit_, operation_, kTraceEnterLeave, line_, u"Enter!");
  }
  ~TraceScope() { TraceLog(unit_, operation_, kTraceEnterLeave, line_, u"Leave!"); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char16_t* unit_;
  const char16_t* operation_;
  std::uint32_t line_;
};

}  // namespace zivedi
