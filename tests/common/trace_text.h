#pragma once
// The records a TraceCapture holds, split into level, operation and message (UTF-8), so that
// tests can look for the messages an operation wrote.
#include <cstdint>
#include <string>
#include <vector>

#include "support/text.h"
#include "support/trace_log.h"
#include "trace_capture.h"

namespace zivedi::testing {

struct TracedLine {
  std::uint8_t level = 0;
  std::string unit, operation, message;
};

inline std::vector<TracedLine> TracedLines(TraceCapture& capture) {
  std::vector<TracedLine> out;
  for (const auto& r : capture.system().Decoded()) {
    std::string text = WstringToUtf8String(r.text);
    TracedLine line;
    line.level = r.level;
    // "[unit - operation - line] message"
    const auto close = text.find("] ");
    const auto first = text.find(" - ");
    const auto second = text.find(" - ", first + 3);
    if (text.rfind("[", 0) == 0 && close != std::string::npos && second < close) {
      line.unit = text.substr(1, first - 1);
      line.operation = text.substr(first + 3, second - first - 3);
      line.message = text.substr(close + 2);
    } else {
      line.message = text;
    }
    out.push_back(line);
  }
  return out;
}

// The messages written at `level`, in order.
inline std::vector<std::string> MessagesAt(TraceCapture& capture, std::uint8_t level) {
  std::vector<std::string> out;
  for (const auto& l : TracedLines(capture))
    if (l.level == level) out.push_back(l.message);
  return out;
}

}  // namespace zivedi::testing
