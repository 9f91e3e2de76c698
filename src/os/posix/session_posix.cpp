#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "credentials.h"
#include "os/session.h"
#include "os_posix/machine_root.h"

namespace os {
namespace {

// The console session as its maker wrote it down: "LEADER START UID", the leader's process id
// (the session's number), its start time and its account. A session number is a process id
// and comes back once the session has ended; the start time and account tell the session
// that was meant from a later one under the same number. (The start time counts clock ticks,
// 10 ms: only a leader that ended within the tick it started in could be passed for.)
struct ConsoleRecord {
  pid_t leader = 0;
  unsigned long long start = 0;
  uid_t uid = 0;
};

bool ReadConsoleRecord(ConsoleRecord* record) {
  std::ifstream in(posix::MachineRoot() + "/session/console");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  std::istringstream fields(line);
  std::string texts[3], rest;
  if (!(fields >> texts[0] >> texts[1] >> texts[2]) || (fields >> rest)) return false;
  unsigned long long values[3];
  for (int i = 0; i < 3; ++i) {
    if (texts[i].empty() || texts[i].size() > 20 ||
        texts[i].find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    values[i] = std::stoull(texts[i]);
  }
  if (values[0] == 0 || values[0] > 0x7FFFFFFFull || values[2] > 0xFFFFFFFEull) return false;
  record->leader = static_cast<pid_t>(values[0]);
  record->start = values[1];
  record->uid = static_cast<uid_t>(values[2]);
  return true;
}

// Whether the recorded leader still runs and leads its session as the recorded account; its
// credentials then. Everything is read while a pidfd holds the process, and the pidfd shows
// afterwards that the id named that process throughout.
bool ConsoleLeaderLives(const ConsoleRecord& record, posix::Credentials* credentials) {
  const int fd = posix::PidfdOpen(record.leader);
  if (fd < 0) return false;
  const posix::ProcessObject leader(fd, record.leader);
  unsigned long long start = 0;
  bool ended = true;
  posix::Credentials c;
  if (!posix::ReadProcessStart(record.leader, &start, &ended) || ended ||
      start != record.start || ::getsid(record.leader) != record.leader ||
      !posix::ReadProcessCredentials(record.leader, &c) || c.uid != record.uid ||
      !leader.Alive()) {
    return false;
  }
  if (credentials) *credentials = std::move(c);
  return true;
}

}  // namespace

std::uint32_t WTSGetActiveConsoleSessionId() {
  ConsoleRecord record;
  if (!ReadConsoleRecord(&record) || !ConsoleLeaderLives(record, nullptr)) {
    return kNoConsoleSession;
  }
  return static_cast<std::uint32_t>(record.leader);
}

bool WTSQueryUserToken(std::uint32_t session_id, UniqueHandle* token) {
  if (!token) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const pid_t session = static_cast<pid_t>(session_id);
  posix::Credentials c;
  auto found = [&]() -> bool {
    if (session_id == kNoConsoleSession || session <= 0) return false;
    ConsoleRecord record;
    // The console's number: its user only while its recorded leader lives.
    if (ReadConsoleRecord(&record) && record.leader == session) {
      return ConsoleLeaderLives(record, &c);
    }
    // The leader first, then any process that is still in the session.
    if (::getsid(session) == session && posix::ReadProcessCredentials(session, &c)) return true;
    for (pid_t pid : posix::ListProcesses()) {
      if (::getsid(pid) == session && posix::ReadProcessCredentials(pid, &c)) return true;
    }
    return false;
  };
  if (!found()) {
    SetLastError(kErrorNoToken);
    return false;
  }
  token->reset(posix::InsertHandle(
      std::make_shared<posix::TokenObject>(std::move(c), TokenType::kPrimary)));
  return true;
}

bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) {
  const pid_t sid = process_id == 0 ? -1 : ::getsid(static_cast<pid_t>(process_id));
  if (sid < 0 || !session_id) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // A session under the console's number is the console session only while the recorded
  // leader lives (checked after getsid: a leader alive now was alive then, so the number was
  // its session's). Otherwise the number has been taken again by a session of anyone's.
  ConsoleRecord record;
  if (ReadConsoleRecord(&record) && record.leader == sid && !ConsoleLeaderLives(record, nullptr)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *session_id = static_cast<std::uint32_t>(sid);
  return true;
}

}  // namespace os
