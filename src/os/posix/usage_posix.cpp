#include "os/usage.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/error.h"

namespace os {

namespace {

// The value of "NAME:" in /proc/self/status (kB for VmRSS), or -1.
long long StatusField(const char* name) {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  long long value = -1;
  const std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
      std::sscanf(line + n + 1, "%lld", &value);
      break;
    }
  }
  std::fclose(f);
  return value;
}

}  // namespace

bool GetProcessUsage(ProcessUsage* usage) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) {
    SetLastError(5);
    return false;
  }
  std::uint64_t fds = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++fds;
  }
  closedir(dir);
  const long long rss_kb = StatusField("VmRSS");
  const long long threads = StatusField("Threads");
  if (rss_kb < 0 || threads < 0) {
    SetLastError(5);
    return false;
  }
  usage->handles = fds - 1;  // the one this listing held open
  usage->private_bytes = static_cast<std::uint64_t>(rss_kb) * 1024;
  usage->threads = static_cast<std::uint64_t>(threads);
  return true;
}

}  // namespace os
