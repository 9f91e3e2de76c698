#pragma once
#include <windows.h>

#include "os/security.h"

namespace os {

struct SecurityDescriptor::Impl {
  PSECURITY_DESCRIPTOR descriptor = nullptr;  // LocalFree'd
  ~Impl() {
    if (descriptor) ::LocalFree(descriptor);
  }
};

}  // namespace os
