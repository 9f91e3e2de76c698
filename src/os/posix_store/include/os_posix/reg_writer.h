#pragma once
// The writer of .reg text: hive files (UTF-8, "\n") and zivedi-reg's exports (UTF-16LE with
// its mark, "\r\n", as Windows writes them). Values are written in one form each, so that a
// hive read and written again is the same bytes.
#include <string>
#include <string_view>
#include <vector>

#include "os_posix/reg_key.h"

namespace os::posix::reg {

// Whether the text can keep `name` as it is: no line break, no lone surrogate (UTF-8 has no
// form for one).
bool TextCanHold(std::u16string_view name);

// The lines of `key` and every key below it, `display` being the full name written for `key`
// (root first). A key is written with its values, then its subkeys in the registry's order.
// Keys without values or subkeys are written too; `key` itself only when `include_self`.
void WriteKeyLines(const Key& key, const std::u16string& display, bool include_self,
                   std::vector<std::u16string>* lines);

// A hive file's text: the header, a blank line and the lines of `top` (itself only when it has
// values), as JoinUtf8 joins them.
std::string HiveText(const Key& top);

// Lines joined as UTF-8 with "\n" (hive files), or as UTF-16LE with its mark and "\r\n"
// (exports).
std::string JoinUtf8(const std::vector<std::u16string>& lines);
std::string JoinUtf16(const std::vector<std::u16string>& lines);

}  // namespace os::posix::reg
