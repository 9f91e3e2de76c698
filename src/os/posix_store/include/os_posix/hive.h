#pragma once
// The posix registry's hive files under the machine root, each the .reg text of its tree
// (UTF-8):
//   registry/HKEY_LOCAL_MACHINE.reg      the machine's keys
//   registry/HKEY_USERS.reg              HKEY_USERS, but for the accounts below
//   registry/users/<SID>/<SID>.reg       HKEY_USERS\<SID> of the account with uid > 0, in a
//                                        folder that the account owns
// registry/users is shared like /tmp (sticky, writable by all), so that an account can make
// its own folder in a machine root that root set up; root's own keys stay in HKEY_USERS.reg,
// which only root may write. A folder or file there that belongs to anyone but its account
// (or, for a file, root) is not read and not written: another account cannot plant or change
// an account's keys. Keys of an account's SID that HKEY_USERS.reg holds from before the
// account had a folder are read until its first write copies them into its own file.
//
// Readers take a snapshot: a file is parsed once per version and shared until it changes.
// Writers change a hive under an exclusive lock of its own (<hive>.lock, readable only by its
// owner, so no other account can hold it) and replace the file by renaming a finished copy
// over it, so a reader sees the old or the new hive, never a part, and a crash leaves the old
// one and a temporary <hive>.reg.tmp.PID.N that the next write removes. A hive with damaged
// lines is read without them; before it is first rewritten the damaged file is kept as
// <hive>.reg.damaged, and the writer says so on stderr.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/registry.h"
#include "os_posix/reg_key.h"
#include "os_posix/reg_reader.h"

namespace os::posix::reg {

struct Hive {
  enum class Kind { kMachine, kUsers, kAccount };
  Kind kind = Kind::kMachine;
  uid_t uid = 0;  // kAccount only
  bool operator==(const Hive& o) const { return kind == o.kind && uid == o.uid; }
};

// Where a root or an opened key lives: a hive and the path below the hive's top. The first
// `implicit` parts always exist (HKEY_CURRENT_USER's SID, HKEY_CLASSES_ROOT's SOFTWARE\Classes).
struct Location {
  Hive hive;
  std::vector<std::u16string> path;
  std::size_t implicit = 0;
};

Location RootLocation(Root root);
// HKEY_LOCAL_MACHINE and so on; false for a value that is not a predefined root.
bool PredefinedRoot(RegKey key, Root* root);
// `parts` below `base`, in the hive they belong to (HKEY_USERS\<SID> is its account's).
Location Below(const Location& base, const std::vector<std::u16string>& parts);

// The file's path, for messages.
std::string HiveFile(const Hive& hive);

// A hive as read, shared by every reader until the file changes.
struct Snapshot {
  std::shared_ptr<const Key> top;  // never null; empty when there is no file
  std::string file;                // what was read
  // What was left out, and why: the file, or lines of it.
  const std::vector<Problem>& Problems() const { return *problems; }
  std::shared_ptr<const std::vector<Problem>> problems;  // never null
};

Snapshot Load(const Hive& hive);

// The bytes of the regular file `fd`, read whole.
bool ReadFileBytes(int fd, std::string* out);

// The key at `where` below `top`, or null. Implicit parts that are not in the file give an
// empty key of their own.
const Key* Find(const Key& top, const Location& where);

// HKEY_USERS's subkeys in the registry's order: those of HKEY_USERS.reg and every account's.
std::vector<std::u16string> UsersSubkeys();

// Runs `change` on the current tree under the hive's lock; when it returns 0 and sets
// `changed`, the tree is written back. Returns change's result or the write's error.
ErrorCode Update(const Hive& hive, const std::function<ErrorCode(Key& top, bool* changed)>& change);

// Changes of a tree being updated, with the registry functions' results. `base` is the key a
// path was given below (it must exist, else 1018); its hive is `where`'s or HKEY_USERS' top.
// The existing key at `where`; implicit parts are made.
Key* FindForChange(Key& top, const Location& where);
// Opens or makes `where`. A name the text cannot hold or a key deeper than kMaxKeyDepth is
// refused with 87 before anything is made.
ErrorCode CreateKey(Key& top, const Location& base, const Location& where, Key** key, bool* made);
// 87 for a value name the text cannot hold or one longer than kMaxValueNameLength.
ErrorCode CheckValueName(std::u16string_view name);
ErrorCode DeleteKey(Key& top, const Location& base, const Location& where, bool tree);
// The entries of a .reg file that change `hive`, in the file's order, applied as the registry
// functions would do them (a deletion of what is not there is no error); `where` is the place
// of each key line. Each result that is not 0 goes to `refused` with the line of its entry.
void Apply(Key& top, const Document& doc, const Hive& hive, const std::vector<Location>& where,
           std::vector<std::pair<std::size_t, ErrorCode>>* refused, bool* changed);

}  // namespace os::posix::reg
