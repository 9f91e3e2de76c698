#pragma once
// What os::CreateFile needs of the named pipe stand-in (named_pipe_posix.cpp).
#include <cstdint>
#include <string_view>

#include "os/handle.h"

namespace os::posix {

// Whether `path` names a pipe: "\\.\pipe\" in any case, then the pipe's name.
bool IsPipePath(std::u16string_view path);

// The client end of the pipe `path` names, as CreateFile opens it.
RawHandle OpenPipe(std::u16string_view path, std::uint32_t access,
                   std::uint32_t flags_and_attributes);

}  // namespace os::posix
