#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "credentials.h"
#include "machine_root.h"
#include "os/session.h"

namespace os {

std::uint32_t WTSGetActiveConsoleSessionId() {
  std::ifstream in(posix::MachineRoot() + "/session/console");
  std::string text;
  if (!in || !std::getline(in, text)) return kNoConsoleSession;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return kNoConsoleSession;
  }
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  return v > 0xFFFFFFFFull ? kNoConsoleSession : static_cast<std::uint32_t>(v);
}

bool WTSQueryUserToken(std::uint32_t session_id, UniqueHandle* token) {
  if (!token) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const pid_t session = static_cast<pid_t>(session_id);
  if (session_id != kNoConsoleSession && session > 0) {
    // The leader first, then any process that is still in the session.
    posix::Credentials c;
    if (::getsid(session) == session && posix::ReadProcessCredentials(session, &c)) {
      token->reset(posix::InsertHandle(
          std::make_shared<posix::TokenObject>(std::move(c), TokenType::kPrimary)));
      return true;
    }
    for (pid_t pid : posix::ListProcesses()) {
      if (::getsid(pid) == session && posix::ReadProcessCredentials(pid, &c)) {
        token->reset(posix::InsertHandle(
            std::make_shared<posix::TokenObject>(std::move(c), TokenType::kPrimary)));
        return true;
      }
    }
  }
  SetLastError(kErrorNoToken);
  return false;
}

bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) {
  const pid_t sid = process_id == 0 ? -1 : ::getsid(static_cast<pid_t>(process_id));
  if (sid < 0 || !session_id) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *session_id = static_cast<std::uint32_t>(sid);
  return true;
}

}  // namespace os
