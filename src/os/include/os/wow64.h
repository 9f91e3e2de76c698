#pragma once
// The file-system redirection of a 32-bit process on 64-bit Windows, switched off and on for
// the calling thread. posix: nothing is redirected; both calls succeed and do nothing.
#include <cstdint>

namespace os {

bool Wow64DisableWow64FsRedirection(std::uintptr_t* old_value);
bool Wow64RevertWow64FsRedirection(std::uintptr_t old_value);

}  // namespace os
