#pragma once
// Sessions: the console session and a session's user.
//
// posix: the active console session is the number in <root>/session/console (no file, or no
// number in it: no console session); a process's session is its Linux session id; the user
// of a session is the account of its leader (or, when the leader is gone, of a process in
// it). WTSQueryUserToken needs no privilege there.
#include <cstdint>

#include "os/handle.h"

namespace os {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFFu;

std::uint32_t WTSGetActiveConsoleSessionId();

// The token of the user logged on to the session: 1008 when nobody is.
bool WTSQueryUserToken(std::uint32_t session_id, UniqueHandle* token);

// 87 when no process has that id.
bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id);

}  // namespace os
