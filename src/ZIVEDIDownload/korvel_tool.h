#pragma once
// The download manager's settings as its installation leaves them: string values under the
// installation key, and the "Monitor" section of the add-on's BHO\config.ini; the statistics
// of a launch; and the launch itself, as the console session's user.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ZIVEDICommon/korvel_version.h"

namespace zivedi {

// Sites never taken over when the settings cannot be read: web-mail, whose attachments open
// in the browser.
extern const char16_t kBuiltinFilterSites[];

// A string value of the installation key, at most 255 characters (the value is emptied and
// false returned when it cannot be read whole).
bool ReadRegString(const char16_t* name, std::u16string& value);

// "<LowPath>\BHO\config.ini" when that file exists.
bool GetBHOConfigPath(std::u16string& path);

// One key of a profile file, cut at 1023 characters. True also when the key is absent (the
// value is then empty); false when an argument is missing or the file does not exist.
bool GetConfigValue(const char16_t* file, const char16_t* section, const char16_t* key,
                    std::u16string& value);

// "FilterSitesForUI"; without the settings file or the value, false and the built-in sites.
bool GetBHOFilterSites(std::u16string& sites);

// "ConfigBrowsers"; false and empty when it cannot be read or is empty.
bool GetBHOBrowsers(std::u16string& browsers);

// A site pattern: "*." and at least four more characters, no blank, no CR LF.
bool IsVaildUrl(const std::u16string& url);

// The valid patterns of a "||"-joined text, once each and sorted; false when none.
bool ParseFilterSitesString(std::u16string text, std::set<std::u16string>& sites);

// The non-empty names of a "||"-joined text in order; a last name without "||" after it counts
// only when it is the only one. False when none.
bool ParseBrowsersString(std::u16string text, std::vector<std::u16string>& browsers);

// Event "3" after a launch attempt: value1 "1" or "0", value2 the launch's reason (0 when the
// process was created), value3 the browser process name. 1 when posted, else 0.
int SendCallKorvelStat(bool launched, std::int32_t reason, const std::u16string& process_name);

// The launch ping with the browser process name as val2; the result of the post.
int SendDwnloadStat(const std::u16string& value);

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
