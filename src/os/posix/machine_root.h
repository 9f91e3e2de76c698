#pragma once
// The posix build's machine: everything Windows keeps machine-wide (trace sessions, pipes,
// registry hives, named events, system folders) lives under one root directory.
//
// The rule for the root: $ZIVEDI_ROOT when set and not empty, else /var/lib/zivedi. A root
// named by ZIVEDI_ROOT that is missing is made (that folder only, when its parent exists); the
// default root belongs to an installation and is never made here, so a program run by hand
// without ZIVEDI_ROOT does not quietly fill a machine-wide place. Below the root, the
// folders of each place are made as they are needed.
#include <sys/types.h>

#include <string>

#include "os/error.h"

namespace os::posix {

// Read at every call, so that a test can point a process at a root of its own.
std::string MachineRoot();

// Makes sure the root is there, by the rule above. 0, or 3 (the default root, or the parent
// of ZIVEDI_ROOT, does not exist), 267 (the root is not a folder), or what mkdir failed with.
ErrorCode PrepareMachineRoot();

// Creates `path`, the machine root or a folder below it, and the missing folders between;
// the root follows PrepareMachineRoot, and the folders made below it get `mode` exactly (not
// narrowed by the umask). An existing directory is fine. 87 for a path outside the root.
ErrorCode CreateDirectories(const std::string& path, mode_t mode = 0755);

}  // namespace os::posix
