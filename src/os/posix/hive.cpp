/*
 * Keeps the registry's two hives as text files and gives out parsed trees of them. Reads go
 * through Load, which reuses a cached tree while the file's identity, size and time stay the same,
 * and then Find. Changes go through Update, which takes a lock file, parses the current file
 * afresh, lets a callback edit the tree and renames a finished copy into place. The cache needs no
 * explicit invalidation, since the replacement is a different file to the next Load.
 */
#include "hive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "machine_root.h"
#include "os/codepage.h"
#include "user_sid.h"

namespace os::posix::reg {
namespace {

// Widens byte by byte, which is right for ASCII only.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string RegistryDir() { return MachineRoot() + "/registry"; }

// One parsed hive and the marks of the file version it came from. The path is among them because
// the machine root can change between calls.
struct Cached {
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {};
  Snapshot snapshot;
};

// Guards both slots of g_cache: 0 for the machine hive, 1 for the users hive.
std::mutex g_cache_mutex;
Cached g_cache[2];

bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The hive's tree from its file's bytes: entries of other roots and deletions do not belong
// in a hive file and are reported like damaged lines.
std::unique_ptr<Key> Build(Hive hive, const std::string& bytes, std::vector<Problem>* problems) {
  auto top = std::make_unique<Key>();
  top->name = HiveRootName(hive);
  // An empty or absent file is a valid empty hive, with no header to complain about.
  if (bytes.empty()) return top;
  Document doc = Parse(bytes);
  *problems = std::move(doc.problems);
  const Root own = hive == Hive::kMachine ? Root::kLocalMachine : Root::kUsers;
  for (Entry& e : doc.entries) {
    if (e.root != own) {
      problems->push_back({e.line, "a key of another hive; left out"});
      continue;
    }
    switch (e.op) {
      case Entry::Op::kKey: Make(*top, e.path); break;
      // Make creates the parents as needed, so a value's key need not have had an entry of its
      // own.
      case Entry::Op::kValue: Make(*top, e.path)->SetValue(std::move(e.value)); break;
      case Entry::Op::kDeleteKey:
      case Entry::Op::kDeleteValue:
        problems->push_back({e.line, "a deletion in a hive file; ignored"});
        break;
    }
  }
  return top;
}

// Together with the process id it keeps the temporary names of concurrent writers apart.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

Location RootLocation(Root root) {
  Location l;
  switch (root) {
    case Root::kLocalMachine: l.hive = Hive::kMachine; break;
    case Root::kUsers: l.hive = Hive::kUsers; break;
    case Root::kCurrentUser:
      l.hive = Hive::kUsers;
      // The current user's tree is a branch of the users hive, so HKEY_CURRENT_USER and the SID's
      // key under HKEY_USERS show the same data. Its one path part is implicit.
      l.path = {Wide(ProcessUserSid())};
      l.implicit = 1;
      break;
    case Root::kClassesRoot:
      l.hive = Hive::kMachine;
      l.path = {u"SOFTWARE", u"Classes"};
      l.implicit = 2;
      break;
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

std::string HiveFile(Hive hive) {
  return RegistryDir() + (hive == Hive::kMachine ? "/HKEY_LOCAL_MACHINE.reg" : "/HKEY_USERS.reg");
}

const char16_t* HiveRootName(Hive hive) {
  return hive == Hive::kMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_USERS";
}

Snapshot Load(Hive hive) {
  const std::string file = HiveFile(hive);
  Cached& c = g_cache[hive == Hive::kMachine ? 0 : 1];
  // Opened before the fstat, so the marks and the bytes come from the same file even if a writer
  // renames a new one into place meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st = {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    Snapshot empty;
    auto top = std::make_shared<Key>();
    top->name = HiveRootName(hive);
    empty.top = std::move(top);
    // A file that does not exist is the normal first state and no problem; other failures give an
    // empty tree plus a note.
    if (err != ENOENT) empty.problems.push_back({0, "cannot read " + file});
    return empty;
  }
  {
    std::lock_guard<std::mutex> hold(g_cache_mutex);
    if (c.snapshot.top && c.file == file && c.dev == st.st_dev && c.ino == st.st_ino &&
        c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec &&
        c.mtime.tv_nsec == st.st_mtim.tv_nsec) {
      ::close(fd);
      return c.snapshot;
    }
  }
  std::string bytes;
  const bool read = ReadAll(fd, &bytes);
  ::close(fd);
  Snapshot s;
  if (!read) {
    auto top = std::make_shared<Key>();
    top->name = HiveRootName(hive);
    s.top = std::move(top);
    s.problems.push_back({0, "cannot read " + file});
    return s;
  }
  // Read and parsed without the mutex, so a slow parse does not hold up others. Two threads may
  // both parse the same version; each gets a good snapshot and the later one stays cached.
  s.top = Build(hive, bytes, &s.problems);
  std::lock_guard<std::mutex> hold(g_cache_mutex);
  c.file = file;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  c.snapshot = s;
  return s;
}

const Key* Find(const Key& top, const Location& where) {
  static const Key kEmpty;
  const Key* k = &top;
  for (std::size_t i = 0; i < where.path.size(); ++i) {
    const Key* next = k->FindSubkey(where.path[i]);
    // With implicit = 2, a missing SOFTWARE or SOFTWARE\Classes gives the static empty key, but a
    // missing SOFTWARE\Classes\.txt has three parts and gives null.
    if (!next) return where.path.size() <= where.implicit ? &kEmpty : nullptr;
    k = next;
  }
  return k;
}

Key* Make(Key& top, const std::vector<std::u16string>& path) {
  Key* k = &top;
  // Walks down from the top, and an empty path returns the top itself.
  for (const std::u16string& part : path) k = k->AddSubkey(part);
  return k;
}

ErrorCode Update(Hive hive, const std::function<ErrorCode(Key& top, bool* changed)>& change) {
  const std::string dir = RegistryDir();
  ErrorCode rc = CreateDirectories(dir);
  if (rc != kErrorSuccess) return rc;
  const std::string file = HiveFile(hive);
  // The lock needs a file of its own: the hive file is replaced by rename, and a lock on it would
  // stay with the old file while the next writer locked the new one.
  const std::string lock_file =
      dir + (hive == Hive::kMachine ? "/HKEY_LOCAL_MACHINE.lock" : "/HKEY_USERS.lock");
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return ErrorFromErrno(errno);
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(lock);
      return ErrorFromErrno(err);
    }
  }
  // Closing the descriptor releases the flock, on every return below.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  std::string bytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool ok = ReadAll(fd, &bytes);
    ::close(fd);
    if (!ok) return ErrorFromErrno(errno);
  } else if (errno != ENOENT) {
    return ErrorFromErrno(errno);
  }
  std::vector<Problem> problems;
  // A private tree built under the lock, not Load's snapshot, which is shared and must not change.
  // The callback therefore sees the last finished write.
  std::unique_ptr<Key> top = Build(hive, bytes, &problems);
  bool changed = false;
  rc = change(*top, &changed);
  // A failed or idle change leaves the file untouched, and with it the readers' cached trees.
  if (rc != kErrorSuccess || !changed) return rc;

  std::vector<std::u16string> lines = {kHeader, u""};
  WriteKeyLines(*top, top->name, !top->values.empty(), &lines);
  const std::string text = JoinUtf8(lines);
  // In the same directory as the hive, as rename replaces a file atomically only within one file
  // system.
  const std::string temp = file + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1));
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return ErrorFromErrno(errno);
  // The data must reach the disk before the rename, or a crash could leave the hive's name on an
  // incomplete file.
  if (!WriteAll(out, text) || ::fsync(out) != 0) {
    const int err = errno;
    ::close(out);
    ::unlink(temp.c_str());
    return ErrorFromErrno(err);
  }
  ::close(out);
  // The hard link gives the old content a second name that survives the rename below; without an
  // old file there is nothing to keep.
  if (!problems.empty() && fd >= 0) {
    // What could not be read is kept for a person to look at, not silently dropped.
    const std::string damaged = file + ".damaged";
    ::unlink(damaged.c_str());
    ::link(file.c_str(), damaged.c_str());
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return ErrorFromErrno(err);
  }
  // Syncing the directory makes the rename itself durable. The new hive is already in place, so a
  // failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return kErrorSuccess;
}

}  // namespace os::posix::reg
