#pragma once
// The readers take a path: each input goes through one file of this process's own, removed at
// exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/text.h"

namespace zivedi::fuzz {

// Plain storage: the exit handler runs after static strings are gone.
inline char g_path[512];

inline const std::u16string& InputPath() {
  static const std::u16string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(g_path, sizeof g_path, "%s/zivedi-fuzz-%ld.xml", tmp && *tmp ? tmp : "/tmp",
                  static_cast<long>(::getpid()));
    std::atexit([] { std::remove(g_path); });
    return Utf8StringToWstring(g_path);
  }();
  return path;
}

inline void WriteInput(const std::uint8_t* data, std::size_t size) {
  InputPath();
  std::FILE* f = std::fopen(g_path, "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace zivedi::fuzz
