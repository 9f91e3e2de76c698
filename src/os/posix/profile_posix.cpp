// Profile files over ini_text.h. Unlike Windows, a bare file name is taken relative to the
// current directory, not to the Windows folder, and nothing is cached between calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/error.h"
#include "os/profile.h"
#include "os_posix/ini_text.h"
#include "os_posix/small_file.h"
#include "os_posix/unique_fd.h"
#include "os_posix/utf8.h"

namespace os {
namespace {

std::string NativeName(std::u16string_view file) {
  std::u16string p(file);
  for (char16_t& c : p) {
    if (c == u'\\') c = u'/';
  }
  return posix::ToUtf8(p);
}

// The file's bytes; false with the last error set when it cannot be read. A FIFO, a device
// or a file over the bound reads as no file: 5 or 223.
bool ReadFile(const std::string& name, std::string* out) {
  const posix::UniqueFd fd(posix::OpenWithoutWaiting(name, O_RDONLY));
  if (fd.get() < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  struct stat st;
  ErrorCode rc = posix::CheckRegular(fd.get(), &st);
  if (rc == kErrorSuccess) rc = posix::ReadSmallFile(fd.get(), out);
  if (rc != kErrorSuccess) {
    SetLastError(rc);
    return false;
  }
  return true;
}

// Together with the process id, this keeps temporary names apart when several threads write at
// once.
std::atomic<unsigned> g_temp_counter{0};

// Replaces the file by a finished copy, so that a reader never sees half of it.
bool ReplaceFile(const std::string& name, const std::string& bytes, mode_t mode) {
  // The temporary file lies beside the target, because rename can replace a file in one step only
  // within one file system.
  const std::string temp = name + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1));
  // O_EXCL refuses an existing file rather than writing into it. The umask may take bits from the
  // mode given here, so fchmod sets it again afterwards.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    // With O_CREAT, ENOENT points at a missing directory, not at a missing file.
    SetLastError(errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno));
    return false;
  }
  ::fchmod(fd, mode);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(ErrorFromErrno(errno));
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The order matters: the bytes are flushed to disk before rename gives them the real name, so
  // that name does not come to stand for data still unwritten.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), name.c_str()) != 0) {
    SetLastError(ErrorFromErrno(errno));
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// What GetPrivateProfileString hands out, before it is cut to the buffer; `list` when it is a
// list of names (each with its NUL).
std::u16string Lookup(const char16_t* section, const char16_t* key, const char16_t* def,
                      const char16_t* file, bool* list) {
  *list = !section || !key;
  std::string bytes;
  const bool read = file && ReadFile(NativeName(file), &bytes);
  if (!file) SetLastError(kErrorInvalidParameter);
  if (*list) {
    std::u16string out;
    if (!read) return out;
    const posix::ini::File f = posix::ini::Parse(bytes);
    for (const std::u16string& n : section ? posix::ini::KeyNames(f, section)
                                           : posix::ini::SectionNames(f)) {
      out += n;
      out.push_back(u'\0');
    }
    return out;
  }
  if (read) {
    const posix::ini::File f = posix::ini::Parse(bytes);
    if (auto v = posix::ini::Find(f, section, key)) return *v;
  }
  std::u16string d = def ? def : u"";
  while (!d.empty() && d.back() == u' ') d.pop_back();
  return d;
}

// Cuts `text` to a buffer of `size` units the way the profile functions do.
template <class Char>
std::uint32_t CopyOut(const std::basic_string<Char>& text, bool list, Char* buffer,
                      std::uint32_t size) {
  if (!buffer || size == 0) return 0;
  if (!list) {
    // One unit is kept for the NUL: "abcdef" into 4 units gives "abc" and returns 3.
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<std::uint32_t>(n);
  }
  // The names in a list already end in a NUL each, so one more closes it. An empty list gets two
  // if there is room.
  if (text.size() + 1 <= size) {
    std::copy_n(text.data(), text.size(), buffer);
    buffer[text.size()] = 0;
    if (text.empty() && size > 1) buffer[1] = 0;
    return static_cast<std::uint32_t>(text.size());
  }
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  // A cut list still ends in two NULs: "ab\0cd\0" into 6 units keeps "ab\0c", adds both and
  // returns 4.
  std::copy_n(text.data(), size - 2, buffer);
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

// How long a writer waits for the lock of a file before it gives up: writers hold it for one
// read, rewrite and sync, while anyone who may read the file can hold it for ever.
constexpr int kLockWaitMs = 5000;

// Takes the write lock of the open file, waiting at most kLockWaitMs; false with 32, as
// Windows gives for a file another process has locked.
bool LockFile(int fd) {
  for (int waited = 0, pause = 1;; waited += pause, pause = std::min(pause * 2, 20)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    if (waited >= kLockWaitMs) {
      SetLastError(kErrorSharingViolation);
      return false;
    }
    ::usleep(static_cast<useconds_t>(pause) * 1000);
  }
}

// The change runs under the lock of the file that has the name, from reading it to putting
// its new version in place; readers need none, as a new version comes by rename.
bool Write(const char16_t* section, const char16_t* key, const char16_t* value,
           const char16_t* file) {
  if (!file) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (!section) {
    // Windows flushes its cache for a call without section, key and value; there is none.
    if (!key && !value) return true;
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string name = NativeName(file);
  const std::u16string k = key ? key : u"";
  const std::u16string v = value ? value : u"";
  auto change = [&](posix::ini::File* f) {
    return posix::ini::Write(f, section, key ? &k : nullptr, value ? &v : nullptr);
  };
  for (;;) {
    bool created = false;
    int fd = posix::OpenWithoutWaiting(name, O_RDONLY);
    if (fd < 0 && errno == ENOENT) {
      // A file that is not there stays so unless the write adds something.
      posix::ini::File empty;
      if (!change(&empty)) return true;
      fd = posix::OpenWithoutWaiting(name, O_RDONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      created = fd >= 0;
    }
    if (fd < 0) {
      SetLastError(errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno));
      return false;
    }
    const posix::UniqueFd close_fd(fd);
    struct stat held, named;
    if (const ErrorCode rc = posix::CheckRegular(fd, &held)) {
      SetLastError(rc);
      return false;
    }
    if (!LockFile(fd)) return false;
    // A writer before us may have put a new version in place meanwhile: lock that one.
    if (::stat(name.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    std::string bytes;
    if (const ErrorCode rc = posix::ReadSmallFile(fd, &bytes)) {
      SetLastError(rc);
      return false;
    }
    posix::ini::File f = posix::ini::Parse(bytes);
    if (!change(&f)) return true;
    const mode_t mode = created ? 0644 : held.st_mode & 07777;
    if (ReplaceFile(name, posix::ini::Serialize(f), mode)) return true;
    if (created) ::unlink(name.c_str());  // still ours: the lock is held
    return false;
  }
}

std::u16string Wide(const char* s) { return posix::FromUtf8(s); }

}  // namespace

std::uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key,
                                      const char16_t* default_value, char16_t* buffer,
                                      std::uint32_t size, const char16_t* file) {
  bool list;
  const std::u16string text = Lookup(section, key, default_value, file, &list);
  return CopyOut(text, list, buffer, size);
}

bool WritePrivateProfileString(const char16_t* section, const char16_t* key,
                               const char16_t* value, const char16_t* file) {
  return Write(section, key, value, file);
}

// The text is converted to UTF-8 before it is cut, so size and the returned count are in bytes. A
// null section, key or file stays null for Lookup, where a null section or key asks for a list.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t size, const char* file) {
  const std::u16string s = section ? Wide(section) : u"";
  const std::u16string k = key ? Wide(key) : u"";
  const std::u16string d = default_value ? Wide(default_value) : u"";
  const std::u16string f = file ? Wide(file) : u"";
  bool list;
  const std::u16string text = Lookup(section ? s.c_str() : nullptr, key ? k.c_str() : nullptr,
                                     d.c_str(), file ? f.c_str() : nullptr, &list);
  return CopyOut(posix::ToUtf8(text), list, buffer, size);
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file) {
  const std::u16string s = section ? Wide(section) : u"";
  const std::u16string k = key ? Wide(key) : u"";
  const std::u16string v = value ? Wide(value) : u"";
  const std::u16string f = file ? Wide(file) : u"";
  return Write(section ? s.c_str() : nullptr, key ? k.c_str() : nullptr,
               value ? v.c_str() : nullptr, file ? f.c_str() : nullptr);
}

}  // namespace os
