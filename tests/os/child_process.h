#pragma once
// Runs a piece of a posix test in a child process, optionally as another account, and gives
// its exit code (or 128 + signal).
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace os_test {

inline constexpr uid_t kNobody = 65534;

inline int RunInChild(const std::function<int()>& body, uid_t uid = 0) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(120);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace os_test
