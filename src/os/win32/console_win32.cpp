#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "os/console.h"
#include "wide_text.h"

namespace os {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < n; ++i) args.push_back(win32::ToUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

void WriteText(Stream stream, std::string_view utf8) {
  FILE* f = stream == Stream::kOut ? stdout : stderr;
  std::fflush(f);
  HANDLE h = ::GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode)) {
    const std::wstring wide = win32::FromUtf8(utf8);
    DWORD written = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(utf8.data(), 1, utf8.size(), f);
  std::fflush(f);
}

}  // namespace os
