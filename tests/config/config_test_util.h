#pragma once
// Documents written to a temp folder, and the reader's trace as "LEVEL message" lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/text.h"
#include "temp_dir.h"
#include "trace_capture.h"
#include "trace_text.h"

namespace zivedi::testing {

inline std::string U8(const std::u16string& s) { return WstringToUtf8String(s); }

inline std::u16string WriteDoc(const zivedi::testing::TempDir& dir, const std::string& name,
                               const std::string& bytes) {
  std::ofstream out(dir.path() / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "could not write " << name;
  return dir.U16(name);
}

// Every record as "LEVEL message"; each must come from `unit` and `operation`.
inline std::vector<std::string> Messages(TraceCapture& capture, const std::u16string& unit,
                                         const std::u16string& operation) {
  std::vector<std::string> out;
  const std::string want_unit = U8(unit), want_operation = U8(operation);
  for (const TracedLine& l : TracedLines(capture)) {
    EXPECT_TRUE(l.unit == want_unit && l.operation == want_operation)
        << "[" << l.unit << " - " << l.operation << "] " << l.message;
    out.push_back(std::to_string(l.level) + " " + l.message);
  }
  return out;
}

}  // namespace zivedi::testing
