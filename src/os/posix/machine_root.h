#pragma once
// The posix build's machine: everything Windows keeps machine-wide (trace sessions, pipes,
// registry hives, named events, system folders) lives under one root directory.
#include <sys/types.h>

#include <string>

#include "os/error.h"

namespace os::posix {

// $ZIVEDI_ROOT when set and not empty, else /var/lib/zivedi. Read at every call, so that a
// test can point a process at a root of its own.
std::string MachineRoot();

// Creates `path` and any missing parent; the directories it makes get `mode` exactly (not
// narrowed by the umask). An existing directory is fine. Returns 0 or a Win32 code.
ErrorCode CreateDirectories(const std::string& path, mode_t mode = 0755);

}  // namespace os::posix
