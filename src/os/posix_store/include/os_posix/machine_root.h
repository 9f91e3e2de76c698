#pragma once
// The posix build's machine: everything Windows keeps machine-wide (trace sessions, pipes,
// registry hives, named events, system folders) lives under one root directory.
//
// The rule for the root: $ZIVEDI_ROOT when set and not empty, else /var/lib/zivedi. A root
// named by ZIVEDI_ROOT that is missing is made (that folder only, when its parent exists); the
// default root belongs to an installation and is never made here, so a program run by hand
// without ZIVEDI_ROOT does not quietly fill a machine-wide place. Below the root, the
// folders of each place are made as they are needed.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace os::posix {

// Read at every call, so that a test can point a process at a root of its own.
std::string MachineRoot();

// Makes sure the root is there, by the rule above. 0, or 3 (the default root, or the parent
// of ZIVEDI_ROOT, does not exist), 267 (the root is not a folder), or what mkdir failed with.
ErrorCode PrepareMachineRoot();

// The sentence os::CheckMachineRoot gives for PrepareMachineRoot's `rc` (not 0): it names the
// root and what is wrong with it; `error_text` is rc's text, for the codes it has no words of
// its own for.
std::string MachineRootProblem(ErrorCode rc, const std::string& error_text);

// Creates `path`, the machine root or a folder below it, and the missing folders between;
// the root follows PrepareMachineRoot, and the folders made below it get `mode` exactly (not
// narrowed by the umask). An existing directory is fine. 87 for a path outside the root.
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
