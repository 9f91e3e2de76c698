#include "credentials.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace os::posix {

bool ReadProcessCredentials(pid_t pid, Credentials* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  bool uid = false, gid = false;
  Credentials c;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    unsigned long real = 0, effective = 0;
    if (line.rfind("Uid:", 0) == 0 && (fields >> real >> effective)) {
      c.uid = static_cast<uid_t>(effective);
      uid = true;
    } else if (line.rfind("Gid:", 0) == 0 && (fields >> real >> effective)) {
      c.gid = static_cast<gid_t>(effective);
      gid = true;
    } else if (line.rfind("Groups:", 0) == 0) {
      unsigned long g;
      while (fields >> g) c.groups.push_back(static_cast<gid_t>(g));
    }
  }
  if (!uid || !gid) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *out = std::move(c);
  return true;
}

bool ReadProcessStart(pid_t pid, unsigned long long* start_ticks, bool* ended) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  // The name, in parentheses, may hold blanks and parentheses itself: the fields follow the
  // last ')'. Then the state is the first of them, the start time the twentieth.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string state, skip;
  if (!(fields >> state)) return false;
  for (int i = 0; i < 18; ++i) {
    if (!(fields >> skip)) return false;
  }
  unsigned long long start = 0;
  if (!(fields >> start)) return false;
  *start_ticks = start;
  *ended = state == "Z" || state == "X";
  return true;
}

Credentials ThreadCredentials() {
  Credentials c;
  c.uid = ::geteuid();  // system calls of the thread's own credentials
  c.gid = ::getegid();
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    c.groups.resize(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, c.groups.data());
    c.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return c;
}

ProcessObject::~ProcessObject() { ::close(pidfd); }

bool ProcessObject::IsSignalled() {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool ProcessObject::Alive() const {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<pid_t> ListProcesses() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace os::posix
