#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "os/named_pipe.h"
#include "os/process.h"
#include "os/token.h"

namespace os {
namespace {

// The SDDL conversion allocates the descriptor with LocalAlloc, so it must go back through
// LocalFree and not delete.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

RawHandle CurrentProcess() { return reinterpret_cast<RawHandle>(::GetCurrentProcess()); }

// The user SID of a process's token, or null.
std::unique_ptr<BYTE[]> TokenUserSid(RawHandle process) {
  UniqueHandle owned_token;
  if (!OpenProcessToken(process, kTokenQuery, &owned_token)) return nullptr;
  const HANDLE token = reinterpret_cast<HANDLE>(owned_token.get());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> info;
  if (size != 0) {
    info = std::make_unique<BYTE[]>(size);
    if (!::GetTokenInformation(token, TokenUser, info.get(), size, &size)) info.reset();
  }
  if (!info) return nullptr;
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid;
  DWORD length = ::GetLengthSid(sid);
  auto copy = std::make_unique<BYTE[]>(length);
  if (!::CopySid(length, copy.get(), sid)) return nullptr;
  return copy;
}

// Whether the token has the Administrators group enabled: a filtered token carries it for
// deny only, and that one is no administrator.
bool IsEnabledAdministrator(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  if (size == 0) return false;
  auto info = std::make_unique<BYTE[]>(size);
  if (!::GetTokenInformation(token, TokenGroups, info.get(), size, &size)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.get());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    if ((g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
        ::IsWellKnownSid(g.Sid, WinBuiltinAdministratorsSid)) {
      return true;
    }
  }
  return false;
}

// Full access for the local system account, the built-in Administrators and this process's
// user (the accounts a service runs under), none for anyone else (a protected DACL: nothing
// inherited).
std::unique_ptr<void, LocalFreeDeleter> ServiceAccountsDescriptor() {
  auto self = TokenUserSid(CurrentProcess());
  if (!self) return nullptr;
  LPWSTR self_text = nullptr;
  if (!::ConvertSidToStringSidW(self.get(), &self_text)) return nullptr;
  std::u16string sddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;";
  sddl += reinterpret_cast<const char16_t*>(self_text);
  sddl += u")";
  ::LocalFree(self_text);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          reinterpret_cast<LPCWSTR>(sddl.c_str()), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return nullptr;
  }
  return std::unique_ptr<void, LocalFreeDeleter>(sd);
}

}  // namespace

UniqueHandle CreateNamedPipe(std::u16string_view name, std::uint32_t open_mode,
                             std::uint32_t pipe_mode, std::uint32_t max_instances,
                             std::uint32_t out_buffer_size, std::uint32_t in_buffer_size,
                             std::uint32_t default_timeout_ms, PipeSecurity security) {
  std::u16string z(name);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  std::unique_ptr<void, LocalFreeDeleter> descriptor;
  if (security == PipeSecurity::kServiceAccounts) {
    descriptor = ServiceAccountsDescriptor();
    if (!descriptor) return UniqueHandle(kInvalidHandle);
    sa.lpSecurityDescriptor = descriptor.get();
  }
  HANDLE h = ::CreateNamedPipeW(reinterpret_cast<LPCWSTR>(z.c_str()), open_mode, pipe_mode,
                                max_instances, out_buffer_size, in_buffer_size,
                                default_timeout_ms, descriptor ? &sa : nullptr);
  return UniqueHandle(reinterpret_cast<RawHandle>(h));
}

// If a client connected between creation and this call, the result is false with
// ERROR_PIPE_CONNECTED as the last error, and the pipe is usable.
bool ConnectNamedPipe(RawHandle pipe) {
  return ::ConnectNamedPipe(reinterpret_cast<HANDLE>(pipe), nullptr) != FALSE;
}

bool DisconnectNamedPipe(RawHandle pipe) {
  return ::DisconnectNamedPipe(reinterpret_cast<HANDLE>(pipe)) != FALSE;
}

// Returns false at once, whatever the timeout, when no pipe of that name exists.
bool WaitNamedPipe(std::u16string_view name, std::uint32_t timeout_ms) {
  std::u16string z(name);
  return ::WaitNamedPipeW(reinterpret_cast<LPCWSTR>(z.c_str()), timeout_ms) != FALSE;
}

// The descriptor already decides who may open the pipe; this looks at the connected client's
// process as well, and fails closed when it cannot tell (the client ended, or is shielded).
bool IsPipeClientTrusted(RawHandle pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(pipe), &pid)) return false;
  const UniqueHandle process = OpenProcess(kProcessQueryLimitedInformation, false, pid);
  if (!process) return false;
  auto client = TokenUserSid(process.get());
  if (!client) return false;
  bool administrator = false;
  if (UniqueHandle token; OpenProcessToken(process.get(), kTokenQuery, &token)) {
    administrator = IsEnabledAdministrator(reinterpret_cast<HANDLE>(token.get()));
  }
  auto self = TokenUserSid(CurrentProcess());
  if ((self && ::EqualSid(client.get(), self.get())) ||
      ::IsWellKnownSid(client.get(), WinLocalSystemSid) || administrator) {
    return true;
  }
  ::SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

}  // namespace os
