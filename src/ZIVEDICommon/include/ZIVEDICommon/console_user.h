#pragma once
// Keys of the interactive user's hive, for a host that runs as another account.
#include <cstdint>

#include "os/registry.h"

namespace zivedi {

// Why OpenCurrentUserRegKey reached no registry key (0: it did).
enum CurrentUserKeyError : std::uint32_t {
  kCurrentUserKeyOk = 0,
  kCurrentUserKeyNoToken = 1,
  kCurrentUserKeyImpersonate = 2,
  kCurrentUserKeyUserName = 3,
  kCurrentUserKeyRevert = 4,
  kCurrentUserKeyAlloc = 5,
  kCurrentUserKeyInitSid = 6,
  kCurrentUserKeyLookupSid = 7,
};

// Opens `subKey` below HKEY_USERS\<SID of the console session's user>, for reading. The result
// is the registry's answer to that open, 0 when it succeeded or was never reached: a 0 with a
// non-zero `*reason` means nothing was opened and `*key` was left as it was.
std::int32_t OpenCurrentUserRegKey(const char16_t* subKey, std::uint32_t* reason,
                                   os::UniqueRegKey* key);

}  // namespace zivedi
