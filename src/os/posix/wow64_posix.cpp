#include "os/wow64.h"

namespace os {

// Nothing is redirected on posix.
bool Wow64DisableWow64FsRedirection(std::uintptr_t* old_value) {
  if (old_value) *old_value = 0;
  return true;
}

bool Wow64RevertWow64FsRedirection(std::uintptr_t) { return true; }

}  // namespace os
