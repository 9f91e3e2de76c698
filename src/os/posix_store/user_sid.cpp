#include "os_posix/user_sid.h"

#include <unistd.h>

#include <limits>

namespace os::posix {

namespace {
constexpr char kPrefix[] = "S-1-5-21-0-0-0-";
constexpr unsigned long long kBase = 1000;
}  // namespace

std::string UserSid(uid_t uid) {
  return kPrefix + std::to_string(kBase + static_cast<unsigned long long>(uid));
}

std::string ProcessUserSid() { return UserSid(::geteuid()); }

bool UidOfSid(std::u16string_view sid, uid_t* uid) {
  const std::size_t n = sizeof kPrefix - 1;
  if (sid.size() <= n || sid.size() > n + 20) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = sid[i] == u's' ? u'S' : sid[i];
    if (c != static_cast<char16_t>(kPrefix[i])) return false;
  }
  // Decimal without leading zeros, so that one uid has one SID.
  if (sid[n] == u'0') return false;
  unsigned long long rid = 0;
  for (std::size_t i = n; i < sid.size(); ++i) {
    if (sid[i] < u'0' || sid[i] > u'9') return false;
    if (rid > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return false;
    rid = rid * 10 + (sid[i] - u'0');
  }
  // (uid_t)-1 is "no account".
  if (rid < kBase || rid - kBase >= std::numeric_limits<uid_t>::max()) return false;
  *uid = static_cast<uid_t>(rid - kBase);
  return true;
}

}  // namespace os::posix
