#include <windows.h>

#include "os/wow64.h"

namespace os {

bool Wow64DisableWow64FsRedirection(std::uintptr_t* old_value) {
  PVOID old = nullptr;
  if (!::Wow64DisableWow64FsRedirection(&old)) return false;
  if (old_value) *old_value = reinterpret_cast<std::uintptr_t>(old);
  return true;
}

bool Wow64RevertWow64FsRedirection(std::uintptr_t old_value) {
  return ::Wow64RevertWow64FsRedirection(reinterpret_cast<PVOID>(old_value)) != FALSE;
}

}  // namespace os
