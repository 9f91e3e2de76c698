#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/sid.h"
#include "os/token.h"
#include "os_posix/user_sid.h"
#include "os_posix/utf8.h"

namespace os {
namespace {

constexpr ErrorCode kErrorInvalidSid = 1337;
constexpr std::uint8_t kMaxSubAuthorities = 15;

// "S-1-5-21-0-0-0-N" into the Windows bytes.
std::vector<std::uint8_t> SidBytes(const std::string& text) {
  std::vector<unsigned long long> parts;
  std::size_t pos = 2;  // after "S-"
  while (pos <= text.size()) {
    const std::size_t dash = text.find('-', pos);
    parts.push_back(std::stoull(text.substr(pos, dash - pos)));
    if (dash == std::string::npos) break;
    pos = dash + 1;
  }
  std::vector<std::uint8_t> b(8 + 4 * (parts.size() - 2));
  b[0] = static_cast<std::uint8_t>(parts[0]);
  b[1] = static_cast<std::uint8_t>(parts.size() - 2);
  for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<std::uint8_t>(parts[1] >> (8 * (5 - i)));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    for (int k = 0; k < 4; ++k) b[8 + 4 * (i - 2) + k] = static_cast<std::uint8_t>(parts[i] >> (8 * k));
  }
  return b;
}

std::u16string Domain() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
  std::string name(host);
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return posix::FromUtf8(name);
}

}  // namespace

bool LookupAccountName(const char16_t*, const char16_t* account_name, void* sid,
                       std::uint32_t* sid_size, char16_t* domain, std::uint32_t* domain_size,
                       std::uint32_t* use) {
  if (!account_name || !sid_size || !domain_size) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::u16string account(account_name);
  const std::size_t slash = account.rfind(u'\\');
  if (slash != std::u16string::npos) account = account.substr(slash + 1);
  const std::string name = posix::ToUtf8(account);
  std::vector<char> buffer(16384);
  passwd pw;
  passwd* found = nullptr;
  if (name.empty() || ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      !found) {
    SetLastError(kErrorNoneMapped);
    return false;
  }
  const std::vector<std::uint8_t> bytes = SidBytes(posix::UserSid(pw.pw_uid));
  const std::u16string dom = Domain();
  if (!sid || !domain || *sid_size < bytes.size() || *domain_size < dom.size() + 1) {
    *sid_size = static_cast<std::uint32_t>(bytes.size());
    *domain_size = static_cast<std::uint32_t>(dom.size() + 1);
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  std::copy(dom.begin(), dom.end(), domain);
  domain[dom.size()] = u'\0';
  *sid_size = static_cast<std::uint32_t>(bytes.size());
  *domain_size = static_cast<std::uint32_t>(dom.size());
  if (use) *use = kSidTypeUser;
  return true;
}

std::uint32_t GetSidLengthRequired(std::uint8_t count) { return 8u + 4u * count; }

bool InitializeSid(void* sid, const std::uint8_t (&authority)[6], std::uint8_t count) {
  if (!sid || count > kMaxSubAuthorities) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  auto* b = static_cast<std::uint8_t*>(sid);
  b[0] = 1;
  b[1] = count;
  std::memcpy(b + 2, authority, 6);
  std::memset(b + 8, 0, std::size_t{4} * count);
  return true;
}

bool ConvertSidToStringSid(const void* sid, std::u16string* text) {
  const auto* b = static_cast<const std::uint8_t*>(sid);
  if (!b || !text || b[0] != 1 || b[1] > kMaxSubAuthorities) {
    SetLastError(kErrorInvalidSid);
    return false;
  }
  unsigned long long authority = 0;
  for (int i = 0; i < 6; ++i) authority = authority << 8 | b[2 + i];
  std::string s = "S-1-";
  if (authority >= (1ull << 32)) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "0x%012llX", authority);
    s += hex;
  } else {
    s += std::to_string(authority);
  }
  for (int i = 0; i < b[1]; ++i) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | b[8 + 4 * i + k];
    s += "-" + std::to_string(v);
  }
  *text = posix::FromUtf8(s);
  return true;
}

}  // namespace os
