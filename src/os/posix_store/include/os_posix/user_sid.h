#pragma once
// Windows names a user by a SID; the posix build gives every uid one of its own, the SID of a
// local account with the machine part 0-0-0 and the relative id 1000 + uid:
// uid 1000 is "S-1-5-21-0-0-0-2000", root is "S-1-5-21-0-0-0-1000".
#include <sys/types.h>

#include <string>
#include <string_view>

namespace os::posix {

std::string UserSid(uid_t uid);

// The SID of the process's effective user: HKEY_CURRENT_USER is HKEY_USERS\<this>.
std::string ProcessUserSid();

// The uid that UserSid gives `sid` for (letters in any case, as registry names compare); false
// for any other text.
bool UidOfSid(std::u16string_view sid, uid_t* uid);

}  // namespace os::posix
