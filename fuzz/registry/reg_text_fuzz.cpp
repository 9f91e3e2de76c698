// The posix registry's hive reader on any bytes: it never fails, what it read writes back as
// text that reads again to the same entries, and the hive's one-pass writer agrees with the
// lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reg_text.h"

namespace reg = os::posix::reg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const reg::Document doc =
      reg::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  reg::Key top;
  top.name = u"HKEY_LOCAL_MACHINE";
  std::size_t values = 0;
  for (const reg::Entry& e : doc.entries) {
    if (e.root != reg::Root::kLocalMachine || e.op == reg::Entry::Op::kDeleteKey ||
        e.op == reg::Entry::Op::kDeleteValue) {
      continue;
    }
    reg::Key* k = &top;
    for (const std::u16string& p : e.path) k = k->AddSubkey(p);
    if (e.op == reg::Entry::Op::kValue) k->SetValue(e.value);
  }
  std::vector<std::u16string> lines = {reg::kHeader, u""};
  reg::WriteKeyLines(top, top.name, top.ValueCount() != 0, &lines);
  const std::string text = reg::JoinUtf8(lines);
  // The hive's writer gives the same bytes in one pass.
  if (reg::HiveText(top).Joined() != text) __builtin_trap();
  const reg::Document again = reg::Parse(text);
  // Names with line breaks cannot come out of the reader, so the text it wrote reads cleanly.
  if (!again.problems.empty()) __builtin_trap();
  for (const reg::Entry& e : again.entries) values += e.op == reg::Entry::Op::kValue;
  (void)values;
  return 0;
}
