#pragma once
// The Base64 text of bytes, as a string, for expectations.
#include <cstdint>
#include <string>

#include "support/text.h"

namespace zivedi::testing {

inline std::string Base64Text(const std::string& bytes) {
  const auto count = static_cast<std::int32_t>(bytes.size());
  std::string out(Base64EncodedSize(count), '\0');
  Base64Encode(count, reinterpret_cast<const unsigned char*>(bytes.data()), out.data());
  out.pop_back();  // the NUL
  return out;
}

}  // namespace zivedi::testing
