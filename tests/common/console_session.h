#pragma once
// posix: what makes a session the console session, as whoever starts the console user's
// session does it: ROOT/session/console holds "LEADER START UID", the leader's process id,
// its start time (the 22nd field of /proc/LEADER/stat) and its account. And, for the tests
// that take a session number again after its session ended, a fork whose child gets a
// chosen process id.
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zivedi::testing {

// The record of `leader` as it runs now; empty when there is no such process.
inline std::string ConsoleRecordOf(pid_t leader) {
  const std::string proc = "/proc/" + std::to_string(leader);
  std::ifstream stat(proc + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return "";
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string start;
  for (int i = 0; i < 20; ++i) fields >> start;  // the state is the first, the start the 20th
  std::ifstream status(proc + "/status");
  std::string uid;
  for (std::string line; uid.empty() && std::getline(status, line);) {
    std::istringstream f(line);
    std::string key, real;
    if (f >> key >> real && key == "Uid:") f >> uid;  // the effective one
  }
  if (!fields || uid.empty()) return "";
  return std::to_string(leader) + " " + start + " " + uid + "\n";
}

// Makes the session `leader` leads, as it runs now, the console session of `root`; false when
// there is no such process. Replaced whole, so that no reader sees half a record.
inline bool MakeConsoleSession(const std::filesystem::path& root, pid_t leader) {
  const std::string record = ConsoleRecordOf(leader);
  if (record.empty()) return false;
  std::filesystem::create_directories(root / "session");
  const std::filesystem::path file = root / "session" / "console";
  std::ofstream(file.string() + ".new", std::ios::trunc) << record;
  std::error_code ec;
  std::filesystem::rename(file.string() + ".new", file, ec);
  return !ec;
}

// Waits (at most 1 s) until the clock has left the tick in which `pid` started, so that a
// process started from now on has another start time; false when it did not, or there is no
// such process. Start times count clock ticks (10 ms): only a process given a number within
// the tick its first owner started in could pass for it, and no console session ends so soon.
inline bool PassStartTick(pid_t pid) {
  std::istringstream record(ConsoleRecordOf(pid));
  unsigned long long number = 0, start = 0;
  if (!(record >> number >> start)) return false;
  const long hz = ::sysconf(_SC_CLK_TCK);
  for (int i = 0; hz > 0 && i < 1000; ++i) {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const unsigned long long ticks = static_cast<unsigned long long>(now.tv_sec) * hz +
                                     static_cast<unsigned long long>(now.tv_nsec) / (1000000000 / hz);
    if (ticks > start) return true;
    ::usleep(1000);
  }
  return false;
}

// fork(), with the child given the process id `pid` (root only): 0 in the child, the child's
// id in the caller, -1 when the id is taken or cannot be chosen.
inline pid_t ForkWithPid(pid_t pid) {
  clone_args args;
  std::memset(&args, 0, sizeof args);
  args.exit_signal = SIGCHLD;
  args.set_tid = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&pid));
  args.set_tid_size = 1;
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

}  // namespace zivedi::testing
