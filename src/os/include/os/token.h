#pragma once
// Access tokens: an account's credentials, taken from a process, duplicated, turned into the
// account's environment and worn by the calling thread.
//
// posix: a token is a snapshot of an account's uid, gid and groups (a process's effective
// ones). Impersonation changes the calling thread's effective ids and groups only, through
// the per-thread system calls (the C library's set*id functions change every thread); a
// thread started through os::CreateThread begins without it, as on Windows (one started
// otherwise, e.g. by std::thread, inherits it).
// Differences from Windows: access masks and impersonation levels are accepted and not
// checked; the environment block is the caller's (when inherited) with USERNAME,
// USERPROFILE, HOME, USER and LOGNAME of the account.
#include <cstdint>
#include <string>

#include "os/handle.h"

#ifdef _WIN32
#undef GetUserName
#endif

namespace os {

inline constexpr std::uint32_t kTokenAllAccess = 0xF01FF;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kTokenDuplicate = 0x0002;

enum class TokenType : std::uint32_t { kPrimary = 1, kImpersonation = 2 };
inline constexpr std::uint32_t kSecurityImpersonation = 2;
inline constexpr ErrorCode kErrorNoToken = 1008;
inline constexpr ErrorCode kErrorNoneMapped = 1332;

bool OpenProcessToken(RawHandle process, std::uint32_t access, UniqueHandle* token);

bool DuplicateTokenEx(RawHandle token, std::uint32_t access, std::uint32_t impersonation_level,
                      TokenType type, UniqueHandle* duplicate);

// The account's environment block ("NAME=value" texts each ended by a NUL, one more NUL at
// the end), with the caller's environment under it when `inherit`.
bool CreateEnvironmentBlock(std::u16string* block, RawHandle token, bool inherit);

// The calling thread acts as the token's account until RevertToSelf.
bool ImpersonateLoggedOnUser(RawHandle token);
bool RevertToSelf();

// The calling thread's account name (the impersonated one while impersonating), as
// GetUserNameW: `*size` is the buffer's length in characters and becomes the name's length
// with its NUL; 122 with the needed length when the buffer is too short.
bool GetUserName(char16_t* buffer, std::uint32_t* size);

}  // namespace os
