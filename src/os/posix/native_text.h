#pragma once
// UTF-16 names of the os layer's interface to and from the UTF-8 the kernel takes.
#include <string>
#include <string_view>

namespace os::posix {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace os::posix
