/*
 * Turns a uid into SID text; the 64-bit sum keeps large uids from wrapping.
 */
#include "user_sid.h"

#include <unistd.h>

namespace os::posix {

std::string UserSid(uid_t uid) {
  return "S-1-5-21-0-0-0-" + std::to_string(1000ull + static_cast<unsigned long long>(uid));
}

std::string ProcessUserSid() { return UserSid(::geteuid()); }

}  // namespace os::posix
