// Differences from Windows: sharing modes are not enforced (POSIX has no mandatory locks), and
// a file stays reachable by path after DeleteFile only through handles already open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kernel_object.h"
#include "os/file.h"
#include "os_posix/utf8.h"
#include "pipe_namespace.h"

namespace os {
namespace {

struct FileObject : posix::IoObject {
  explicit FileObject(int fd) : fd(fd) {}
  // The object owns the descriptor, which closes with the last shared reference and so not under a
  // read or write still running in another thread.
  ~FileObject() override { ::close(fd); }

  bool Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
    for (;;) {
      ssize_t n = ::read(fd, buffer, count);
      // A short read is a success and is not topped up; end of file is a success with 0 bytes.
      if (n >= 0) {
        *read = static_cast<std::uint32_t>(n);
        return true;
      }
      if (errno != EINTR) {
        SetLastError(ErrorFromErrno(errno));
        return false;
      }
    }
  }

  bool Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    const char* p = static_cast<const char*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::write(fd, p + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        *written = done;
        SetLastError(errno == ENOSPC ? kErrorDiskFull : ErrorFromErrno(errno));
        return false;
      }
      done += static_cast<std::uint32_t>(n);
    }
    *written = done;
    return true;
  }

  int fd;
};

// ENOENT means 3 when a folder on the way is missing, 2 when only the file is.
ErrorCode MissingPathError(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A bare name or one directly under "/" has no parent folder that could be missing. For "/a/b/c"
  // the test below looks at "/a/b".
  if (slash == std::string::npos || slash == 0) return kErrorFileNotFound;
  struct stat st;
  std::string parent = path.substr(0, slash);
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
  return kErrorFileNotFound;
}

}  // namespace

UniqueHandle CreateFile(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                        std::uint32_t disposition, std::uint32_t flags_and_attributes) {
  if (posix::IsPipePath(path)) {
    return UniqueHandle(posix::OpenPipe(path, access, flags_and_attributes));
  }
  std::string native = posix::ToUtf8(path);
  if (native.empty() || native.find('\0') != std::string::npos) {
    SetLastError(native.empty() ? kErrorPathNotFound : kErrorInvalidParameter);
    return UniqueHandle(kInvalidHandle);
  }
  int flags = O_CLOEXEC;
  bool rd = (access & kGenericRead) != 0, wr = (access & kGenericWrite) != 0;
  flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  bool existed = ::access(native.c_str(), F_OK) == 0;
  switch (disposition) {
    case kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case kOpenExisting: break;
    case kOpenAlways: flags |= O_CREAT; break;
    case kTruncateExisting:
      if (!wr) {
        SetLastError(kErrorInvalidParameter);
        return UniqueHandle(kInvalidHandle);
      }
      flags |= O_TRUNC;
      break;
    default: SetLastError(kErrorInvalidParameter); return UniqueHandle(kInvalidHandle);
  }
  struct stat st;
  if (::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return UniqueHandle(kInvalidHandle);
  }
  int fd;
  do {
    fd = ::open(native.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    SetLastError(err == EEXIST   ? kErrorFileExists
                 : err == ENOENT ? MissingPathError(native)
                 : err == EISDIR ? kErrorAccessDenied
                                 : ErrorFromErrno(err));
    return UniqueHandle(kInvalidHandle);
  }
  UniqueHandle h(posix::InsertHandle(std::make_shared<FileObject>(fd)));
  bool reports_existing = disposition == kCreateAlways || disposition == kOpenAlways;
  SetLastError(reports_existing && existed ? kErrorAlreadyExists : kErrorSuccess);
  return h;
}

bool ReadFile(RawHandle handle, void* buffer, std::uint32_t count, std::uint32_t* read) {
  std::uint32_t ignored;
  // The count is optional for the caller; a local takes its place so that the code below can store
  // without asking.
  if (!read) read = &ignored;
  *read = 0;
  // Works on whatever derives from IoObject; an event's handle fails the cast and gives
  // kErrorInvalidHandle.
  auto io = posix::LookupHandleAs<posix::IoObject>(handle);
  if (!io) return false;
  // Comes after the handle check and before the buffer check: zero bytes on a good handle succeed
  // even with a null buffer, on a bad handle they fail.
  if (count == 0) return true;
  if (!buffer) {
    SetLastError(kErrorInvalidParameter);  // Windows: 998, an invalid access to memory
    return false;
  }
  return io->Read(buffer, count, read);
}

bool WriteFile(RawHandle handle, const void* buffer, std::uint32_t count,
               std::uint32_t* written) {
  std::uint32_t ignored;
  if (!written) written = &ignored;
  *written = 0;
  auto io = posix::LookupHandleAs<posix::IoObject>(handle);
  if (!io) return false;
  // The same order as in ReadFile, so an empty write never reaches the object.
  if (count == 0) return true;
  if (!buffer) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return io->Write(buffer, count, written);
}

bool GetFileSize(RawHandle handle, std::uint64_t* size) {
  // Asks for FileObject rather than IoObject because fstat needs the descriptor; other handles
  // fail.
  auto file = posix::LookupHandleAs<FileObject>(handle);
  if (!file) return false;
  struct stat st;
  if (::fstat(file->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool DeleteFile(std::u16string_view path) {
  std::string native = posix::ToUtf8(path);
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory is not taken for one and the
  // link itself is removed.
  if (::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (::unlink(native.c_str()) != 0) {
    int err = errno;
    SetLastError(err == ENOENT ? MissingPathError(native) : ErrorFromErrno(err));
    return false;
  }
  return true;
}


bool GetFileIdentity(std::u16string_view path, FileIdentity* identity) {
  const std::string native = posix::ToUtf8(path);
  struct stat st;
  if (native.empty() || ::stat(native.c_str(), &st) != 0) {
    SetLastError(native.empty() || errno == ENOENT   ? MissingPathError(native)
                 : errno == ENOTDIR                  ? kErrorPathNotFound
                                                     : ErrorFromErrno(errno));
    return false;
  }
  identity->volume = static_cast<std::uint64_t>(st.st_dev);
  identity->index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool MoveFileEx(std::u16string_view from, std::u16string_view to, std::uint32_t flags) {
  const std::string f = posix::ToUtf8(from), t = posix::ToUtf8(to);
  struct stat st;
  if (::lstat(f.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? MissingPathError(f) : ErrorFromErrno(errno));
    return false;
  }
  if (::lstat(t.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    if (!(flags & kMoveFileReplaceExisting)) {
      SetLastError(kErrorAlreadyExists);
      return false;
    }
  }
  if (::rename(f.c_str(), t.c_str()) != 0) {
    const int err = errno;
    SetLastError(err == EXDEV    ? kErrorNotSameDevice
                 : err == ENOENT ? MissingPathError(t)
                 : err == EISDIR ? kErrorAccessDenied
                                 : ErrorFromErrno(err));
    return false;
  }
  return true;
}

}  // namespace os
