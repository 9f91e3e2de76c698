#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "kernel_object.h"
#include "os/event.h"
#include "os_posix/machine_root.h"
#include "os_posix/unique_fd.h"
#include "os_posix/utf8.h"
#include "security_impl.h"

namespace os {
namespace {

using posix::UniqueFd;
using posix::WaitableObject;

struct EventObject : WaitableObject {
  EventObject(int fd, bool manual) : fd(fd), manual(manual) {}
  ~EventObject() override { ::close(fd); }
  Watch BeginWait() override { return Watch(fd, false); }
  // eventfd's counter is the state: above zero is signalled; a read takes it to zero.
  bool TryAcquire() override {
    if (manual) return IsSignalled();
    std::uint64_t v;
    return ::read(fd, &v, sizeof v) == sizeof v;
  }
  bool IsSignalled() override {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void Restore() override { Set(); }
  void Set() {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void Reset() {
    std::uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
  const int fd;
  const bool manual;
};

// The state is the file's first byte. Whoever may set the event may also write more to the
// file: every writable open and every set cuts it back to that byte, and a reader never reads
// past it.
bool CutToState(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return st.st_size <= 1 || ::ftruncate(fd, 1) == 0;
}

// A named event's state file, opened by this handle. Every wait watches the file with an
// inotify descriptor of its own, so that a set by any process wakes every waiter.
struct NamedEventObject : WaitableObject {
  NamedEventObject(int fd, int life_fd, bool writable)
      : fd(fd), life_fd(life_fd), writable(writable) {}
  ~NamedEventObject() override {
    ::close(fd);
    ::close(life_fd);  // gives up this handle's share of the event's life
  }
  Watch BeginWait() override {
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) {
      SetLastError(ErrorFromErrno(errno));
      return Watch();
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::inotify_add_watch(in, self.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
      SetLastError(ErrorFromErrno(errno));
      ::close(in);
      return Watch();
    }
    return Watch(in, true);
  }
  void Drain(const Watch& w) override {
    char buffer[4096];
    while (::read(w.fd, buffer, sizeof buffer) > 0) {
    }
  }
  // Any byte but 0 is signalled, so that no content another account writes is invalid.
  bool IsSignalled() override {
    unsigned char b = 0;
    return ::pread(fd, &b, 1, 0) == 1 && b != 0;
  }
  bool TryAcquire() override { return IsSignalled(); }  // manual reset only
  bool Store(unsigned char b) {
    if (!writable) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    if (::pwrite(fd, &b, 1, 0) != 1 || !CutToState(fd)) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    return true;
  }
  const int fd;
  const int life_fd;
  const bool writable;
};

// ---- names ----------------------------------------------------------------------------

constexpr std::size_t kMaxName = 260;

struct Place {
  std::string space;  // "Global" or "Local"
  std::string leaf;   // the event's folder in it
  std::string name;   // the name without prefix, UTF-8
};

bool StartsWithNoCase(const std::u16string& s, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    char16_t c = s[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    char p = prefix[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p + 32);
    if (c != static_cast<char16_t>(p)) return false;
  }
  return true;
}

// The name's folder: its UTF-8 with every byte but letters, digits and "-_.{}" as %XX (no
// two names share one); a longer one is "#" and a hash, told apart by the name file inside.
std::string LeafOf(const std::string& utf8) {
  std::string leaf;
  for (unsigned char c : utf8) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '{' || c == '}' ||
                       (c == '.' && !leaf.empty());
    if (plain) {
      leaf.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      leaf += hex;
    }
  }
  if (leaf.size() <= 200) return leaf;
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
  char hashed[24];
  std::snprintf(hashed, sizeof hashed, "#%016llx", static_cast<unsigned long long>(h));
  return hashed;
}

ErrorCode PlaceOf(const std::u16string& name, Place* place) {
  std::u16string rest = name;
  place->space = "Local";
  if (StartsWithNoCase(name, "Global\\")) {
    place->space = "Global";
    rest = name.substr(7);
  } else if (StartsWithNoCase(name, "Local\\")) {
    rest = name.substr(6);
  }
  if (name.size() > kMaxName) return kErrorFilenameExcedRange;
  if (rest.empty()) return kErrorInvalidName;
  if (rest.find(u'\\') != std::u16string::npos) return kErrorPathNotFound;
  if (rest.find(u'\0') != std::u16string::npos) return kErrorInvalidName;
  place->name = posix::ToUtf8(rest);
  place->leaf = LeafOf(place->name);
  return kErrorSuccess;
}

// ---- folders ----------------------------------------------------------------------------

// Opens a folder of the name space and checks that no other account can have put or
// replaced anything in it: owned by root or by us, and writable by nobody else unless
// sticky (the Local space, where each account may remove only its own events).
int OpenTrustedDir(const std::string& path, bool sticky_ok, ErrorCode* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP ? kErrorAccessDenied : ErrorFromErrno(errno);
    return -1;
  }
  struct stat st;
  const bool owner_ok = ::fstat(fd, &st) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid());
  const bool shared_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!owner_ok || (shared_write && !(sticky_ok && (st.st_mode & S_ISVTX)))) {
    ::close(fd);
    *error = kErrorAccessDenied;
    return -1;
  }
  return fd;
}

int OpenSpace(const std::string& space, bool create, ErrorCode* error) {
  const std::string events = posix::MachineRoot() + "/events";
  const std::string path = events + "/" + space;
  const bool local = space == "Local";
  if (create) {
    ErrorCode rc = posix::CreateDirectories(events, 0755);
    if (rc == kErrorSuccess) rc = posix::CreateDirectories(path, local ? 01777 : 0755);
    if (rc != kErrorSuccess) {
      *error = rc;
      return -1;
    }
  }
  const int parent = OpenTrustedDir(events, false, error);
  if (parent < 0) return -1;
  ::close(parent);
  const int fd = OpenTrustedDir(path, local, error);
  if (fd < 0 && *error == kErrorPathNotFound) *error = kErrorFileNotFound;
  return fd;
}

bool ReadAll(int fd, std::string* out) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<std::size_t>(n));
    if (out->size() > 4096) return false;
  }
}

// An event lives while a handle to it is open, as on Windows: every handle holds a read lock
// on the event's name file (an open-file lock, so it goes with the descriptor and with a
// process that dies). Only the folder's owner can open that file for writing, so only it can
// take the write lock that tells "nobody has it open", and holding a read lock is all
// another account can do: keep the event alive, as a handle of its own would on Windows.
bool Lock(int fd, short type, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool NobodyHolds(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type == F_UNLCK;
}

struct Opened {
  UniqueFd state, life;
  bool writable = false;
};

// Opens an existing event folder's files: 2 when there is none, 5 when the descriptor
// refuses or the folder is not an event's.
ErrorCode OpenExisting(int space, const Place& place, bool writable, Opened* out) {
  UniqueFd dir(
      ::openat(space, place.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
  struct stat dst, nst, sst;
  if (::fstat(dir.get(), &dst) != 0) return kErrorAccessDenied;
  const bool owner = dst.st_uid == ::geteuid();
  out->life.reset(::openat(dir.get(), "name",
                           (owner ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (out->life.get() < 0) return errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
  std::string stored;
  if (::fstat(out->life.get(), &nst) != 0 || !S_ISREG(nst.st_mode) || nst.st_uid != dst.st_uid ||
      !ReadAll(out->life.get(), &stored) || stored != place.name) {
    return kErrorInvalidHandle;  // another object holds the name
  }
  out->state.reset(::openat(dir.get(), "state",
                            (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (out->state.get() < 0) return errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
  // Only a plain file that the folder's owner made. Another name for it elsewhere, a hard
  // link any account that may set the event can make, changes nothing: the folder, which only
  // its owner writes, decides what the event's state is.
  if (::fstat(out->state.get(), &sst) != 0 || !S_ISREG(sst.st_mode) || sst.st_uid != dst.st_uid) {
    return kErrorAccessDenied;
  }
  if (writable && !CutToState(out->state.get())) return ErrorFromErrno(errno);
  out->writable = writable;
  return kErrorSuccess;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

// Makes the event's folder under a temporary name and moves it into place in one step, so
// that an opener sees either no event or a complete one, already alive; returns 0, or
// -1 with EEXIST when another process made the event first.
int CreateNew(int space, const Place& place, mode_t state_mode, bool signalled, Opened* out,
              ErrorCode* error) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const std::string tmp = ".new-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
  if (::mkdirat(space, tmp.c_str(), 0700) != 0) {
    *error = ErrorFromErrno(errno);
    return -1;
  }
  UniqueFd dir(::openat(space, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd name(dir.get() < 0
                    ? -1
                    : ::openat(dir.get(), "name", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  UniqueFd state(dir.get() < 0
                     ? -1
                     : ::openat(dir.get(), "state", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const unsigned char initial = signalled ? 1 : 0;
  bool ok = name.get() >= 0 && state.get() >= 0 &&
            WriteAll(name.get(), place.name.data(), place.name.size()) &&
            WriteAll(state.get(), &initial, 1) && ::fchmod(name.get(), 0644) == 0 &&
            ::fchmod(state.get(), state_mode) == 0 && ::fchmod(dir.get(), 0755) == 0 &&
            Lock(name.get(), F_RDLCK, false);
  int err = errno;
  if (ok && ::renameat(space, tmp.c_str(), space, place.leaf.c_str()) != 0) {
    ok = false;
    err = errno == ENOTEMPTY ? EEXIST : errno;
  }
  if (!ok) {
    if (dir.get() >= 0) {
      ::unlinkat(dir.get(), "name", 0);
      ::unlinkat(dir.get(), "state", 0);
    }
    ::unlinkat(space, tmp.c_str(), AT_REMOVEDIR);
    *error = ErrorFromErrno(err);
    errno = err;
    return -1;
  }
  out->state.reset(state.release());
  out->life.reset(name.release());
  out->writable = true;
  return 0;
}

UniqueHandle Fail(ErrorCode code) {
  SetLastError(code);
  return UniqueHandle();
}

}  // namespace

UniqueHandle CreateEvent(bool manual_reset, bool initially_signalled) {
  const int fd = ::eventfd(initially_signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  return UniqueHandle(posix::InsertHandle(std::make_shared<EventObject>(fd, manual_reset)));
}

UniqueHandle CreateEvent(const SecurityDescriptor* security, bool manual_reset,
                         bool initially_signalled, const std::u16string& name) {
  if (name.empty()) return CreateEvent(manual_reset, initially_signalled);
  if (!manual_reset) return Fail(kErrorInvalidParameter);
  Place place;
  ErrorCode error = PlaceOf(name, &place);
  if (error != kErrorSuccess) return Fail(error);
  const SecurityDescriptor::Impl* sd = security ? security->impl() : nullptr;
  mode_t mode = 0600;
  if (sd && sd->others_wait) mode |= 0044;
  if (sd && sd->others_modify) mode |= 0066;  // writing needs the read that watching takes
  UniqueFd space(OpenSpace(place.space, true, &error));
  if (space.get() < 0) return Fail(error);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Opened o;
    error = OpenExisting(space.get(), place, true, &o);
    if (error == kErrorSuccess) {
      // A folder nobody holds is an event that ended: this makes it anew.
      bool fresh = false;
      if (Lock(o.life.get(), F_WRLCK, false)) {
        fresh = true;
        const unsigned char initial = initially_signalled ? 1 : 0;
        if (::pwrite(o.state.get(), &initial, 1, 0) != 1) return Fail(ErrorFromErrno(errno));
      }
      if (!Lock(o.life.get(), F_RDLCK, true)) return Fail(ErrorFromErrno(errno));
      UniqueHandle h(posix::InsertHandle(
          std::make_shared<NamedEventObject>(o.state.release(), o.life.release(), true)));
      SetLastError(fresh ? kErrorSuccess : kErrorAlreadyExists);
      return h;
    }
    if (error != kErrorFileNotFound) return Fail(error);
    if (CreateNew(space.get(), place, mode, initially_signalled, &o, &error) == 0) {
      UniqueHandle h(posix::InsertHandle(
          std::make_shared<NamedEventObject>(o.state.release(), o.life.release(), true)));
      SetLastError(kErrorSuccess);
      return h;
    }
    if (errno != EEXIST) return Fail(error);
  }
  return Fail(kErrorAccessDenied);
}

UniqueHandle OpenEvent(std::uint32_t access, const std::u16string& name) {
  Place place;
  ErrorCode error = PlaceOf(name, &place);
  if (error != kErrorSuccess) return Fail(error);
  UniqueFd space(OpenSpace(place.space, false, &error));
  if (space.get() < 0) return Fail(error);
  const bool writable = (access & (kEventModifyState | 0x10000000u | 0x40000000u)) != 0;
  Opened o;
  error = OpenExisting(space.get(), place, writable, &o);
  if (error != kErrorSuccess) return Fail(error);
  if (!Lock(o.life.get(), F_RDLCK, true)) return Fail(ErrorFromErrno(errno));
  // Held by nobody but this open: the event ended with its last handle.
  if (NobodyHolds(o.life.get())) return Fail(kErrorFileNotFound);
  return UniqueHandle(posix::InsertHandle(
      std::make_shared<NamedEventObject>(o.state.release(), o.life.release(), writable)));
}

bool SetEvent(RawHandle event) {
  auto object = posix::LookupHandle(event);
  if (auto e = std::dynamic_pointer_cast<EventObject>(object)) {
    e->Set();
    return true;
  }
  if (auto n = std::dynamic_pointer_cast<NamedEventObject>(object)) return n->Store(1);
  SetLastError(kErrorInvalidHandle);
  return false;
}

bool ResetEvent(RawHandle event) {
  auto object = posix::LookupHandle(event);
  if (auto e = std::dynamic_pointer_cast<EventObject>(object)) {
    e->Reset();
    return true;
  }
  if (auto n = std::dynamic_pointer_cast<NamedEventObject>(object)) return n->Store(0);
  SetLastError(kErrorInvalidHandle);
  return false;
}

}  // namespace os
