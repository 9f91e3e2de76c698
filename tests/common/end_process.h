#pragma once
// Ends a test program at once with CODE, whatever its other threads are blocked in.
#include <cstdio>

#include "os/process.h"

namespace zivedi::testing {

[[noreturn]] inline void EndProcess(int code) {
  std::fflush(nullptr);
  // Not std::_Exit, which is ExitProcess under Wine: that first waits for the loader lock and
  // the other threads, and a client ending with threads blocked in pipe calls was seen to
  // hang there until the test's timeout killed it.
  os::TerminateCurrentProcess(static_cast<std::uint32_t>(code));
}

}  // namespace zivedi::testing
