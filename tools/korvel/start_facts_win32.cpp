#include <windows.h>
#include <shellapi.h>
#include <userenv.h>

#include <string>

#include "os/handle.h"
#include "start_facts.h"
#include "support/text.h"

namespace zivedi::korvel {
namespace {

// A handle of the system's own, closed the way the os layer's owners close theirs.
using UniqueWinHandle = os::UniqueAny<os::HandleTraits<HANDLE, &::CloseHandle, nullptr>>;

std::string U8(const wchar_t* text) {
  return text ? WstringToUtf8String(reinterpret_cast<const char16_t*>(text)) : std::string();
}

std::string Variable(const wchar_t* name, bool* set) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  *set = n > 0 && n < 32768;
  return *set ? U8(buf) : std::string();
}

void Expect(StartFacts* facts, const wchar_t* name, const std::string& want) {
  bool set = false;
  const std::string got = Variable(name, &set);
  if (set && ::lstrcmpiW(reinterpret_cast<const wchar_t*>(Utf8StringToWstring(got).c_str()),
                         reinterpret_cast<const wchar_t*>(Utf8StringToWstring(want).c_str())) == 0) {
    return;
  }
  if (!facts->environment_problem.empty()) facts->environment_problem += ", ";
  facts->environment_problem += U8(name) + (set ? "=" + got : " unset") + ", not " + want;
}

}  // namespace

StartFacts ReadStartFacts(int, char**) {
  StartFacts facts;
  const wchar_t* line = ::GetCommandLineW();
  facts.command_line = U8(line);
  int count = 0;
  if (LPWSTR* argv = ::CommandLineToArgvW(line, &count)) {
    for (int i = 0; i < count; ++i) facts.args.push_back(U8(argv[i]));
    ::LocalFree(argv);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  facts.desktop = si.lpDesktop ? U8(si.lpDesktop) : "-";
  if (si.dwFlags & STARTF_USESHOWWINDOW) facts.show = std::to_string(si.wShowWindow);

  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  if (n > 0 && n < 32768) facts.path = U8(self);
  facts.pid = std::to_string(::GetCurrentProcessId());
  DWORD session = 0;
  facts.session = ::ProcessIdToSessionId(::GetCurrentProcessId(), &session)
                      ? std::to_string(session)
                      : "error " + std::to_string(::GetLastError());
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) {
    facts.account = "error " + std::to_string(::GetLastError());
    facts.environment_problem = "no account name";
    return facts;
  }
  facts.account = U8(name);
  Expect(&facts, L"USERNAME", U8(name));
  HANDLE raw_token = nullptr;
  const bool opened = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token);
  const UniqueWinHandle token(opened ? raw_token : nullptr);
  wchar_t profile[MAX_PATH] = {};
  DWORD chars = MAX_PATH;
  if (token && ::GetUserProfileDirectoryW(token.get(), profile, &chars)) {
    Expect(&facts, L"USERPROFILE", U8(profile));
  } else {
    if (!facts.environment_problem.empty()) facts.environment_problem += ", ";
    facts.environment_problem += "no profile folder, error " + std::to_string(::GetLastError());
  }
  return facts;
}

bool AppendLine(const std::string& path, const std::string& line, std::string* why) {
  const std::u16string wide = Utf8StringToWstring(path);
  HANDLE raw_file = ::CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                                  FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw_file == INVALID_HANDLE_VALUE) {
    *why = "error " + std::to_string(::GetLastError());
    return false;
  }
  const UniqueWinHandle file(raw_file);
  // Append access: one write is one line even when several starts write at once.
  DWORD written = 0;
  const BOOL ok =
      ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (!ok || written != line.size()) {
    *why = ok ? "short write" : "error " + std::to_string(::GetLastError());
    return false;
  }
  return true;
}

}  // namespace zivedi::korvel
