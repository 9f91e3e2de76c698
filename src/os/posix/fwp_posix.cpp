#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "os/error.h"
#include "os/fwp.h"
#include "os_posix/utf8.h"

namespace os {

std::uint32_t FwpmGetAppIdFromFileName0(const char16_t* file_name, FwpByteBlob** app_id) {
  if (!file_name || !app_id) return kErrorInvalidParameter;
  std::u16string path(file_name);
  for (char16_t& c : path) {
    if (c == u'\\') c = u'/';
  }
  char* real = ::realpath(posix::ToUtf8(path).c_str(), nullptr);
  if (!real) return errno == ENOENT || errno == ENOTDIR ? kErrorFileNotFound : ErrorFromErrno(errno);
  std::u16string device = u"\\device\\harddiskvolume1" + posix::FromUtf8(real);
  ::free(real);
  for (char16_t& c : device) {
    if (c == u'/') c = u'\\';
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  const std::size_t bytes = (device.size() + 1) * sizeof(char16_t);
  auto* blob = static_cast<FwpByteBlob*>(::operator new(sizeof(FwpByteBlob) + bytes, std::nothrow));
  if (!blob) return kErrorNotEnoughMemory;
  blob->size = static_cast<std::uint32_t>(bytes);
  blob->data = reinterpret_cast<std::uint8_t*>(blob + 1);
  std::memcpy(blob->data, device.c_str(), bytes);
  *app_id = blob;
  return kErrorSuccess;
}

void FwpmFreeMemory0(FwpByteBlob** app_id) {
  if (!app_id || !*app_id) return;
  ::operator delete(*app_id);
  *app_id = nullptr;
}

}  // namespace os
