#include "korvel_tool.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "ZIVEDICommon/BrowserManager.h"
#include "ZIVEDICommon/server_hosts.h"
#include "ZIVEDICommon/stat_sender.h"
#include "os/handle.h"
#include "os/path.h"
#include "os/process.h"
#include "os/profile.h"
#include "os/registry.h"
#include "os/session.h"
#include "os/token.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u".\\KorvelTool";

// Writes "Enter!" now and "Leave!" when the operation returns.
class EnterLeave {
 public:
  // Instances must be named locals: an unnamed temporary would be destroyed at the end of its
  // statement and write "Leave!" before the work starts.
  explicit EnterLeave(const char16_t* operation, std::uint32_t line) : op_(operation), line_(line) {
    TraceLog(kUnit, op_, kTraceEnterLeave, line_, u"Enter!");
  }
  // Running in the destructor covers each return path, including the early failures. The line
  // logged is the one stored on entry, not the line of the return.
  ~EnterLeave() { TraceLog(kUnit, op_, kTraceEnterLeave, line_, u"Leave!"); }

 private:
  // Kept as a pointer without copying the text, so the name must outlive the object; the callers
  // here pass string literals.
  const char16_t* op_;
  std::uint32_t line_;
};

// Room the shell's reader is offered: 512 bytes, 255 characters and the NUL.
constexpr std::uint32_t kRegStringBytes = 512;
// The profile reader's buffer: 1023 characters and the NUL.
constexpr std::uint32_t kConfigValueChars = 1024;

}  // namespace

// Has the same "||"-joined form as the configured value, so ParseFilterSitesString accepts either
// one.
const char16_t kBuiltinFilterSites[] =
    u"*.mail.google.com||*.mail.yahoo.com||*.outlook.live.com||*.mail.aol.com||"
    u"*.mail.yandex.com||*.mail.163.com||*.mail.126.com||*.exmail.qq.com||"
    u"*.mail.sina.com.cn||*.mail.sohu.com||*.mail.139.com||*.mail.aliyun.com||"
    u"*.mail.zoho.com||*.mail.proton.me||*.mail.gmx.com||*.mail.com||*.fastmail.com||"
    u"*.mail.tutanota.com||*.e.mail.ru||*.mail.icloud.com||*.mail.rediff.com||*.mail.tom.com"
    u"||||||||||||||||||||||||||||||||||||||||";
// Counts UTF-16 units, with the 1 standing for the closing NUL. An edit to the list that changes
// its length must change 418 as well, or the build stops here.
static_assert(sizeof(kBuiltinFilterSites) / sizeof(char16_t) == 418 + 1);

bool ReadRegString(const char16_t* name, std::u16string& value) {
  EnterLeave trace(u"ReadRegString", __LINE__);
  char16_t buf[kRegStringBytes / sizeof(char16_t)] = {};
  std::uint32_t type = 0;
  // A size in bytes, not characters: 512 bytes are the 256 units of buf.
  std::uint32_t size = kRegStringBytes;
  if (os::SHGetValue(os::kHkeyLocalMachine, kKorvelInstallKey, name, &type, buf, &size) != 0) {
    value.clear();
    TraceLog(kUnit, u"ReadRegString", kTraceError, __LINE__, u"SHGetValue failed!");
    return false;
  }
  // Up to the first NUL; data that fills the buffer without one ends at its end.
  std::size_t n = 0;
  while (n < sizeof buf / sizeof buf[0] && buf[n] != 0) ++n;
  value.assign(buf, n);
  return true;
}

bool GetBHOConfigPath(std::u16string& path) {
  EnterLeave trace(u"GetBHOConfigPath", __LINE__);
  // Emptied before the first step that can fail, so a caller never keeps a path from an earlier
  // call.
  path.clear();
  std::u16string dir;
  if (!ReadRegString(u"LowPath", dir)) {
    TraceLog(kUnit, u"GetBHOConfigPath", kTraceError, __LINE__, u"ReadRegString failed!");
    return false;
  }
  std::u16string combined;
  os::PathCombine(&combined, dir, u"BHO\\config.ini");
  // An empty result means the parts could not be joined; testing it first keeps an empty path away
  // from the file check.
  if (combined.empty() || !os::PathFileExists(combined)) {
    TraceLog(kUnit, u"GetBHOConfigPath", kTraceError, __LINE__, u"ConfigPath is not exist!");
    return false;
  }
  path = std::move(combined);
  return true;
}

bool GetConfigValue(const char16_t* file, const char16_t* section, const char16_t* key,
                    std::u16string& value) {
  EnterLeave trace(u"GetConfigValue", __LINE__);
  value.clear();
  if (!file || !section || !key) {
    TraceLog(kUnit, u"GetConfigValue", kTraceError, __LINE__,
             u"NULL == lpszFileName || NULL == lpszSectionName || NULL == lpszKeyName");
    return false;
  }
  if (!os::PathFileExists(file)) {
    TraceLog(kUnit, u"GetConfigValue", kTraceError, __LINE__,
             u"FilePath is not Exists! lpszFileName:%s", file);
    return false;
  }
  char16_t buf[kConfigValueChars] = {};
  const std::uint32_t n =
      os::GetPrivateProfileString(section, key, u"", buf, kConfigValueChars, file);
  // Keeps the copy inside buf whatever count comes back: 10 copies 10 characters, while 1024 or
  // more is cut to 1023.
  value.assign(buf, n < kConfigValueChars ? n : kConfigValueChars - 1);
  return true;
}

bool GetBHOFilterSites(std::u16string& sites) {
  EnterLeave trace(u"GetBHOFilterSites", __LINE__);
  // The fallback is stored before anything can fail, so both error returns below leave it in place
  // without setting it again.
  sites = kBuiltinFilterSites;
  std::u16string path;
  if (!GetBHOConfigPath(path)) {
    TraceLog(kUnit, u"GetBHOFilterSites", kTraceError, __LINE__, u"GetBhoConfigPath fail!");
    return false;
  }
  std::u16string value;
  if (!GetConfigValue(path.c_str(), u"Monitor", u"FilterSitesForUI", value)) {
    TraceLog(kUnit, u"GetBHOFilterSites", kTraceError, __LINE__, u"GetConfigValue fail!");
    return false;
  }
  sites = std::move(value);
  // Logs sites rather than value, because the move above has left value with unspecified content.
  TraceLog(kUnit, u"GetBHOFilterSites", kTraceDetail, __LINE__, u"GetBHOFilterSites strValue %s",
           sites);
  return true;
}

bool GetBHOBrowsers(std::u16string& browsers) {
  EnterLeave trace(u"GetBHOBrowsers", __LINE__);
  browsers.clear();
  std::u16string path;
  if (!GetBHOConfigPath(path)) {
    TraceLog(kUnit, u"GetBHOBrowsers", kTraceError, __LINE__, u"GetBhoConfigPath fail!");
    return false;
  }
  std::u16string value;
  if (!GetConfigValue(path.c_str(), u"Monitor", u"ConfigBrowsers", value)) {
    TraceLog(kUnit, u"GetBHOBrowsers", kTraceError, __LINE__, u"GetConfigValue fail!");
    return false;
  }
  // GetConfigValue also succeeds for an absent key, with an empty value, so this test is what
  // turns a missing browser list into a failure. It is the one failure here that logs no error of
  // its own.
  if (value.empty()) return false;
  browsers = std::move(value);
  TraceLog(kUnit, u"GetBHOBrowsers", kTraceDetail, __LINE__, u"GetBHOBrowsers strValue %s",
           browsers);
  return true;
}

bool IsVaildUrl(const std::u16string& url) {
  EnterLeave trace(u"IsVaildUrl", __LINE__);
  if (url.empty()) {
    TraceLog(kUnit, u"IsVaildUrl", kTraceError, __LINE__, u"strUrl is empty!");
    return false;
  }
  // The shortest text to pass has six characters: "*.a.cn" gets through, "*.a.b" with five does
  // not.
  if (url.size() < 6) {
    TraceLog(kUnit, u"IsVaildUrl", kTraceError, __LINE__, u"strUrl length is to small! strUrl:%s",
             url);
    return false;
  }
  // The wildcard counts only at the very start, so "mail.*.com" is refused, whereas a blank is
  // refused at any position.
  if (url.compare(0, 2, u"*.") != 0 || url.find(u' ') != std::u16string::npos ||
      url.find(u"\r\n") != std::u16string::npos) {
    TraceLog(kUnit, u"IsVaildUrl", kTraceError, __LINE__, u"strUrl is not Vaild! strUrl:%s", url);
    return false;
  }
  return true;
}

// Cuts pieces off the front of its own copy of the text, so the caller's string stays intact. For
// "*.mail.com||abc||*.mail.com" the first piece is inserted, "abc" is refused by IsVaildUrl, and
// the last piece is already in the set: one entry, and true. A refused piece is skipped without
// ending the scan.
bool ParseFilterSitesString(std::u16string text, std::set<std::u16string>& sites) {
  EnterLeave trace(u"ParseFilterSitesString", __LINE__);
  sites.clear();
  bool result = false;
  if (text.empty()) {
    TraceLog(kUnit, u"ParseFilterSitesString", kTraceError, __LINE__, u"strFilters is empty!");
    return false;
  }
  while (true) {
    const std::size_t sep = text.find(u"||");
    std::u16string piece = sep == std::u16string::npos ? text : text.substr(0, sep);
    if (IsVaildUrl(piece)) {
      // The piece is moved from here, so it must not be read after this line.
      sites.insert(std::move(piece));
      result = true;
    }
    if (sep == std::u16string::npos) break;
    // Removes the piece together with its two-character separator. The last piece has no separator
    // and has already left the loop, so sep + 2 never runs past the end.
    text.erase(0, sep + 2);
    // The built-in value's trailing run of '|' holds no pattern: the scan ends there.
    if (text.find(u"*.") == std::u16string::npos) break;
  }
  return result;
}

// Unlike the site parser, this keeps order and duplicates and applies no pattern check. "a||b||"
// gives a and b; "a||b" gives only a, because the rest "b" has no separator; "a" alone gives a. A
// list must therefore end in "||" for its last name to count.
bool ParseBrowsersString(std::u16string text, std::vector<std::u16string>& browsers) {
  EnterLeave trace(u"ParseBrowsersString", __LINE__);
  browsers.clear();
  bool result = false;
  if (text.empty()) {
    TraceLog(kUnit, u"ParseBrowsersString", kTraceError, __LINE__, u"strBrowsers is empty!");
    return false;
  }
  while (true) {
    const std::size_t sep = text.find(u"||");
    std::u16string piece = sep == std::u16string::npos ? text : text.substr(0, sep);
    // Skips the empty pieces that a leading or doubled separator produces: "||a||" gives just a.
    if (!piece.empty()) {
      browsers.push_back(std::move(piece));
      result = true;
    }
    if (sep == std::u16string::npos) break;
    text.erase(0, sep + 2);
    // Tests the remaining text, not the piece just handled, which is why a lone first name is
    // still accepted: it is stored before this line is reached.
    if (text.find(u"||") == std::u16string::npos) break;
  }
  return result;
}

int SendCallKorvelStat(bool launched, std::int32_t reason, const std::u16string& process_name) {
  EnterLeave trace(u"SendCallKorvelStat", __LINE__);
  std::u16string url;
  BuildStatUrl(url, u"3", u"&value1=%s&value2=%d&value3=%s", launched ? u"1" : u"0", reason,
               process_name);
  if (url.empty()) return 0;
  return GetStatSender()->PostStatUrl(std::move(url));
}

int SendDwnloadStat(const std::u16string& value) {
  EnterLeave trace(u"SendDwnloadStat", __LINE__);
  std::u16string peer_id;
  GetPeerIdString(peer_id);
  return GetStatSender()->PostStatUrl(ComposeLaunchPingUrl(StatServerHost(), peer_id, value));
}

}  // namespace zivedi

// ---- the launch ---------------------------------------------------------------------------

namespace zivedi {
namespace {

constexpr const char16_t* kUserKey = u"Software\\Korvel Network\\Korvel";
constexpr std::uint32_t kUserPathBytes = 1024;
constexpr std::uint32_t kLaunchFlags =
    os::kCreateUnicodeEnvironment | os::kNormalPriorityClass | os::kCreateNewConsole;
constexpr std::uint16_t kSwShow = 5;

void (*g_shell_found_hook)(std::uint32_t) = nullptr;

// The text after the first "processname: " up to the next CR LF; empty without either.
std::u16string ProcessNameOf(const std::u16string& notification) {
  static constexpr std::u16string_view kTag = u"processname: ";
  const std::size_t at = notification.find(kTag);
  if (at == std::u16string::npos) return {};
  const std::size_t from = at + kTag.size();
  const std::size_t end = notification.find(u"\r\n", from);
  if (end == std::u16string::npos) return {};
  return notification.substr(from, end - from);
}

std::u16string ToUpperAscii(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

// A string value read into a zero-filled buffer, up to its first NUL.
std::u16string UntilNul(const char16_t* buffer, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && buffer[n] != u'\0') ++n;
  return std::u16string(buffer, n);
}

}  // namespace

void SetShellFoundHookForTesting(void (*hook)(std::uint32_t)) { g_shell_found_hook = hook; }

bool CallKorvel(const char16_t* notification) {
  constexpr const char16_t* kOp = u"CallKorvel";
  TraceScope scope(kUnit, kOp, __LINE__);
  const std::u16string text = notification ? notification : u"";
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"CallKorvel wszData %s", text);
  const std::string utf8 = WstringToUtf8String(text);
  // Sized to the encoding of the whole notification: a fixed buffer would be overrun by a
  // long one, and a long one that fits the command line still launches.
  // (A notification from the pipe is far below the 2 GB the count can carry.)
  const std::int32_t count = static_cast<std::int32_t>(
      std::min<std::size_t>(utf8.size(), std::numeric_limits<std::int32_t>::max()));
  std::string base64(Base64EncodedSize(count), '\0');
  Base64Encode(count, reinterpret_cast<const unsigned char*>(utf8.data()), base64.data());
  base64.resize(base64.size() - 1);  // the NUL
  const std::u16string argument = Utf8StringToWstring("-WFPNotify:" + base64);

  std::int32_t reason = kLaunchStarted;
  const bool launched = ExecuteExe(argument, reason);
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"CallKorvel wstrArg %s", argument);
  const std::u16string process_name = ProcessNameOf(text);
  SendCallKorvelStat(launched, reason, process_name);
  SendDwnloadStat(process_name);
  return launched;
}

bool ExecuteExe(const std::u16string& argument, std::int32_t& reason) {
  constexpr const char16_t* kOp = u"ExecuteExe";
  TraceScope scope(kUnit, kOp, __LINE__);
  os::StartupInfo startup;
  startup.desktop = u"winsta0\\default";
  startup.use_show_window = true;
  startup.show_window = kSwShow;

  std::u16string found;
  if (!GetKorvel7ExePath(found)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetKorvel7ExePath failed");
    reason = kLaunchNoDownloadManager;
    return false;
  }
  // korvel.exe in the found path's folder; empty when that does not fit in 260 characters.
  std::u16string exe;
  os::PathCombine(&exe, found, u"..\\korvel.exe");
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"szUIPath = %s", exe);
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"szParam = %s", argument);
  if (exe.empty() || !os::PathFileExists(exe)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"Find MonitorDlg.exe failed,file path=%s", exe);
    reason = kLaunchExeMissing;
    return false;
  }
  const std::u16string command_line = u"\"" + exe + u"\" -StartType:ZIVEDI " + argument;

  auto fail = [&](LaunchErrorCode code) {
    const os::ErrorCode error = os::GetLastError();
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", error);
    reason = code;
    return false;
  };
  std::uint32_t shell_id = 0;
  if (GetExplorerProcessId(&shell_id) != 0) return fail(kLaunchNoShell);
  if (g_shell_found_hook) g_shell_found_hook(shell_id);
  const os::UniqueHandle shell = os::OpenProcess(os::kProcessAllAccess, false, shell_id);
  if (!shell.valid()) return fail(kLaunchOpenShell);
  os::UniqueHandle token;
  if (!os::OpenProcessToken(shell.get(), os::kTokenAllAccess, &token)) {
    return fail(kLaunchOpenToken);
  }
  os::UniqueHandle primary;
  if (!os::DuplicateTokenEx(token.get(), os::kTokenAllAccess, os::kSecurityImpersonation,
                            os::TokenType::kPrimary, &primary)) {
    return fail(kLaunchDuplicateToken);
  }
  std::u16string environment;
  if (!os::CreateEnvironmentBlock(&environment, primary.get(), true)) {
    return fail(kLaunchEnvironment);
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"CreateProcessAsUser");
  // Not waited for: its handles close when `started` goes.
  os::ProcessInformation started;
  if (!os::CreateProcessAsUser(primary.get(), exe, command_line, kLaunchFlags, &environment,
                               startup, &started)) {
    return fail(kLaunchCreateProcess);
  }
  return true;
}

bool GetKorvel7ExePath(std::u16string& path) {
  constexpr const char16_t* kOp = u"GetKorvel7ExePath";
  TraceScope scope(kUnit, kOp, __LINE__);
  path.clear();
  std::u16string value;
  if (ReadRegString(u"Path", value) && os::PathFileExists(value)) {
    path = std::move(value);
    return true;
  }

  // The user's key is only looked for when the host's own hive has the key.
  os::UniqueRegKey own;
  if (os::RegOpenKeyEx(os::kHkeyCurrentUser, kUserKey, os::kKeyQueryValue, &own) == 0) {
    std::uint32_t key_error = 0;
    os::UniqueRegKey user;
    const std::int32_t status = OpenCurrentUserRegKey(kUserKey, &key_error, &user);
    if (status == 0) {
      const os::UniqueRegKey& key = user.valid() ? user : own;
      char16_t buffer[kUserPathBytes / sizeof(char16_t)] = {};
      std::uint32_t type = 0, size = kUserPathBytes;
      const os::ErrorCode rc = os::RegQueryValueEx(key.get(), u"Path", &type, buffer, &size);
      user.reset();
      own.reset();
      if (rc == 0 && size != 0) {
        value = UntilNul(buffer, sizeof buffer / sizeof buffer[0]);
        if (!value.empty() && os::PathFileExists(value)) {
          path = std::move(value);
          return true;
        }
      }
    }
  }
  own.reset();

  // A host path that cannot be told, or a result too long to build, gives no candidate
  // (rather than the host's own folder).
  std::u16string fallback = os::HostExecutablePath();
  if (!fallback.empty() && os::PathRemoveFileSpec(&fallback) &&
      !os::PathAppend(&fallback, u"..\\Program\\Korvel.exe")) {
    fallback.clear();
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"GetKorvel7ExePath szPath = %s", fallback);
  if (fallback.empty() || !os::PathFileExists(fallback)) return false;
  path = std::move(fallback);
  return true;
}

std::int32_t GetExplorerProcessId(std::uint32_t* process_id) {
  constexpr const char16_t* kOp = u"GetExplorerProcessId";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!process_id) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"pdwExplorerProcessId = NULL");
    return -1;
  }
  *process_id = 0;
  const os::UniqueHandle snapshot = os::CreateProcessSnapshot();
  if (!snapshot.valid()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"hProcessSnap = INVALID_HANDLE_VALUE");
    return 1;
  }
  os::ProcessEntry entry;
  if (!os::Process32First(snapshot.get(), &entry)) return 2;
  // Only the console session's shell: another session's would start the download, with its
  // URL and cookies, as another account.
  const std::uint32_t console = os::WTSGetActiveConsoleSessionId();
  do {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"pe32.szExeFile = %s", entry.exe_file);
    entry.exe_file = ToUpperAscii(std::move(entry.exe_file));
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"pe32.szExeFile = %s", entry.exe_file);
    if (entry.exe_file != u"EXPLORER.EXE") continue;
    std::uint32_t session = os::kNoConsoleSession;
    if (console != os::kNoConsoleSession &&
        os::ProcessIdToSessionId(entry.process_id, &session) && session == console) {
      *process_id = entry.process_id;
      break;
    }
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
             u"process %u is not in the console session %u", entry.process_id, console);
  } while (os::Process32Next(snapshot.get(), &entry));
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"pdwExplorerProcessId = %u", *process_id);
  return *process_id == 0 ? 3 : 0;
}

}  // namespace zivedi
