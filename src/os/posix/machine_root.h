#pragma once
// The posix build's machine: everything Windows keeps machine-wide (trace sessions, pipes,
// registry hives, named events, system folders) lives under one root directory.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace os::posix {

// $ZIVEDI_ROOT when set and not empty, else /var/lib/zivedi. Read at every call, so that a
// test can point a process at a root of its own.
std::string MachineRoot();

// Creates `path` and any missing parent; the directories it makes get `mode` exactly (not
// narrowed by the umask). An existing directory is fine. Returns 0 or a Win32 code.
ErrorCode CreateDirectories(const std::string& path, mode_t mode = 0755);

// Whether this process may keep its files in a folder of the machine root that other accounts
// share: a folder owned by root or by this process's account that no other account may write
// to, unless it is sticky (others may then add entries but not remove or replace ours).
bool IsTrustedFolder(const struct stat& st);

// Opens the folder `relative` ('/'-separated) below `root`, making what is missing with
// `mode` exactly when `create` (the root itself as CreateDirectories does). Below the root no
// symlink is followed and every folder must be trusted (IsTrustedFolder); the root itself is
// whatever the administrator chose. Returns the folder's descriptor (O_DIRECTORY, close on
// exec), or -1 with *error: 2 or 3 for what is missing, 5 for a folder that fails the rule.
int OpenSharedFolder(const std::string& root, const std::string& relative, mode_t mode,
                     bool create, ErrorCode* error);

// The names in the folder `dir_fd` that end in `suffix` (and are longer); false with errno
// when it cannot be read.
bool ListFolder(int dir_fd, std::string_view suffix, std::vector<std::string>* names);

}  // namespace os::posix
