// Run-time formats from random bytes: never a crash, and the three entry points agree on the
// message (its length, its text, and the truncated copy a small buffer gets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/format.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: buffer capacity for the truncation check; the rest: the format in UTF-16.
  const std::size_t capacity = data[0] % 64;
  std::u16string fmt;
  for (std::size_t i = 1; i + 1 < size; i += 2) {
    fmt.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  const std::u16string word(u"w\0rd", 4);  // an embedded NUL is part of the argument
  const auto args = zivedi::MakeFormatArgs(-7, 4000000000u, u"text", word, char16_t{u'x'},
                                           static_cast<const char16_t*>(nullptr));
  const std::u16string whole = zivedi::VFormat(fmt, args);
  Check(zivedi::VFormatCount(fmt, args) == whole.size());

  std::vector<char16_t> buf(capacity + 1, u'#');
  const int n = zivedi::VFormatTo(buf.data(), capacity, fmt, args);
  Check(buf[capacity] == u'#');  // nothing written past the capacity
  if (capacity == 0) {
    Check(n == -1);
  } else if (whole.size() < capacity) {
    Check(n == static_cast<int>(whole.size()));
    Check(std::u16string(buf.data(), whole.size()) == whole && buf[whole.size()] == 0);
  } else {
    Check(n == -1);
    Check(std::u16string(buf.data(), capacity - 1) == whole.substr(0, capacity - 1));
    Check(buf[capacity - 1] == 0);
  }
  return 0;
}
