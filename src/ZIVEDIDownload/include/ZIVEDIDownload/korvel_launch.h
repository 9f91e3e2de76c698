#pragma once
// The download manager's launch for a notification, as the console session's user.
#include <cstdint>
#include <string>

namespace zivedi {

// Why ExecuteExe started nothing; the launch statistics carry the number.
enum LaunchErrorCode : std::int32_t {
  kLaunchStarted = 0,
  kLaunchNoDownloadManager = 1,  // GetKorvel7ExePath found nothing
  kLaunchExeMissing = 2,         // no korvel.exe beside what it found
  kLaunchOpenShell = 3,
  kLaunchNoShell = 4,            // no shell process in the console session
  kLaunchOpenToken = 5,
  kLaunchDuplicateToken = 6,
  kLaunchCreateProcess = 7,
  kLaunchEnvironment = 8,
};

// Starts the download manager with the notification as its "-WFPNotify:" argument, then sends
// both launch statistics whatever happened. True when the process was created.
bool CallKorvel(const char16_t* notification);

// Starts korvel.exe beside the found download manager as the user of the console session's
// shell, with `argument` after "-StartType:ZIVEDI". On failure `reason` says why (it is left
// alone on success).
bool ExecuteExe(const std::u16string& argument, std::int32_t& reason);

// The download manager's path: the installation key's "Path", the user's "Path", or
// "..\Program\Korvel.exe" from the host's folder, the first that exists. Emptied first.
bool GetKorvel7ExePath(std::u16string& path);

// The first "EXPLORER.EXE" (in any letter case) of the process snapshot that runs in the active
// console session: 0 found, 1 no snapshot, 2 no first entry, 3 none, -1 no out-parameter.
std::int32_t GetExplorerProcessId(std::uint32_t* process_id);

// Tests only: called with the shell's id after it was found and before it is opened.
void SetShellFoundHookForTesting(void (*hook)(std::uint32_t process_id));

}  // namespace zivedi
