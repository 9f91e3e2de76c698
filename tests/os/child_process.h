#pragma once
// posix: a forked child for the tests that attack the stand-ins as another local account
// (uid 65534) or that need a second process. It waits for Go(), may say Ready() and Hold() what
// it has set up until the test calls Finish(). Every wait is bounded.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "console_session.h"

namespace os_test {

inline constexpr uid_t kAttackerUid = 65534;

// Root may become another account; any other runner skips the attack.
#define SKIP_UNLESS_ROOT()                                                 \
  if (::geteuid() != 0) {                                                  \
    GTEST_SKIP() << "needs root to attack as another account";             \
  }

class ChildProcess {
 public:
  // `body` runs as `uid` (0: as the test) once Go() is called; its result is the exit code.
  ChildProcess(uid_t uid, std::function<int()> body) {
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) {
      ADD_FAILURE() << "no pipes for a child process";
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
    if (pid_ != 0) {
      ::close(ready_[1]);
      ::close(go_[0]);
      ready_[1] = go_[0] = -1;
      return;
    }
    ::close(ready_[0]);
    ::close(go_[1]);
    ChildEnds().ready = ready_[1];
    ChildEnds().go = go_[0];
    char byte;
    if (::read(go_[0], &byte, 1) != 1) ::_exit(125);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::_exit(body());
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) Finish();
    for (int fd : {ready_[0], go_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void Go() {
    [[maybe_unused]] ssize_t n = ::write(go_[1], "g", 1);
  }

  // Whether the child said Ready() within `ms` (false when it ended first).
  bool WaitReady(std::uint32_t ms = 10000) {
    pollfd p{ready_[0], POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(ms)) == 1 && ::read(ready_[0], &byte, 1) == 1;
  }

  // Lets a holding child go on and reaps it: its exit code, or -1 when it did not end within
  // `ms` (it is killed then) or did not exit normally.
  int Finish(std::uint32_t ms = 10000) {
    if (go_[1] >= 0) ::close(go_[1]);
    go_[1] = -1;
    return WaitEnd(ms);
  }

  // Reaps the child as Finish does, but leaves it holding (and takes no descriptor back).
  int WaitEnd(std::uint32_t ms = 10000) {
    if (pid_ <= 0 || reaped_) return -1;
    // Its end of `ready` closes as it exits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{ready_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char byte;
      if (::read(ready_[0], &byte, 1) <= 0) {
        ended = true;
        break;
      }
    }
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // In the child.
  static void Ready() {
    [[maybe_unused]] ssize_t n = ::write(ChildEnds().ready, "r", 1);
  }
  static void Hold() {
    char byte;
    while (::read(ChildEnds().go, &byte, 1) > 0) {
    }
  }

 private:
  struct Ends {
    int ready = -1, go = -1;
  };
  static Ends& ChildEnds() {
    static Ends ends;
    return ends;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

inline constexpr uid_t kNobody = kAttackerUid;

// Runs `body` in a child process, as `uid` when it is not 0, and gives its exit code (or
// 128 + signal).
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

// A console session of its own (named in ROOT/session/console) whose leader runs as `uid`:
// nobody plays the shell of another user, 0 the host's own. A session is made even for root,
// because the test's own may be one whose leader lies outside the pid namespace (getsid 0).
class ConsoleSession {
 public:
  explicit ConsoleSession(const std::filesystem::path& root, uid_t uid = kNobody) : uid_(uid) {
    if (::pipe(hold_) != 0) return;
    leader_ = ::fork();
    if (leader_ == 0) {
      ::close(hold_[1]);
      ::setsid();
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(1);
      }
      char c;
      (void)!::read(hold_[0], &c, 1);
      ::_exit(0);
    }
    ::close(hold_[0]);
    // The leader is ready once /proc shows it in its own session as its account; then it is
    // named the console session, as that account.
    for (int i = 0; i < 2000 && !switched_; ++i) {
      struct stat st;
      switched_ = ::getsid(leader_) == leader_ &&
                  ::stat(("/proc/" + std::to_string(leader_)).c_str(), &st) == 0 &&
                  st.st_uid == uid_;
      if (!switched_) ::usleep(5000);
    }
    if (switched_) switched_ = zivedi::testing::MakeConsoleSession(root, leader_);
  }
  ~ConsoleSession() {
    if (hold_[1] >= 0) ::close(hold_[1]);
    int status;
    if (leader_ > 0) ::waitpid(leader_, &status, 0);
  }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // Whether the leader leads its session as its account, and is named the console session.
  bool switched() const { return switched_; }
  pid_t leader() const { return leader_; }

  // The leader ends, and stays a zombie (its number still taken) or is reaped (its number free
  // for anyone). False when it did not end within 10 s.
  bool End(bool reap) {
    if (hold_[1] >= 0) ::close(hold_[1]);
    hold_[1] = -1;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, leader_, 0));
    pollfd p{fd, POLLIN, 0};
    const bool ended = fd >= 0 && ::poll(&p, 1, 10000) == 1;
    if (fd >= 0) ::close(fd);
    if (ended && reap) {
      int status;
      ::waitpid(leader_, &status, 0);
      leader_ = -1;
    }
    return ended;
  }

 private:
  uid_t uid_;
  int hold_[2] = {-1, -1};
  pid_t leader_ = -1;
  bool switched_ = false;
};

// Another account takes a session number again after its session ended: a child given the
// process id `pid` that leads a new session of its own as `uid`, until the object goes.
class TakenSessionNumber {
 public:
  TakenSessionNumber(pid_t pid, uid_t uid) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = zivedi::testing::ForkWithPid(pid);
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0 || ::setsid() != pid) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "r", 1);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    pollfd p{ready[0], POLLIN, 0};
    char c;
    taken_ = pid_ == pid && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~TakenSessionNumber() {
    if (hold_ >= 0) ::close(hold_);
    int status;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  TakenSessionNumber(const TakenSessionNumber&) = delete;
  TakenSessionNumber& operator=(const TakenSessionNumber&) = delete;

  // Whether the child got the number and leads its session under it.
  bool taken() const { return taken_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool taken_ = false;
};

}  // namespace os_test
