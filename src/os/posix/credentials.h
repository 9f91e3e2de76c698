#pragma once
// The posix backend's process and token objects, shared by the process, token and session
// stand-ins.
#include <sys/types.h>

#include <string>
#include <vector>

#include "kernel_object.h"
#include "os/token.h"

namespace os::posix {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The effective ids and groups of a process from /proc/<pid>/status; false with 87 when there
// is no such process.
bool ReadProcessCredentials(pid_t pid, Credentials* out);

// What tells a process from a later one that reuses its id: its start time (clock ticks after
// boot) and whether it has ended (a zombie); false when there is no such process.
bool ReadProcessStart(pid_t pid, unsigned long long* start_ticks, bool* ended);

// The calling thread's own (per-thread) effective ids and groups.
Credentials ThreadCredentials();

// When the calling thread impersonates: its own credentials, for a thread it starts, which
// begins without the impersonation as on Windows (Linux threads inherit the creator's).
bool ImpersonatingThreadOwn(Credentials* own);
// Puts a new thread back into `own`.
bool WearOwn(const Credentials& own);

struct TokenObject : KernelObject {
  TokenObject(Credentials c, TokenType t) : credentials(std::move(c)), type(t) {}
  const Credentials credentials;
  const TokenType type;
};

// A pidfd: readable once the process has ended.
struct ProcessObject : WaitableObject {
  ProcessObject(int fd, pid_t pid) : pidfd(fd), pid(pid) {}
  ~ProcessObject() override;
  Watch BeginWait() override { return Watch(pidfd, false); }
  bool IsSignalled() override;
  bool TryAcquire() override { return IsSignalled(); }
  // False once the process ended (its id may then name another one).
  bool Alive() const;
  const int pidfd;
  const pid_t pid;
};

// A pidfd for pid, or -1 with errno.
int PidfdOpen(pid_t pid);

// Ids of the running processes, ascending.
std::vector<pid_t> ListProcesses();

}  // namespace os::posix
