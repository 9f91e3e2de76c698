#include "ZIVEDIDownload/korvel_launch.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "ZIVEDICommon/console_user.h"
#include "ZIVEDIDownload/korvel_settings.h"
#include "ZIVEDIDownload/launch_stats.h"
#include "os/handle.h"
#include "os/path.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/session.h"
#include "os/token.h"
#include "support/ascii.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = kKorvelToolUnit;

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
    entry.exe_file = ToAsciiUpper(std::move(entry.exe_file));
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
