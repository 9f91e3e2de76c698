// The posix registry's hive reader on any bytes: it never fails, and what it read writes back
// as text that reads again cleanly and is written again as the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os_posix/reg_key.h"
#include "os_posix/reg_reader.h"
#include "os_posix/reg_writer.h"

namespace reg = os::posix::reg;

namespace {

// The tree of a document's keys and values of HKEY_LOCAL_MACHINE, as a hive reads it.
void Build(const reg::Document& doc, reg::Key* top) {
  for (const reg::Entry& e : doc.entries) {
    const reg::KeyPath& at = doc.keys[e.key];
    if (at.root != reg::Root::kLocalMachine || e.op == reg::Entry::Op::kDeleteKey ||
        e.op == reg::Entry::Op::kDeleteValue) {
      continue;
    }
    reg::Key* k = top;
    for (const std::u16string& p : at.path) k = k->AddSubkey(p);
    if (e.op == reg::Entry::Op::kValue) k->SetValue(e.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const reg::Document doc =
      reg::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  reg::Key top;
  top.name = u"HKEY_LOCAL_MACHINE";
  Build(doc, &top);
  const std::string text = reg::HiveText(top);
  const reg::Document again = reg::Parse(text);
  // Names with line breaks cannot come out of the reader, so the text it wrote reads cleanly.
  if (!again.problems.empty()) __builtin_trap();
  reg::Key reread;
  reread.name = top.name;
  Build(again, &reread);
  if (reg::HiveText(reread) != text) __builtin_trap();
  return 0;
}
