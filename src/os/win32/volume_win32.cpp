#include <windows.h>

#include "os/volume.h"

namespace os {

bool GetVolumeSerialNumber(const char* root, std::uint32_t* serial) {
  char name[100] = {};
  DWORD number = 0;
  if (!::GetVolumeInformationA(root, name, sizeof name, &number, nullptr, nullptr, nullptr,
                               0)) {
    return false;
  }
  *serial = number;
  return true;
}

}  // namespace os
