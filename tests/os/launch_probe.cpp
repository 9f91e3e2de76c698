// Started by the launch tests: writes its arguments (one a line, UTF-8), ZIVEDI_PROBE and,
// on posix, its account, session and the descriptors it was started with to the file named
// by ZIVEDI_PROBE_OUT, then exits; with the first argument "hold", posix, it waits to be
// killed instead, holding no more than it was started with.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  // Before anything here opens a descriptor of its own.
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
      std::string target(4096, '\0');
      const ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), &target[0], target.size());
      target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      fds += (fds.empty() ? "" : " ") + std::string(e->d_name) + "=" + target;
    }
    ::closedir(d);
  }
#endif
  const char* out = std::getenv("ZIVEDI_PROBE_OUT");
  if (!out) return 2;
  std::FILE* f = std::fopen(out, "wb");
  if (!f) return 3;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) {
    char buffer[4096];
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, w[i], -1, buffer, sizeof buffer, 0, 0);
    std::fprintf(f, "arg=%s\n", len > 0 ? buffer : "");
  }
#else
  for (int i = 1; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
  std::fprintf(f, "uid=%u gid=%u sid=%d pid=%d\n", static_cast<unsigned>(::getuid()),
               static_cast<unsigned>(::getgid()), static_cast<int>(::getsid(0)),
               static_cast<int>(::getpid()));
  const char* home = std::getenv("HOME");
  const char* user = std::getenv("USER");
  std::fprintf(f, "home=%s user=%s\n", home ? home : "", user ? user : "");
  std::fprintf(f, "fds=%s\n", fds.c_str());
#endif
  const char* probe = std::getenv("ZIVEDI_PROBE");
  std::fprintf(f, "probe=%s\n", probe ? probe : "(none)");
  std::fclose(f);
#ifndef _WIN32
  if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
    for (;;) ::pause();
  }
#endif
  return 0;
}
