#include "os_posix/hive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "os_posix/errno_code.h"
#include "os_posix/fold_case.h"
#include "os_posix/machine_root.h"
#include "os_posix/reg_writer.h"
#include "os_posix/unique_fd.h"
#include "os_posix/user_sid.h"

namespace os::posix::reg {
namespace {

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string RegistryDir() { return MachineRoot() + "/registry"; }
std::string UsersDir() { return RegistryDir() + "/users"; }

// The file's name in its folder, without ".reg".
std::string BaseName(const Hive& hive) {
  switch (hive.kind) {
    case Hive::Kind::kMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::Kind::kUsers: return "HKEY_USERS";
    case Hive::Kind::kAccount: return UserSid(hive.uid);
  }
  return "";
}

std::string FolderOf(const Hive& hive) {
  return hive.kind == Hive::Kind::kAccount ? UsersDir() + "/" + UserSid(hive.uid) : RegistryDir();
}

}  // namespace

// Read, never mapped: a file cut short in place under a mapping would end the process that
// touches what was cut off (SIGBUS), and the host of the module must not die of an edit.
bool ReadFileBytes(int fd, std::string* out) {
  out->clear();
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool OwnAndClosed(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The hive's folder, opened. `create`: made when missing (registry/users sticky and writable by
// all; an account's folder only by the account itself or root, and then given to the account).
// 2 when it is not there, 5 when it is not the account's own.
ErrorCode OpenFolder(const Hive& hive, bool create, UniqueFd* out) {
  const std::string registry = RegistryDir();
  if (create) {
    ErrorCode rc = CreateDirectories(registry);
    if (rc != kErrorSuccess) return rc;
    // Made by whoever writes first, so that accounts find it in a root that root set up.
    rc = CreateDirectories(UsersDir(), 01777);
    if (rc != kErrorSuccess && hive.kind == Hive::Kind::kAccount) return rc;
  }
  if (hive.kind != Hive::Kind::kAccount) {
    out->reset(::open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return out->get() >= 0 ? kErrorSuccess : ErrorFromErrno(errno);
  }
  UniqueFd users(::open(UsersDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (users.get() < 0) return errno == ENOENT ? kErrorFileNotFound : ErrorFromErrno(errno);
  struct stat st;
  if (::fstat(users.get(), &st) != 0) return ErrorFromErrno(errno);
  // Writable by others without the sticky bit, anyone could swap an account's folder.
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) return kErrorAccessDenied;
  const std::string sid = UserSid(hive.uid);
  const uid_t me = ::geteuid();
  bool made = false;
  if (create && (me == hive.uid || me == 0)) {
    made = ::mkdirat(users.get(), sid.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return ErrorFromErrno(errno);
  }
  out->reset(::openat(users.get(), sid.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out->get() < 0) {
    if (errno == ENOENT) return create ? kErrorAccessDenied : kErrorFileNotFound;
    return errno == ELOOP || errno == ENOTDIR ? kErrorAccessDenied : ErrorFromErrno(errno);
  }
  if (::fstat(out->get(), &st) != 0) return ErrorFromErrno(errno);
  if (made && st.st_uid != hive.uid) {
    if (::fchown(out->get(), hive.uid, static_cast<gid_t>(-1)) != 0 ||
        ::fstat(out->get(), &st) != 0) {
      return ErrorFromErrno(errno);
    }
  }
  return OwnAndClosed(st, hive.uid) ? kErrorSuccess : kErrorAccessDenied;
}

// The hive file, opened; false with `*missing` when there is none. A file that is not a
// regular one, or in an account's folder belongs to another account, gives a problem.
bool OpenHive(const Hive& hive, int folder, UniqueFd* fd, std::vector<Problem>* problems,
              bool* missing, ErrorCode* error, struct stat* st) {
  *missing = false;
  const std::string name = BaseName(hive) + ".reg";
  // Never blocks (a FIFO) and never follows a link.
  fd->reset(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd->get() < 0) {
    *missing = errno == ENOENT;
    *error = ErrorFromErrno(errno);
    if (!*missing) problems->push_back({0, "cannot read " + HiveFile(hive)});
    return false;
  }
  if (::fstat(fd->get(), st) != 0 || !S_ISREG(st->st_mode)) {
    problems->push_back({0, HiveFile(hive) + " is not a regular file; not read"});
    *error = kErrorAccessDenied;
    return false;
  }
  if (hive.kind == Hive::Kind::kAccount && !OwnAndClosed(*st, hive.uid) &&
      !OwnAndClosed(*st, 0)) {
    problems->push_back({0, HiveFile(hive) + " belongs to another account; not read"});
    *error = kErrorAccessDenied;
    return false;
  }
  return true;
}

bool ReadHive(const Hive& hive, int folder, std::string* bytes, std::vector<Problem>* problems,
              bool* missing, ErrorCode* error, struct stat* st) {
  UniqueFd fd;
  if (!OpenHive(hive, folder, &fd, problems, missing, error, st)) return false;
  if (!ReadFileBytes(fd.get(), bytes)) {
    *error = ErrorFromErrno(errno);
    problems->push_back({0, "cannot read " + HiveFile(hive)});
    return false;
  }
  return true;
}

// The hive's tree from its file's bytes, built as the reader goes: entries of other roots or
// another account's SID and deletions do not belong in a hive file and are reported like
// damaged lines, after the lines the reader could not read.
class TreeSink : public Sink {
 public:
  TreeSink(const Hive& hive, Key* top) : hive_(hive), top_(top), sid_(Wide(UserSid(hive.uid))) {}

  void OnKey(Root root, const std::vector<std::u16string>& path, bool remove,
             std::size_t line) override {
    const Root own = hive_.kind == Hive::Kind::kMachine ? Root::kLocalMachine : Root::kUsers;
    key_ = nullptr;
    foreign_ = root != own || (hive_.kind == Hive::Kind::kAccount &&
                               (path.empty() || !EqualNoCase(path.front(), sid_)));
    if (foreign_) {
      later_.push_back({line, "a key of another hive; left out"});
      return;
    }
    if (remove) {
      later_.push_back({line, "a deletion in a hive file; ignored"});
      return;
    }
    key_ = top_;
    for (const std::u16string& part : path) key_ = key_->AddSubkey(part);
  }
  void OnValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
               std::size_t line) override {
    if (Refused(line)) return;
    key_->SetValue({std::u16string(name), type, {data.begin(), data.end()}});
  }
  void OnDeleteValue(std::u16string_view, std::size_t line) override {
    if (!Refused(line)) later_.push_back({line, "a deletion in a hive file; ignored"});
  }
  void OnProblem(std::size_t line, std::string what) override {
    problems_.push_back({line, std::move(what)});
  }

  void TakeProblems(std::vector<Problem>* problems) {
    for (Problem& p : problems_) problems->push_back(std::move(p));
    for (Problem& p : later_) problems->push_back(std::move(p));
  }

 private:
  bool Refused(std::size_t line) {
    if (foreign_) later_.push_back({line, "a key of another hive; left out"});
    return foreign_;
  }

  const Hive& hive_;
  Key* top_;
  const std::u16string sid_;
  Key* key_ = nullptr;  // the last [KEY], when it is of this hive
  bool foreign_ = false;
  std::vector<Problem> problems_, later_;
};

std::unique_ptr<Key> Build(const Hive& hive, std::string_view bytes, std::vector<Problem>* problems) {
  auto top = std::make_unique<Key>();
  top->name = hive.kind == Hive::Kind::kMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_USERS";
  if (bytes.empty()) return top;
  TreeSink sink(hive, top.get());
  Parse(bytes, &sink);
  sink.TakeProblems(problems);
  return top;
}

std::unique_ptr<Key> EmptyTop(const Hive& hive) {
  auto top = std::make_unique<Key>();
  top->name = hive.kind == Hive::Kind::kMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_USERS";
  return top;
}

// The file a snapshot was read from. Writers never change a hive file in place: they rename a
// new file over it, which has an inode of its own (one freed before may be taken again, but
// then with the times of its own making). ctime moves with any change of the file, a chown or
// chmod included, and no one can set it back.
struct Fingerprint {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  uid_t uid = 0;
  mode_t mode = 0;
  struct timespec mtime = {}, ctime = {};

  explicit Fingerprint(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), uid(st.st_uid), mode(st.st_mode),
        mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const Fingerprint& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && uid == o.uid && mode == o.mode &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct Cached {
  Fingerprint read;
  Snapshot snapshot;
};

std::mutex g_cache_mutex;
std::map<std::string, Cached> g_cache;  // by file

std::atomic<unsigned> g_temp_counter{0};

// Temporaries of writers that died: under the hive's lock no writer is between making its
// temporary and renaming it, so every one there is left over (whatever its PID names now).
void RemoveStaleTemps(int folder, const std::string& file_name) {
  const int copy = ::dup(folder);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  const std::string prefix = file_name + ".tmp.";
  std::vector<std::string> stale;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    auto digits = [](const std::string& s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dot != std::string::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1))) {
      stale.push_back(name);
    }
  }
  for (const std::string& name : stale) ::unlinkat(folder, name.c_str(), 0);
  ::closedir(dir);
}

// The hive's lock, held: a file only its owner may open, so that no other account can hold it.
ErrorCode Lock(const Hive& hive, int folder, UniqueFd* lock) {
  const std::string name = BaseName(hive) + ".lock";
  lock->reset(::openat(folder, name.c_str(),
                       O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (lock->get() < 0) return errno == ELOOP ? kErrorAccessDenied : ErrorFromErrno(errno);
  struct stat st;
  if (::fstat(lock->get(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  const uid_t me = ::geteuid();
  if (hive.kind == Hive::Kind::kAccount && me == 0 && st.st_uid == 0 && hive.uid != 0) {
    if (::fchown(lock->get(), hive.uid, static_cast<gid_t>(-1)) != 0) return ErrorFromErrno(errno);
    st.st_uid = hive.uid;
  }
  // Locks of older writers were readable by all.
  if (st.st_uid == me && (st.st_mode & 077)) ::fchmod(lock->get(), 0600);
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ErrorFromErrno(errno);
  }
  return kErrorSuccess;
}

}  // namespace

Location RootLocation(Root root) {
  Location l;
  switch (root) {
    case Root::kLocalMachine: break;
    case Root::kUsers: l.hive.kind = Hive::Kind::kUsers; break;
    case Root::kCurrentUser:
      l.hive.kind = Hive::Kind::kUsers;
      l.implicit = 1;
      return Below(l, {Wide(ProcessUserSid())});
    case Root::kClassesRoot:
      l.path = {u"SOFTWARE", u"Classes"};
      l.implicit = 2;
      break;
  }
  return l;
}

Location Below(const Location& base, const std::vector<std::u16string>& parts) {
  Location l = base;
  l.path.insert(l.path.end(), parts.begin(), parts.end());
  uid_t uid = 0;
  if (l.hive.kind == Hive::Kind::kUsers && !l.path.empty() && UidOfSid(l.path.front(), &uid) &&
      uid != 0) {
    l.hive = {Hive::Kind::kAccount, uid};
  }
  return l;
}

bool PredefinedRoot(RegKey key, Root* root) {
  switch (key) {
    case kHkeyLocalMachine: *root = Root::kLocalMachine; return true;
    case kHkeyUsers: *root = Root::kUsers; return true;
    case kHkeyCurrentUser: *root = Root::kCurrentUser; return true;
    case kHkeyClassesRoot: *root = Root::kClassesRoot; return true;
    default: return false;
  }
}

std::string HiveFile(const Hive& hive) { return FolderOf(hive) + "/" + BaseName(hive) + ".reg"; }

namespace {

// The snapshot of `file` when the file at its path is still the one it was read from: one stat,
// no open. The folders and the file were checked when it was read, and a file that is the same
// (Fingerprint) is the one checked, whatever happened to the folders since; a file put there in
// its place, by a writer's rename or by anyone, is opened and checked again.
std::optional<Snapshot> CachedSnapshot(const std::string& file) {
  {
    std::lock_guard<std::mutex> hold(g_cache_mutex);
    if (g_cache.find(file) == g_cache.end()) return std::nullopt;
  }
  struct stat st;
  if (::fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> hold(g_cache_mutex);
  auto it = g_cache.find(file);
  if (it == g_cache.end() || !(it->second.read == Fingerprint(st))) return std::nullopt;
  return it->second.snapshot;
}

}  // namespace

Snapshot Load(const Hive& hive) {
  Snapshot s;
  s.file = HiveFile(hive);
  if (std::optional<Snapshot> cached = CachedSnapshot(s.file)) return *std::move(cached);
  auto problems = std::make_shared<std::vector<Problem>>();
  s.problems = problems;
  UniqueFd folder;
  const ErrorCode open_rc = OpenFolder(hive, false, &folder);
  bool missing = open_rc == kErrorFileNotFound;
  ErrorCode rc = open_rc;
  struct stat st = {};
  UniqueFd file;
  bool opened = false;
  if (open_rc == kErrorSuccess) {
    opened = OpenHive(hive, folder.get(), &file, problems.get(), &missing, &rc, &st);
  } else if (!missing) {
    problems->push_back({0, "the folder of " + s.file + " is not its account's own; not read"});
  }
  if (!opened) {
    // An account without a file of its own: what HKEY_USERS.reg holds for it.
    if (missing && hive.kind == Hive::Kind::kAccount) return Load(Hive{Hive::Kind::kUsers, 0});
    s.top = EmptyTop(hive);
    return s;
  }
  {
    std::lock_guard<std::mutex> hold(g_cache_mutex);
    auto it = g_cache.find(s.file);
    if (it != g_cache.end() && it->second.read == Fingerprint(st)) return it->second.snapshot;
  }
  std::string bytes;
  if (!ReadFileBytes(file.get(), &bytes)) {
    problems->push_back({0, "cannot read " + s.file});
    s.top = EmptyTop(hive);
    return s;
  }
  s.top = Build(hive, bytes, problems.get());
  std::lock_guard<std::mutex> hold(g_cache_mutex);
  g_cache.insert_or_assign(s.file, Cached{Fingerprint(st), s});
  return s;
}

const Key* Find(const Key& top, const Location& where) {
  static const Key kEmpty;
  const Key* k = &top;
  for (std::size_t i = 0; i < where.path.size(); ++i) {
    const Key* next = k->FindSubkey(where.path[i]);
    if (!next) return where.path.size() <= where.implicit ? &kEmpty : nullptr;
    k = next;
  }
  return k;
}

std::vector<std::u16string> UsersSubkeys() {
  const Snapshot users = Load(Hive{Hive::Kind::kUsers, 0});
  std::map<std::u16string, std::u16string> names;  // folded -> as written
  std::vector<uid_t> accounts;
  for (const auto& [folded, sub] : users.top->Subkeys()) {
    uid_t uid = 0;
    if (UidOfSid(sub->name, &uid) && uid != 0) {
      accounts.push_back(uid);
    } else {
      names.emplace(folded, sub->name);
    }
  }
  if (DIR* dir = ::opendir(UsersDir().c_str())) {
    while (const dirent* d = ::readdir(dir)) {
      uid_t uid = 0;
      const std::string n = d->d_name;
      if (UidOfSid(Wide(n), &uid) && uid != 0 && UserSid(uid) == n) accounts.push_back(uid);
    }
    ::closedir(dir);
  }
  for (uid_t uid : accounts) {
    const Location at = Below(RootLocation(Root::kUsers), {Wide(UserSid(uid))});
    const Snapshot s = Load(at.hive);
    if (const Key* k = Find(*s.top, at)) names.emplace(Fold(k->name), k->name);
  }
  std::vector<std::u16string> out;
  out.reserve(names.size());
  for (auto& [folded, name] : names) out.push_back(std::move(name));
  return out;
}

ErrorCode Update(const Hive& hive, const std::function<ErrorCode(Key& top, bool* changed)>& change) {
  UniqueFd folder;
  ErrorCode rc = OpenFolder(hive, true, &folder);
  if (rc != kErrorSuccess) return rc;
  UniqueFd lock;
  rc = Lock(hive, folder.get(), &lock);
  if (rc != kErrorSuccess) return rc;
  const std::string file_name = BaseName(hive) + ".reg";
  RemoveStaleTemps(folder.get(), file_name);

  std::string bytes, legacy;
  std::vector<Problem> problems;
  bool missing = false;
  struct stat st;
  std::unique_ptr<Key> top;
  if (ReadHive(hive, folder.get(), &bytes, &problems, &missing, &rc, &st)) {
    top = Build(hive, bytes, &problems);
  } else if (!missing) {
    return rc;  // not ours to replace
  } else if (hive.kind == Hive::Kind::kAccount) {
    // The account's first file starts with what HKEY_USERS.reg holds for it.
    UniqueFd machine_folder;
    std::vector<Problem> ignored;
    bool none = false;
    ErrorCode ignored_rc;
    struct stat legacy_st;
    top = EmptyTop(hive);
    const Hive users{Hive::Kind::kUsers, 0};
    if (OpenFolder(users, false, &machine_folder) == kErrorSuccess &&
        ReadHive(users, machine_folder.get(), &legacy, &ignored, &none, &ignored_rc, &legacy_st)) {
      std::unique_ptr<Key> all = Build(users, legacy, &ignored);
      if (std::unique_ptr<Key> own = all->TakeSubkey(Wide(UserSid(hive.uid)))) {
        top->AdoptSubkey(std::move(own));
      }
    }
  } else {
    top = EmptyTop(hive);
  }
  bool changed = false;
  rc = change(*top, &changed);
  if (rc != kErrorSuccess || !changed) return rc;

  const std::string text = HiveText(*top);
  const std::string temp = file_name + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1));
  UniqueFd out(::openat(folder.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return ErrorFromErrno(errno);
  // What root writes for an account stays the account's.
  bool ok = hive.kind != Hive::Kind::kAccount || ::geteuid() != 0 || hive.uid == 0 ||
            ::fchown(out.get(), hive.uid, static_cast<gid_t>(-1)) == 0;
  ok = ok && WriteAll(out.get(), text);
  ok = ok && ::fsync(out.get()) == 0;
  if (!ok) {
    const int err = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return ErrorFromErrno(err);
  }
  if (!problems.empty() && !missing) {
    // What could not be read is kept for a person to look at, not silently dropped.
    const std::string damaged = file_name + ".damaged";
    ::unlinkat(folder.get(), damaged.c_str(), 0);
    const bool kept =
        ::linkat(folder.get(), file_name.c_str(), folder.get(), damaged.c_str(), 0) == 0;
    std::fprintf(stderr, "zivedi registry: %s: %zu line(s) could not be read (%s%s); %s\n",
                 HiveFile(hive).c_str(), problems.size(),
                 problems.front().line ? ("line " + std::to_string(problems.front().line) + ": ").c_str()
                                       : "",
                 problems.front().what.c_str(),
                 kept ? "the file as it was is kept beside it as .damaged"
                      : "the damaged file could not be kept");
  }
  if (::renameat(folder.get(), temp.c_str(), folder.get(), file_name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return ErrorFromErrno(err);
  }
  ::fsync(folder.get());
  return kErrorSuccess;
}

Key* FindForChange(Key& top, const Location& where) {
  Key* k = &top;
  for (std::size_t i = 0; i < where.path.size(); ++i) {
    Key* next = i < where.implicit ? k->AddSubkey(where.path[i]) : k->FindSubkey(where.path[i]);
    if (!next) return nullptr;
    k = next;
  }
  return k;
}

ErrorCode CreateKey(Key& top, const Location& base, const Location& where, Key** key, bool* made) {
  *made = false;
  // Windows keeps these; the hive's text could not, and they would be lost at the next read.
  if (where.path.size() > kMaxKeyDepth) return kErrorInvalidParameter;
  const std::size_t first = base.hive == where.hive ? base.path.size() : 0;
  for (std::size_t i = first; i < where.path.size(); ++i) {
    if (!TextCanHold(where.path[i])) return kErrorInvalidParameter;
  }
  Key* k = base.hive == where.hive ? FindForChange(top, base) : &top;
  if (!k) return kErrorKeyDeleted;
  for (std::size_t i = first; i < where.path.size(); ++i) {
    Key* next = k->FindSubkey(where.path[i]);
    if (!next) {
      next = k->AddSubkey(where.path[i]);
      *made = true;
    }
    k = next;
  }
  *key = k;
  return kErrorSuccess;
}

ErrorCode CheckValueName(std::u16string_view name) {
  return TextCanHold(name) && name.size() <= kMaxValueNameLength ? kErrorSuccess
                                                                  : kErrorInvalidParameter;
}

ErrorCode DeleteKey(Key& top, const Location& base, const Location& where, bool tree) {
  if (where.path.size() <= where.implicit) return kErrorAccessDenied;  // a root stays
  if (base.hive == where.hive && !FindForChange(top, base)) return kErrorKeyDeleted;
  Location parent_at = where;
  parent_at.path.pop_back();
  Key* parent = FindForChange(top, parent_at);
  Key* target = parent ? parent->FindSubkey(where.path.back()) : nullptr;
  if (!target) return kErrorFileNotFound;
  if (!tree && !target->Subkeys().empty()) return kErrorAccessDenied;
  parent->TakeSubkey(where.path.back());
  return kErrorSuccess;
}

void Apply(Key& top, const Document& doc, const Hive& hive, const std::vector<Location>& where,
           std::vector<std::pair<std::size_t, ErrorCode>>* refused, bool* changed) {
  // Values come in runs below one key line: the key found for an entry serves the next one of
  // the same line, until a deletion of keys.
  Key* last = nullptr;
  std::size_t last_key = 0;
  for (const Entry& e : doc.entries) {
    const Location& at = where[e.key];
    if (!(at.hive == hive)) continue;
    const Root root = doc.keys[e.key].root;
    ErrorCode rc = kErrorSuccess;
    if (e.op == Entry::Op::kDeleteKey) {
      last = nullptr;
      rc = DeleteKey(top, RootLocation(root), at, true);
      if (rc == kErrorSuccess) *changed = true;
      if (rc == kErrorFileNotFound) rc = kErrorSuccess;
    } else if (e.op == Entry::Op::kKey || (rc = CheckValueName(e.value.name)) == kErrorSuccess) {
      Key* k = last && last_key == e.key ? last : nullptr;
      bool made = false;
      if (!k) rc = CreateKey(top, RootLocation(root), at, &k, &made);
      if (rc == kErrorSuccess) {
        last = k;
        last_key = e.key;
        if (made) *changed = true;
        if (e.op == Entry::Op::kValue) {
          k->SetValue(e.value);
          *changed = true;
        } else if (e.op == Entry::Op::kDeleteValue && k->DeleteValue(e.value.name)) {
          *changed = true;
        }
      }
    }
    if (rc != kErrorSuccess) refused->emplace_back(e.line, rc);
  }
}

}  // namespace os::posix::reg
