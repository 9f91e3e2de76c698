#pragma once
#include <windows.h>

#include "os/handle.h"
#include "os/security.h"

namespace os {

struct SecurityDescriptor::Impl {
  UniqueAny<HandleTraits<PSECURITY_DESCRIPTOR, &::LocalFree, nullptr>> descriptor;
};

}  // namespace os
