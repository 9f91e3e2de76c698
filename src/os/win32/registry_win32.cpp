/*
 * Wraps the registry calls, which return their error code directly instead of through the thread's
 * last error. Opening or creating a key hands it to a UniqueRegKey, and the other functions take
 * the plain RegKey. The enumerations work by index: callers count up from 0 until the code is
 * ERROR_NO_MORE_ITEMS, and deleting entries on the way shifts the indices.
 */
#include <windows.h>
#include <shlwapi.h>

#include "os/registry.h"

namespace os {
namespace {

HKEY H(RegKey k) { return reinterpret_cast<HKEY>(k); }
LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }

}  // namespace

ErrorCode RegCloseKey(RegKey key) { return static_cast<ErrorCode>(::RegCloseKey(H(key))); }

ErrorCode RegOpenKeyEx(RegKey key, const char16_t* subkey, std::uint32_t access,
                       UniqueRegKey* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  HKEY out = nullptr;
  LONG rc = ::RegOpenKeyExW(H(key), W(subkey), 0, access, &out);
  // On failure *result keeps the key it already held.
  if (rc == ERROR_SUCCESS) result->reset(reinterpret_cast<RegKey>(out));
  return static_cast<ErrorCode>(rc);
}

ErrorCode RegCreateKeyEx(RegKey key, const char16_t* subkey, std::uint32_t access,
                         UniqueRegKey* result, bool* created) {
  if (!result) return ERROR_INVALID_PARAMETER;
  HKEY out = nullptr;
  DWORD disposition = 0;
  // Opens the key if it exists and creates it otherwise; non-volatile keys survive a restart.
  LONG rc = ::RegCreateKeyExW(H(key), W(subkey), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                              nullptr, &out, &disposition);
  if (rc == ERROR_SUCCESS) {
    result->reset(reinterpret_cast<RegKey>(out));
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
  }
  return static_cast<ErrorCode>(rc);
}

// On entry *size is the room in bytes, on return the bytes stored or needed. Null data asks for
// the size alone.
ErrorCode RegQueryValueEx(RegKey key, const char16_t* name, std::uint32_t* type, void* data,
                          std::uint32_t* size) {
  DWORD t = 0;
  LONG rc = ::RegQueryValueExW(H(key), W(name), nullptr, &t, static_cast<BYTE*>(data),
                               reinterpret_cast<DWORD*>(size));
  // ERROR_MORE_DATA also delivers the type, so a caller whose buffer was too small still learns
  // it.
  if (type && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = t;
  return static_cast<ErrorCode>(rc);
}

// The size counts bytes, and for strings it includes the terminating zero.
ErrorCode RegSetValueEx(RegKey key, const char16_t* name, std::uint32_t type, const void* data,
                        std::uint32_t size) {
  return static_cast<ErrorCode>(
      ::RegSetValueExW(H(key), W(name), 0, type, static_cast<const BYTE*>(data), size));
}

ErrorCode RegDeleteValue(RegKey key, const char16_t* name) {
  return static_cast<ErrorCode>(::RegDeleteValueW(H(key), W(name)));
}

// Fails if the subkey has subkeys of its own; RegDeleteTree removes those as well.
ErrorCode RegDeleteKey(RegKey key, const char16_t* subkey) {
  return static_cast<ErrorCode>(::RegDeleteKeyW(H(key), W(subkey)));
}

ErrorCode RegDeleteTree(RegKey key, const char16_t* subkey) {
  return static_cast<ErrorCode>(::RegDeleteTreeW(H(key), W(subkey)));
}

ErrorCode RegEnumKey(RegKey key, std::uint32_t index, std::u16string* name) {
  wchar_t buf[256];  // a key name has at most 255 characters
  // Counts the terminator on the way in but not on the way out.
  DWORD len = 256;
  LONG rc = ::RegEnumKeyExW(H(key), index, buf, &len, nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_SUCCESS && name) name->assign(reinterpret_cast<const char16_t*>(buf), len);
  return static_cast<ErrorCode>(rc);
}

ErrorCode RegEnumValue(RegKey key, std::uint32_t index, std::u16string* name,
                       std::uint32_t* type, std::vector<std::uint8_t>* data) {
  // The longest name and the largest data of the key's values are asked for first, so that one
  // enumeration call has enough room. If a larger value is written in between, ERROR_MORE_DATA
  // goes back to the caller.
  DWORD max_name = 0, max_data = 0;
  LONG rc = ::RegQueryInfoKeyW(H(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &max_name, &max_data, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<ErrorCode>(rc);
  // The reported length leaves out the terminator: a longest name of 5 characters needs 6 units.
  std::vector<wchar_t> n(max_name + 1);
  std::vector<std::uint8_t> d(max_data + 1);
  DWORD name_len = static_cast<DWORD>(n.size());
  DWORD data_len = static_cast<DWORD>(d.size());
  DWORD t = 0;
  rc = ::RegEnumValueW(H(key), index, n.data(), &name_len, nullptr, &t, d.data(), &data_len);
  if (rc != ERROR_SUCCESS) return static_cast<ErrorCode>(rc);
  if (name) name->assign(reinterpret_cast<const char16_t*>(n.data()), name_len);
  if (type) *type = t;
  // The buffer was sized for the largest value, so only the bytes of this one are copied.
  if (data) data->assign(d.begin(), d.begin() + data_len);
  return kErrorSuccess;
}

// Opens the subkey, reads the value and closes the subkey in one call, so there is no key for the
// caller to release.
ErrorCode SHGetValue(RegKey key, const char16_t* subkey, const char16_t* value,
                     std::uint32_t* type, void* data, std::uint32_t* size) {
  DWORD t = 0;
  DWORD rc = ::SHGetValueW(H(key), W(subkey), W(value), &t, data,
                           reinterpret_cast<DWORD*>(size));
  if (type && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = t;
  return static_cast<ErrorCode>(rc);
}

}  // namespace os
