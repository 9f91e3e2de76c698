#pragma once
// Security descriptors for objects other accounts open (named events), written in the
// security descriptor definition language, as ConvertStringSecurityDescriptorToSecurity-
// DescriptorW takes it.
//
// posix: the stand-in reads the descriptor's access list for the rights it gives every
// account ("WD" everyone, "AU" authenticated users): SYNCHRONIZE, GENERIC_READ or
// GENERIC_ALL let other accounts wait, EVENT_MODIFY_STATE, GENERIC_WRITE or GENERIC_ALL let
// them set and reset. Those become the modes of the object's files; the creating account
// keeps full control, and root, as the system and the administrators, has it anyway. Deny
// entries, owners, groups and the other trustees are read but carry nothing further.
#include <cstdint>
#include <memory>
#include <string>

namespace os {

inline constexpr std::uint32_t kSynchronize = 0x00100000u;
inline constexpr std::uint32_t kEventModifyState = 0x0002u;
inline constexpr std::uint32_t kEventAllAccess = 0x001F0003u;
inline constexpr std::uint32_t kErrorInvalidAcl = 1336;

class SecurityDescriptor {
 public:
  SecurityDescriptor();
  ~SecurityDescriptor();
  SecurityDescriptor(SecurityDescriptor&&) noexcept;
  SecurityDescriptor& operator=(SecurityDescriptor&&) noexcept;

  bool valid() const { return impl_ != nullptr; }

  // win32: the PSECURITY_DESCRIPTOR; posix: the rights of other accounts.
  struct Impl;
  const Impl* impl() const { return impl_.get(); }

 private:
  friend bool ConvertStringSecurityDescriptor(const std::u16string& sddl,
                                              SecurityDescriptor* out);
  std::unique_ptr<Impl> impl_;
};

// False with the last error (87, or 1336 for a malformed access list) when the text is not a
// descriptor.
bool ConvertStringSecurityDescriptor(const std::u16string& sddl, SecurityDescriptor* out);

}  // namespace os
