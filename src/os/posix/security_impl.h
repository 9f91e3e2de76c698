#pragma once
// What a security descriptor leaves to other accounts, as the posix objects apply it.
#include "os/security.h"

namespace os {

struct SecurityDescriptor::Impl {
  bool others_wait = false;
  bool others_modify = false;
};

}  // namespace os
