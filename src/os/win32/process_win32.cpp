#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>

#include "os/process.h"

namespace os {
namespace {

HANDLE g_stop_event = nullptr;
// The control type plus one, so 0 means none yet; Ctrl-C, type 0, is stored as 1.
volatile LONG g_stop_kind = 0;

BOOL WINAPI OnConsoleControl(DWORD type) {
  ::InterlockedExchange(&g_stop_kind, static_cast<LONG>(type) + 1);
  if (g_stop_event) ::SetEvent(g_stop_event);
  // Keep the process alive until the waiting thread has returned from main.
  return TRUE;
}

}  // namespace

void PrepareForStopRequest() {
  // Manual reset, so a request that comes before the wait is not lost.
  if (!g_stop_event) g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

const char* WaitForStopRequest() { return WaitForStopRequestFor(INFINITE); }

const char* WaitForStopRequestFor(std::uint32_t timeout_ms) {
  if (!g_stop_event) PrepareForStopRequest();
  if (::WaitForSingleObject(g_stop_event, timeout_ms) != WAIT_OBJECT_0) return nullptr;
  switch (g_stop_kind - 1) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console closed";
    default: return "shutdown";
  }
}

}  // namespace os


namespace os {

std::uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

void TerminateCurrentProcess(std::uint32_t code) {
  ::TerminateProcess(::GetCurrentProcess(), code);
  std::_Exit(static_cast<int>(code));  // not reached
}

UniqueHandle CreateProcessSnapshot() {
  HANDLE h = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? kNullHandle : reinterpret_cast<RawHandle>(h));
}

static bool FillEntry(BOOL ok, const PROCESSENTRY32W& pe, ProcessEntry* entry) {
  if (!ok) return false;
  entry->process_id = pe.th32ProcessID;
  entry->exe_file = reinterpret_cast<const char16_t*>(pe.szExeFile);
  DWORD session = 0xFFFFFFFFu;
  const DWORD saved = ::GetLastError();
  if (!::ProcessIdToSessionId(pe.th32ProcessID, &session)) session = 0xFFFFFFFFu;
  ::SetLastError(saved);
  entry->session_id = session;
  return true;
}

bool Process32First(RawHandle snapshot, ProcessEntry* entry) {
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  return FillEntry(::Process32FirstW(reinterpret_cast<HANDLE>(snapshot), &pe), pe, entry);
}

bool Process32Next(RawHandle snapshot, ProcessEntry* entry) {
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  return FillEntry(::Process32NextW(reinterpret_cast<HANDLE>(snapshot), &pe), pe, entry);
}

UniqueHandle OpenProcess(std::uint32_t access, bool inherit, std::uint32_t process_id) {
  return UniqueHandle(
      reinterpret_cast<RawHandle>(::OpenProcess(access, inherit ? TRUE : FALSE, process_id)));
}

bool CreateProcessAsUser(RawHandle token, const std::u16string& application_name,
                         const std::u16string& command_line, std::uint32_t creation_flags,
                         const std::u16string* environment, const StartupInfo& startup,
                         ProcessInformation* info) {
  if (!info) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::u16string desktop = startup.desktop;
  si.lpDesktop = desktop.empty() ? nullptr : reinterpret_cast<wchar_t*>(&desktop[0]);
  if (startup.use_show_window) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = startup.show_window;
  }
  std::u16string line = command_line;  // the function may write into it
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessAsUserW(
          reinterpret_cast<HANDLE>(token), reinterpret_cast<const wchar_t*>(application_name.c_str()),
          line.empty() ? nullptr : reinterpret_cast<wchar_t*>(&line[0]), nullptr, nullptr, FALSE,
          creation_flags,
          environment ? const_cast<char16_t*>(environment->c_str()) : nullptr, nullptr, &si,
          &pi)) {
    return false;
  }
  info->process.reset(reinterpret_cast<RawHandle>(pi.hProcess));
  info->thread.reset(reinterpret_cast<RawHandle>(pi.hThread));
  info->process_id = pi.dwProcessId;
  info->thread_id = pi.dwThreadId;
  return true;
}

std::vector<std::u16string> CommandLineToArgv(const std::u16string& command_line) {
  std::vector<std::u16string> args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(command_line.c_str()), &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace os
