#pragma once
// The process's environment variables.
#include <string>

#ifdef _WIN32
#undef GetEnvironmentVariable
#endif

namespace os {

// The value of `name`; false when the variable is not set.
bool GetEnvironmentVariable(const char16_t* name, std::u16string* value);

}  // namespace os
