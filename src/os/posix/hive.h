#pragma once
// The posix registry's two hive files under the machine root: registry/HKEY_LOCAL_MACHINE.reg
// and registry/HKEY_USERS.reg, each the .reg text of its whole tree (UTF-8).
//
// Readers take a snapshot: a file is parsed once per version and shared until it changes.
// Writers change a hive under an exclusive lock of its own (registry/<hive>.lock) and replace
// the file by renaming a finished copy over it, so a reader sees the old or the new hive,
// never a part, and a crash leaves the old one. A hive with damaged lines is read without
// them; before it is first rewritten the damaged file is kept as <hive>.reg.damaged.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/registry.h"
#include "reg_text.h"

namespace os::posix::reg {

enum class Hive { kMachine, kUsers };

// Where a root or an opened key lives: a hive and the path below the hive's top. The first
// `implicit` parts always exist (HKEY_CURRENT_USER's SID, HKEY_CLASSES_ROOT's SOFTWARE\Classes).
struct Location {
  Hive hive = Hive::kMachine;
  std::vector<std::u16string> path;
  std::size_t implicit = 0;
};

Location RootLocation(Root root);
// HKEY_LOCAL_MACHINE and so on; false for a value that is not a predefined root.
bool PredefinedRoot(RegKey key, Root* root);

std::string HiveFile(Hive hive);
const char16_t* HiveRootName(Hive hive);

struct Snapshot {
  std::shared_ptr<const Key> top;  // never null; empty when there is no file
  std::vector<Problem> problems;   // what was left out, and why
};

Snapshot Load(Hive hive);

// The key at `path` below `top`, or null. Implicit parts that are not in the file give an
// empty key of their own.
const Key* Find(const Key& top, const Location& where);

// Runs `change` on the current tree under the hive's lock; when it returns 0 and sets
// `changed`, the tree is written back. Returns change's result or the write's error.
ErrorCode Update(Hive hive, const std::function<ErrorCode(Key& top, bool* changed)>& change);

// The key at `path` below `top`, made when missing (with its parents).
Key* Make(Key& top, const std::vector<std::u16string>& path);

}  // namespace os::posix::reg
