#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "credentials.h"
#include "os/token.h"
#include "os_posix/utf8.h"

extern char** environ;

namespace os {
namespace {

// A passwd entry's name and home; false with 1332 when the uid has none.
bool AccountOf(uid_t uid, std::string* name, std::string* home) {
  std::vector<char> buffer(16384);
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    SetLastError(kErrorNoneMapped);
    return false;
  }
  *name = pw.pw_name;
  if (home) *home = pw.pw_dir;
  return true;
}

// The ids this thread wore before its first impersonation.
struct Impersonation {
  bool active = false;
  posix::Credentials own;
};
thread_local Impersonation t_impersonation;

// The per-thread system calls: the C library's set*id and setgroups change every thread.
bool Wear(const posix::Credentials& c) {
  return ::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) == 0 &&
         ::syscall(SYS_setresgid, -1, c.gid, -1) == 0 &&
         ::syscall(SYS_setresuid, -1, c.uid, -1) == 0;
}

// Back to the thread's own ids: the uid first, since the others need its rights.
bool TakeOff(const posix::Credentials& own) {
  return ::syscall(SYS_setresuid, -1, own.uid, -1) == 0 &&
         ::syscall(SYS_setresgid, -1, own.gid, -1) == 0 &&
         ::syscall(SYS_setgroups, own.groups.size(), own.groups.data()) == 0;
}

}  // namespace

namespace posix {

bool ImpersonatingThreadOwn(Credentials* own) {
  if (!t_impersonation.active) return false;
  *own = t_impersonation.own;
  return true;
}

bool WearOwn(const Credentials& own) { return TakeOff(own); }

}  // namespace posix

bool OpenProcessToken(RawHandle process, std::uint32_t, UniqueHandle* token) {
  auto p = posix::LookupHandleAs<posix::ProcessObject>(process);
  if (!p) return false;
  if (!token) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  posix::Credentials c;
  // Read, then make sure the id still named the same process while it was read.
  if (!posix::ReadProcessCredentials(p->pid, &c) || !p->Alive()) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  token->reset(posix::InsertHandle(std::make_shared<posix::TokenObject>(std::move(c), TokenType::kPrimary)));
  return true;
}

bool DuplicateTokenEx(RawHandle token, std::uint32_t, std::uint32_t, TokenType type,
                      UniqueHandle* duplicate) {
  auto t = posix::LookupHandleAs<posix::TokenObject>(token);
  if (!t) return false;
  if (!duplicate) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  duplicate->reset(posix::InsertHandle(std::make_shared<posix::TokenObject>(t->credentials, type)));
  return true;
}

bool CreateEnvironmentBlock(std::u16string* block, RawHandle token, bool inherit) {
  auto t = posix::LookupHandleAs<posix::TokenObject>(token);
  if (!t) return false;
  if (!block) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::string name, home;
  if (!AccountOf(t->credentials.uid, &name, &home)) return false;
  static const char* const kAccountVars[] = {"USERNAME", "USERPROFILE", "HOME", "USER", "LOGNAME"};
  const std::string values[] = {name, home, home, name, name};
  block->clear();
  if (inherit) {
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (!eq || eq == *e) continue;
      const std::string key(*e, static_cast<std::size_t>(eq - *e));
      bool replaced = false;
      for (const char* v : kAccountVars) replaced = replaced || key == v;
      if (replaced) continue;
      *block += posix::FromUtf8(*e);
      block->push_back(u'\0');
    }
  }
  for (std::size_t i = 0; i < 5; ++i) {
    *block += posix::FromUtf8(std::string(kAccountVars[i]) + "=" + values[i]);
    block->push_back(u'\0');
  }
  block->push_back(u'\0');
  return true;
}

bool ImpersonateLoggedOnUser(RawHandle token) {
  auto t = posix::LookupHandleAs<posix::TokenObject>(token);
  if (!t) return false;
  Impersonation& imp = t_impersonation;
  if (imp.active && !TakeOff(imp.own)) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (!imp.active) imp.own = posix::ThreadCredentials();
  imp.active = false;
  if (!Wear(t->credentials)) {
    const ErrorCode code = errno == EPERM ? kErrorPrivilegeNotHeld : ErrorFromErrno(errno);
    TakeOff(imp.own);
    SetLastError(code);
    return false;
  }
  imp.active = true;
  return true;
}

bool RevertToSelf() {
  Impersonation& imp = t_impersonation;
  if (!imp.active) return true;
  if (!TakeOff(imp.own)) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  imp.active = false;
  return true;
}

bool GetUserName(char16_t* buffer, std::uint32_t* size) {
  if (!size) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::string name;
  if (!AccountOf(::geteuid(), &name, nullptr)) return false;
  const std::u16string wide = posix::FromUtf8(name);
  const std::uint32_t needed = static_cast<std::uint32_t>(wide.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  *size = needed;
  return true;
}

}  // namespace os
