#pragma once
// Security identifiers of accounts, as bytes in the Windows layout (revision, count of
// sub-authorities, 6-byte authority, 32-bit sub-authorities), shaped like the functions of
// the same names.
//
// posix: an account is a passwd entry, and its SID is the one the registry stand-in files
// its HKEY_CURRENT_USER under: S-1-5-21-0-0-0-<1000 + uid>; the referenced domain is the
// host name in capitals. Names look up with or without a "DOMAIN\" before them.
#include <cstdint>
#include <string>

#ifdef _WIN32
#undef LookupAccountName
#undef ConvertSidToStringSid
#endif

namespace os {

inline constexpr std::uint8_t kSecurityNtAuthority[6] = {0, 0, 0, 0, 0, 5};
inline constexpr std::uint32_t kSidTypeUser = 1;

// `*sid_size` bytes at `sid` and `*domain_size` characters at `domain` (with its NUL); when
// either is too short (or null), false with 122 and both sizes set to what is needed. On
// success `*domain_size` is the domain's length without its NUL. 1332 for an unknown name.
bool LookupAccountName(const char16_t* system_name, const char16_t* account_name, void* sid,
                       std::uint32_t* sid_size, char16_t* domain, std::uint32_t* domain_size,
                       std::uint32_t* use);

std::uint32_t GetSidLengthRequired(std::uint8_t sub_authority_count);
bool InitializeSid(void* sid, const std::uint8_t (&authority)[6], std::uint8_t sub_authority_count);

// "S-1-5-21-..." of a SID; false with 1337 (invalid SID) for bytes that are not one.
bool ConvertSidToStringSid(const void* sid, std::u16string* text);

}  // namespace os
