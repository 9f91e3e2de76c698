#include <cstdlib>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/security.h"
#include "security_impl.h"

namespace os {

SecurityDescriptor::SecurityDescriptor() = default;
SecurityDescriptor::~SecurityDescriptor() = default;
SecurityDescriptor::SecurityDescriptor(SecurityDescriptor&&) noexcept = default;
SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&&) noexcept = default;

namespace {

constexpr std::uint32_t kGenericAll = 0x10000000u;
constexpr std::uint32_t kGenericExecute = 0x20000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kGenericRead = 0x80000000u;

struct RightCode {
  const char* code;
  std::uint32_t mask;
};
constexpr RightCode kRightCodes[] = {
    {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"RC", 0x20000},     {"SD", 0x10000},      {"WD", 0x40000},       {"WO", 0x80000},
    {"CC", 0x1},         {"DC", 0x2},          {"LC", 0x4},           {"SW", 0x8},
    {"RP", 0x10},        {"WP", 0x20},         {"DT", 0x40},          {"LO", 0x80},
    {"CR", 0x100},       {"FA", 0x1F01FF},     {"FR", 0x120089},      {"FW", 0x120116},
    {"FX", 0x1200A0},    {"KA", 0xF003F},      {"KR", 0x20019},       {"KW", 0x20006},
    {"KX", 0x20019},
};

bool ParseRights(const std::string& text, std::uint32_t* mask) {
  *mask = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str() + 2, &end, 16);
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    *mask = static_cast<std::uint32_t>(v);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bool known = false;
    for (const RightCode& r : kRightCodes) {
      if (text.compare(i, 2, r.code) == 0) {
        *mask |= r.mask;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool IsEveryone(const std::string& trustee) {
  return trustee == "WD" || trustee == "AU" || trustee == "S-1-1-0" || trustee == "S-1-5-11";
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

}  // namespace

bool ConvertStringSecurityDescriptor(const std::u16string& sddl, SecurityDescriptor* out) {
  if (!out) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::string text;
  for (char16_t c : sddl) {
    if (c >= 0x80) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    if (c != u' ') text.push_back(static_cast<char>(c));
  }
  auto impl = std::make_unique<SecurityDescriptor::Impl>();
  std::uint32_t allowed = 0, denied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 1 >= text.size() || text[i + 1] != ':' ||
        (text[i] != 'O' && text[i] != 'G' && text[i] != 'D' && text[i] != 'S')) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    const char part = text[i];
    i += 2;
    if (part == 'O' || part == 'G') {
      // An owner or group SID: up to the next part's letter and colon.
      while (i < text.size() && !(i + 1 < text.size() && text[i + 1] == ':' &&
                                  (text[i] == 'G' || text[i] == 'D' || text[i] == 'S'))) {
        ++i;
      }
      continue;
    }
    // The list's flags (P, AI, AR, ...) run up to its first entry or the next part.
    while (i < text.size() && text[i] != '(' && !(i + 1 < text.size() && text[i + 1] == ':')) {
      ++i;
    }
    while (i < text.size() && text[i] == '(') {
      const std::size_t close = text.find(')', i);
      if (close == std::string::npos) {
        SetLastError(kErrorInvalidAcl);
        return false;
      }
      const std::vector<std::string> f = Split(text.substr(i + 1, close - i - 1), ';');
      std::uint32_t mask = 0;
      if (f.size() != 6 || !ParseRights(f[2], &mask) || f[5].empty()) {
        SetLastError(kErrorInvalidAcl);
        return false;
      }
      if (part == 'D' && IsEveryone(f[5])) {
        if (f[0] == "A") {
          allowed |= mask;
        } else if (f[0] == "D") {
          denied |= mask;
        } else {
          SetLastError(kErrorInvalidAcl);
          return false;
        }
      }
      i = close + 1;
    }
  }
  auto grants = [&](std::uint32_t rights) {
    return (allowed & rights) != 0 && (denied & (rights | kGenericAll)) == 0;
  };
  impl->others_wait = grants(kSynchronize | kGenericRead | kGenericExecute | kGenericAll);
  impl->others_modify = grants(kEventModifyState | kGenericWrite | kGenericAll);
  out->impl_ = std::move(impl);
  return true;
}

}  // namespace os
