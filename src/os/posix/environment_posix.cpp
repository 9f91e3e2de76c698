#include <cstdlib>

#include "os/environment.h"
#include "os_posix/utf8.h"

namespace os {

bool GetEnvironmentVariable(const char16_t* name, std::u16string* value) {
  const char* v = name ? std::getenv(posix::ToUtf8(name).c_str()) : nullptr;
  if (!v) return false;
  *value = posix::FromUtf8(v);
  return true;
}

}  // namespace os
