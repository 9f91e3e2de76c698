#pragma once
// What this process holds, for a host that reports itself.
//
// win32: the handle count and the private bytes (commit charge) as the process reports them,
// the threads of a Toolhelp snapshot. posix: open descriptors, resident bytes (VmRSS) and
// threads, from /proc/self.
#include <cstdint>

namespace os {

struct ProcessUsage {
  std::uint64_t handles = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t threads = 0;
};

// False with the last error when one of the three cannot be read.
bool GetProcessUsage(ProcessUsage* usage);

}  // namespace os
