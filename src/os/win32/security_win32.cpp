#include <windows.h>
#include <sddl.h>

#include "os/security.h"
#include "security_impl.h"

namespace os {

SecurityDescriptor::SecurityDescriptor() = default;
SecurityDescriptor::~SecurityDescriptor() = default;
SecurityDescriptor::SecurityDescriptor(SecurityDescriptor&&) noexcept = default;
SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&&) noexcept = default;

bool ConvertStringSecurityDescriptor(const std::u16string& sddl, SecurityDescriptor* out) {
  if (!out) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          reinterpret_cast<const wchar_t*>(sddl.c_str()), SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  auto impl = std::make_unique<SecurityDescriptor::Impl>();
  impl->descriptor.reset(sd);
  out->impl_ = std::move(impl);
  return true;
}

}  // namespace os
