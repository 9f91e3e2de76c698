#pragma once
// Sessions: the console session and a session's user.
//
// posix: the active console session is named in <root>/session/console as "LEADER START UID"
// (the leader's process id, which is the session's number, its start time in clock ticks after
// boot as /proc/LEADER/stat gives it, and its account), written by whoever makes the session.
// It is the console session only while that very process leads it as that account: once the
// leader has ended (the number may then be another session's) there is none. A process's
// session is its Linux session id; the user of a session is the account of its leader (or,
// when the leader is gone, of a process in it; not for the console's number). WTSQueryUserToken
// needs no privilege there.
#include <cstdint>

#include "os/handle.h"

namespace os {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFFu;

std::uint32_t WTSGetActiveConsoleSessionId();

// The token of the user logged on to the session: 1008 when nobody is.
bool WTSQueryUserToken(std::uint32_t session_id, UniqueHandle* token);

// 87 when no process has that id; posix: also when its session has the console's number while
// the recorded leader is gone, which makes it another session under a number used again.
bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id);

}  // namespace os
