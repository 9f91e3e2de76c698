// zivedi-reg: the posix build's registry editor, with the command line of the Windows one.
//   zivedi-reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   zivedi-reg query KEY [/v NAME | /ve] [/s]
//   zivedi-reg delete KEY [/v NAME | /ve | /va] [/f]
//   zivedi-reg export KEY FILE [/y]
//   zivedi-reg import FILE
// It works on the registry under $ZIVEDI_ROOT. Damaged lines of a hive or of an imported file
// are reported on stderr and left out; the rest is used. Messages are those of the Windows
// editor; exit codes follow the tools' convention: 0 done (a question answered "no"
// included), 1 failed, 2 usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "os/registry.h"
#include "os_posix/hive.h"
#include "os_posix/reg_key.h"
#include "os_posix/reg_reader.h"
#include "os_posix/reg_writer.h"
#include "os_posix/utf8.h"
#include "tool.h"

namespace {

namespace reg = os::posix::reg;
using os::posix::FromUtf8;
using os::posix::ToUtf8;

constexpr const char* kSuccess = "The operation completed successfully.";
constexpr const char* kNotFound =
    "zivedi-reg: the system was unable to find the specified registry key or value.";
constexpr const char* kCanceled = "The operation was canceled by the user.";

const zivedi::tool::Cli kCli(
    "zivedi-reg",
    "usage: zivedi-reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "       zivedi-reg query KEY [/v NAME | /ve] [/s]\n"
    "       zivedi-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "       zivedi-reg export KEY FILE [/y]\n"
    "       zivedi-reg import FILE\n"
    "KEY: HKLM, HKCU, HKCR or HKU (or the full names), then \\SUBKEY.\n"
    "TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE.\n"
    "Without /f (/y for export), a change of something that exists asks first; \"no\" or the\n"
    "end of input cancels it.\n"
    "The registry is the one under $ZIVEDI_ROOT.\n"
    "Exit codes: 0 done or canceled, 1 failure, 2 usage error.\n");

// A wrong command line: one line, the hint at --help, exit code 2.
int Syntax(const std::string& what) { return kCli.UsageError("invalid syntax: " + what); }
int BadKey(const std::string& key) { return kCli.UsageError("invalid key name: " + key); }

// A failure, in the words of reg.exe where it has some, as every tool says one.
int Error(const std::string& text) {
  std::cerr << "zivedi-reg: " << text << "\n";
  return zivedi::tool::kExitFailure;
}

// A failing registry call: the code with its meaning.
int Error(const std::string& what, os::ErrorCode rc) { return Error(what + ": " + os::ErrorText(rc)); }

int Canceled() {
  std::cout << kCanceled << "\n";
  return zivedi::tool::kExitOk;
}

// One KEY operand in the forms its users need: root picks the hive to check for damage, handle and
// path go to the registry calls, and display is for output, questions and exported files.
struct KeyArg {
  reg::Root root = reg::Root::kLocalMachine;
  os::RegKey handle = 0;
  std::u16string path;     // below the root, as typed
  std::u16string display;  // the root's full name and the path
};

bool ParseKey(const std::string& text, KeyArg* key) {
  const std::u16string wide = FromUtf8(text);
  if (wide.compare(0, 2, u"\\\\") == 0) return false;  // another machine
  const std::size_t sep = wide.find(u'\\');
  // With no backslash sep is npos, so substr takes the whole text and a bare root is accepted with
  // an empty path.
  if (!reg::ParseRoot(wide.substr(0, sep), &key->root)) return false;
  key->path = sep == std::u16string::npos ? u"" : wide.substr(sep + 1);
  while (!key->path.empty() && key->path.back() == u'\\') key->path.pop_back();
  // RootHandle holds the same pairs for imported entries, so a new root has to be added in both
  // places.
  switch (key->root) {
    case reg::Root::kLocalMachine: key->handle = os::kHkeyLocalMachine; break;
    case reg::Root::kUsers: key->handle = os::kHkeyUsers; break;
    case reg::Root::kCurrentUser: key->handle = os::kHkeyCurrentUser; break;
    case reg::Root::kClassesRoot: key->handle = os::kHkeyClassesRoot; break;
  }
  key->display = reg::RootName(key->root);
  if (!key->path.empty()) key->display += u"\\" + key->path;
  return true;
}

// The damaged lines of a hive: said once per run, before anything changes the file.
void ReportHive(const reg::Hive& hive) {
  const reg::Snapshot s = reg::Load(hive);
  const std::vector<reg::Problem> problems = s.Problems();
  for (const reg::Problem& p : problems) {
    std::cerr << "zivedi-reg: warning: " << s.file;
    if (p.line) std::cerr << ": line " << p.line;
    std::cerr << ": " << p.what << "\n";
  }
  if (!problems.empty()) {
    std::cerr << "zivedi-reg: warning: the next change keeps the damaged file as " << s.file
              << ".damaged\n";
  }
}

reg::Location LocationOf(const KeyArg& key) {
  std::vector<std::u16string> parts;
  reg::SplitKeyPath(key.path, &parts);
  return reg::Below(reg::RootLocation(key.root), parts);
}

void ReportHiveOf(const KeyArg& key) { ReportHive(LocationOf(key).hive); }

bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cout << "\n";
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

// One set of switches for all commands; turning down a switch that makes no sense for a command is
// left to that command's function. The has_ flags tell an empty value from an absent one: /d ""
// sets has_d and leaves d empty.
struct Options {
  std::vector<std::string> positional;
  bool has_v = false, ve = false, va = false, f = false, s = false, y = false, has_t = false,
       has_d = false, has_sep = false;
  std::string v, t, d, sep;
};

bool IsSwitch(const std::string& a, const char* name) {
  if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
  std::string rest = a.substr(1);
  // tolower is undefined for negative values, which a char of UTF-8 text can have, hence the cast
  // to unsigned char.
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rest == name;
}

// False with `error` set for an option that is unknown, repeated or lacks its value.
bool ParseOptions(const std::vector<std::string>& args, const std::string& command, Options* o,
                  std::string* error) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto take = [&](std::string* into, bool* flag) {
      if (*flag || i + 1 >= args.size()) {
        *error = *flag ? a + " given twice" : a + " needs a value";
        return false;
      }
      *flag = true;
      *into = args[++i];
      return true;
    };
    if (IsSwitch(a, "v")) {
      if (!take(&o->v, &o->has_v)) return false;
    } else if (IsSwitch(a, "t")) {
      if (!take(&o->t, &o->has_t)) return false;
    } else if (IsSwitch(a, "d")) {
      if (!take(&o->d, &o->has_d)) return false;
    } else if (IsSwitch(a, "ve")) {
      o->ve = true;
    } else if (IsSwitch(a, "va")) {
      o->va = true;
    } else if (IsSwitch(a, "f")) {
      o->f = true;
    } else if (IsSwitch(a, "y")) {
      o->y = true;
    } else if (IsSwitch(a, "s")) {
      // add: "/s SEPARATOR"; query: "/s" alone.
      if (command == "add") {
        if (!take(&o->sep, &o->has_sep)) return false;
      } else {
        o->s = true;
      }
    } else if (zivedi::tool::Cli::IsOption(a)) {
      *error = "unknown option " + a;
      return false;
    } else {
      // Anything else, a posix path starting with '/' included, is an operand.
      o->positional.push_back(a);
    }
  }
  if ((o->has_v && o->ve) || ((o->has_v || o->ve) && o->va)) {
    *error = "/v, /ve and /va exclude each other";
    return false;
  }
  return true;
}

// Ignores case, so reg_sz works. Only the names in the table are accepted, not numbers such as
// 0x4. On false *type is left as it was.
bool TypeNumber(const std::string& name, std::uint32_t* type) {
  static const std::pair<const char*, std::uint32_t> kTypes[] = {
      {"REG_SZ", os::kRegSz},         {"REG_EXPAND_SZ", os::kRegExpandSz},
      {"REG_MULTI_SZ", os::kRegMultiSz}, {"REG_DWORD", os::kRegDword},
      {"REG_QWORD", os::kRegQword},   {"REG_BINARY", os::kRegBinary},
      {"REG_NONE", os::kRegNone},
  };
  std::string upper;
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (const auto& [n, t] : kTypes) {
    if (upper == n) {
      *type = t;
      return true;
    }
  }
  return false;
}

// The reverse of TypeNumber for the named types; any other type is shown as a hex number, so 8
// becomes 0x8.
std::string TypeName(std::uint32_t type) {
  switch (type) {
    case os::kRegSz: return "REG_SZ";
    case os::kRegExpandSz: return "REG_EXPAND_SZ";
    case os::kRegMultiSz: return "REG_MULTI_SZ";
    case os::kRegDword: return "REG_DWORD";
    case os::kRegQword: return "REG_QWORD";
    case os::kRegBinary: return "REG_BINARY";
    case os::kRegNone: return "REG_NONE";
    // The lambda gives this case a buffer of its own and returns a std::string copy, so nothing
    // points into b afterwards.
    default: return "0x" + [type] {
      char b[16];
      std::snprintf(b, sizeof b, "%x", type);
      return std::string(b);
    }();
  }
}

// Appends each UTF-16 unit low byte first, whatever the host's byte order: u"A" becomes 41 00. It
// adds no terminator; callers put the NUL into the text they pass.
void PushText(const std::u16string& s, std::vector<std::uint8_t>* out) {
  for (char16_t c : s) {
    out->push_back(static_cast<std::uint8_t>(c));
    out->push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

// The bytes "/d DATA" stands for; false when DATA does not fit the type.
bool EncodeData(std::uint32_t type, const Options& o, std::vector<std::uint8_t>* out) {
  const std::string& d = o.d;
  switch (type) {
    case os::kRegSz:
    case os::kRegExpandSz:
      // The NUL is part of the stored data: "ab" gives 61 00 62 00 00 00, and absent data gives
      // just 00 00.
      PushText(FromUtf8(d) + u'\0', out);
      return true;
    // Each string is followed by a NUL and one more NUL closes the list. DATA of a\0b with the
    // default separator is stored as a, NUL, b, NUL, NUL, which is ten bytes.
    case os::kRegMultiSz: {
      const std::u16string text = FromUtf8(d);
      // The default separator is the two characters backslash and zero, as typed on the command
      // line, not a NUL character.
      const std::u16string sep = o.has_sep ? FromUtf8(o.sep) : u"\\0";
      // An empty separator would be found at start each time, start would not move, and the loop
      // below would not end.
      if (sep.empty()) return false;
      std::size_t start = 0;
      // The text does not change in the loop, so this test only keeps empty data from storing an
      // empty string; the break after the last piece is the way out.
      while (!text.empty()) {
        const std::size_t at = text.find(sep, start);
        // When no separator is left, npos as the length takes the rest of the text.
        PushText(text.substr(start, at == std::u16string::npos ? at : at - start) + u'\0', out);
        if (at == std::u16string::npos) break;
        start = at + sep.size();
      }
      PushText(std::u16string(1, u'\0'), out);
      return true;
    }
    case os::kRegDword:
    case os::kRegQword: {
      // Absent or empty data stands for 0, so /t REG_DWORD without /d writes four zero bytes.
      const std::string digits = d.empty() ? "0" : d;
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so an older error would
      // otherwise be taken for one of this number.
      errno = 0;
      // Base 0 lets the prefix choose the base: 16, 0x10 and 020 all give 16.
      const unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
      // strtoull would wrap a negative number round to a huge one, so a leading minus is refused.
      // *end catches text after the digits, as in 12x. The range test is needed because v is wider
      // than a REG_DWORD: 4294967296 fits only REG_QWORD.
      if (errno || *end || digits[0] == '-' ||
          (type == os::kRegDword && v > 0xFFFFFFFFull)) {
        return false;
      }
      const int n = type == os::kRegDword ? 4 : 8;
      // Writes the low byte first, independent of the host: 258 as a REG_DWORD becomes 02 01 00
      // 00.
      for (int i = 0; i < n; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      return true;
    }
    // REG_BINARY and REG_NONE come here. DATA is pairs of hex digits, so 0aFF gives the bytes 0A
    // FF and empty data gives none; with an odd count the last digit would have no partner.
    default: {
      if (d.size() % 2) return false;
      for (std::size_t i = 0; i < d.size(); i += 2) {
        const std::string pair = d.substr(i, 2);
        char* end = nullptr;
        const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
        // strtoul accepts a sign or a blank before the digit, as in "+1", and the test of the
        // first character rules that out. *end rules out a bad second one, as in "1g" or "0x".
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out->push_back(static_cast<std::uint8_t>(b));
      }
      return true;
    }
  }
}

// The stored size need not fit the type: a REG_DWORD that is not 4 bytes long, or a REG_QWORD that
// is not 8, leaves the switch and is shown as a hex dump, like the types without a case of their
// own.
std::string ShowData(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  auto text_of = [&data](bool multi) {
    std::u16string s;
    // Testing i + 1 against the size drops an odd last byte and also holds for empty data, where
    // size() - 1 would wrap.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) s.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    if (!multi) {
      // The text ends at its first NUL; data stored without one is shown to its end.
      const std::size_t nul = s.find(u'\0');
      if (nul != std::u16string::npos) s.resize(nul);
      return ToUtf8(s);
    }
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    std::string out;
    // The NULs at the end are gone by now, so those left stand between strings. They print as \0,
    // the default separator of add: a, NUL, b, NUL, NUL shows as a\0b.
    for (char16_t c : s) {
      if (c == u'\0') {
        out += "\\0";
      } else {
        out += ToUtf8(std::u16string(1, c));
      }
    }
    return out;
  };
  char buf[32];
  switch (type) {
    case os::kRegSz:
    case os::kRegExpandSz: return text_of(false);
    case os::kRegMultiSz: return text_of(true);
    case os::kRegDword:
      if (data.size() == 4) {
        // The top byte is made unsigned before the shift, because from 0x80 on it would not fit a
        // signed int when moved up by 24 bits.
        std::snprintf(buf, sizeof buf, "0x%x",
                      data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24);
        return buf;
      }
      break;
    case os::kRegQword:
      if (data.size() == 8) {
        unsigned long long v = 0;
        // Goes from the highest byte down, moving what is there up by 8 bits each time, so 02 01
        // and six zero bytes give 0x102.
        for (int i = 7; i >= 0; --i) v = v << 8 | data[static_cast<std::size_t>(i)];
        std::snprintf(buf, sizeof buf, "0x%llx", v);
        return buf;
      }
      break;
  }
  std::string out;
  for (std::uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// An empty name is the key's default value, which has no name of its own to print.
void PrintValue(const std::u16string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
  std::cout << "    " << (name.empty() ? std::string("(Default)") : ToUtf8(name)) << "    "
            << TypeName(type) << "    " << ShowData(type, data) << "\n";
}

int Add(const Options& o) {
  KeyArg key;
  if (o.positional.size() != 1 || o.va || o.s) return Syntax("add takes one KEY and /v, /ve, /t, /s, /d, /f");
  if (!ParseKey(o.positional[0], &key)) return BadKey(o.positional[0]);
  std::uint32_t type = os::kRegSz;
  if (o.has_t && !TypeNumber(o.t, &type)) return kCli.UsageError("invalid type \"" + o.t + "\"");
  std::vector<std::uint8_t> data;
  if (!EncodeData(type, o, &data)) return kCli.UsageError("invalid data \"" + o.d + "\" for " + TypeName(type));
  ReportHiveOf(key);
  os::UniqueRegKey k;
  if (const os::ErrorCode rc = os::RegCreateKeyEx(key.handle, key.path.c_str(), os::kKeyAllAccess, &k)) {
    return Error("cannot create " + ToUtf8(key.display), rc);
  }
  if (!o.has_v && !o.ve && !o.has_t && !o.has_d) {
    std::cout << kSuccess << "\n";
    return 0;
  }
  const std::u16string name = o.has_v ? FromUtf8(o.v) : u"";
  if (!o.f && os::RegQueryValueEx(k.get(), name.c_str(), nullptr, nullptr, nullptr) == 0 &&
      !Confirm("Value " + (name.empty() ? std::string("(Default)") : o.v) + " exists, overwrite")) {
    return Canceled();
  }
  const os::ErrorCode rc = os::RegSetValueEx(k.get(), name.c_str(), type, data.data(),
                                             static_cast<std::uint32_t>(data.size()));
  if (rc != 0) return Error("cannot set the value", rc);
  std::cout << kSuccess << "\n";
  return 0;
}

// Prints the key, its values, a blank line and then its subkeys: only their names without /s, or a
// full listing of each with /s, by calling itself. The display path is handed down and extended at
// each level.
void QueryKey(os::RegKey k, const std::u16string& display, const Options& o, int* matches) {
  std::cout << ToUtf8(display) << "\n";
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  // The index past the last value makes the call return an error code, which ends the loop.
  for (std::uint32_t i = 0; os::RegEnumValue(k, i, &name, &type, &data) == 0; ++i) {
    PrintValue(name, type, data);
    ++*matches;
  }
  std::cout << "\n";
  // All names are gathered before the first subkey is opened, so the nested calls do not run in
  // the middle of this key's enumeration.
  std::vector<std::u16string> subkeys;
  for (std::uint32_t i = 0; os::RegEnumKey(k, i, &name) == 0; ++i) subkeys.push_back(name);
  for (const std::u16string& s : subkeys) {
    if (!o.s) {
      std::cout << ToUtf8(display + u"\\" + s) << "\n";
      continue;
    }
    os::UniqueRegKey sub;
    // A subkey that cannot be opened, for example because it was deleted after the names were
    // read, is passed over and the listing goes on.
    if (os::RegOpenKeyEx(k, s.c_str(), os::kKeyRead, &sub) == 0) {
      QueryKey(sub.get(), display + u"\\" + s, o, matches);
    }
  }
}

// Opens KEY for reading, or says that it is not there.
bool OpenToRead(const KeyArg& key, os::UniqueRegKey* k) {
  // Comes before the lookup, because a damaged line that was left out may be the reason why the
  // key is not found.
  ReportHiveOf(key);
  if (os::RegOpenKeyEx(key.handle, key.path.c_str(), os::kKeyRead, k) != 0) {
    std::cerr << kNotFound << "\n";
    return false;
  }
  return true;
}

int Query(const Options& o) {
  KeyArg key;
  if (o.positional.size() != 1 || o.va || o.f || o.has_t || o.has_d) return Syntax("query takes one KEY and /v, /ve, /s");
  if (!ParseKey(o.positional[0], &key)) return BadKey(o.positional[0]);
  os::UniqueRegKey k;
  if (!OpenToRead(key, &k)) return 1;
  std::cout << "\n";
  if (o.has_v || o.ve) {
    const std::u16string name = o.has_v ? FromUtf8(o.v) : u"";
    std::uint32_t type = 0, size = 0;
    if (os::RegQueryValueEx(k.get(), name.c_str(), &type, nullptr, &size) != 0) {
      std::cerr << kNotFound << "\n";
      return 1;
    }
    std::vector<std::uint8_t> data(size);
    os::RegQueryValueEx(k.get(), name.c_str(), &type, data.data(), &size);
    data.resize(size);
    std::cout << ToUtf8(key.display) << "\n";
    // The name as the key spells it, found by the key's own lookup: enumerating every value
    // would cost a call per value.
    std::u16string stored = name;
    const reg::Location at = LocationOf(key);
    const reg::Snapshot snapshot = reg::Load(at.hive);
    if (const reg::Key* found = reg::Find(*snapshot.top, at)) {
      if (const reg::Value* v = found->FindValue(name)) stored = v->name;
    }
    PrintValue(stored, type, data);
    std::cout << "\n";
    return 0;
  }
  int matches = 0;
  QueryKey(k.get(), key.display, o, &matches);
  return 0;
}

int Delete(const Options& o) {
  KeyArg key;
  if (o.positional.size() != 1 || o.has_t || o.has_d || o.s) return Syntax("delete takes one KEY and /v, /ve, /va, /f");
  if (!ParseKey(o.positional[0], &key) || key.path.empty()) return BadKey(o.positional[0]);
  ReportHiveOf(key);
  os::UniqueRegKey k;
  if (os::RegOpenKeyEx(key.handle, key.path.c_str(), os::kKeyAllAccess, &k) != 0) {
    std::cerr << kNotFound << "\n";
    return 1;
  }
  if (o.has_v || o.ve) {
    const std::u16string name = o.has_v ? FromUtf8(o.v) : u"";
    if (os::RegQueryValueEx(k.get(), name.c_str(), nullptr, nullptr, nullptr) != 0) {
      std::cerr << kNotFound << "\n";
      return 1;
    }
    if (!o.f && !Confirm("Delete the registry value " + (o.has_v ? o.v : std::string("(Default)")))) {
      return Canceled();
    }
    os::RegDeleteValue(k.get(), name.c_str());
  } else if (o.va) {
    if (!o.f && !Confirm("Delete all values under the registry key " + ToUtf8(key.display))) return Canceled();
    std::vector<std::u16string> names;
    std::u16string n;
    for (std::uint32_t i = 0; os::RegEnumValue(k.get(), i, &n, nullptr, nullptr) == 0; ++i) names.push_back(n);
    for (const std::u16string& v : names) os::RegDeleteValue(k.get(), v.c_str());
  } else {
    if (!o.f && !Confirm("Permanently delete the registry key " + ToUtf8(key.display))) return Canceled();
    k.reset();
    if (const os::ErrorCode rc = os::RegDeleteTree(key.handle, key.path.c_str())) {
      return Error("cannot delete " + ToUtf8(key.display), rc);
    }
  }
  std::cout << kSuccess << "\n";
  return 0;
}

// The key and everything below it, read through the registry functions.
void ReadTree(os::RegKey k, reg::Key* into) {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  for (std::uint32_t i = 0; os::RegEnumValue(k, i, &name, &type, &data) == 0; ++i) {
    into->SetValue({name, type, data});
  }
  std::vector<std::u16string> subkeys;
  for (std::uint32_t i = 0; os::RegEnumKey(k, i, &name) == 0; ++i) subkeys.push_back(name);
  for (const std::u16string& s : subkeys) {
    os::UniqueRegKey sub;
    if (os::RegOpenKeyEx(k, s.c_str(), os::kKeyRead, &sub) == 0) ReadTree(sub.get(), into->AddSubkey(s));
  }
}

int Export(const Options& o) {
  KeyArg key;
  if (o.positional.size() != 2 || o.has_v || o.ve || o.va || o.has_t || o.has_d || o.f) {
    return Syntax("export takes KEY FILE and /y");
  }
  if (!ParseKey(o.positional[0], &key)) return BadKey(o.positional[0]);
  const std::string& file = o.positional[1];
  const std::string problem = zivedi::tool::FileProblem(file);
  if (problem == "is a folder, not a file") return Error(file + ": " + problem);
  os::UniqueRegKey k;
  if (!OpenToRead(key, &k)) return 1;
  if (!o.y && problem.empty() && !Confirm("File " + file + " already exists. Overwrite")) {
    return Canceled();
  }
  reg::Key tree;
  ReadTree(k.get(), &tree);
  std::vector<std::u16string> lines = {reg::kHeader, u""};
  reg::WriteKeyLines(tree, key.display, true, &lines);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << reg::JoinUtf16(lines);
  if (!out.flush()) return Error(file + ": cannot be written");
  std::cout << kSuccess << "\n";
  return 0;
}

// The file to import, read whole as ReadWholeFile reads a tool's input (and refuses what it
// refuses), as the registry reads its hives.
bool ReadImportFile(const std::string& file, std::string* bytes, std::string* why) {
  constexpr auto kMaxBytes = static_cast<off_t>(zivedi::tool::kMaxInputBytes);
  const std::string problem = zivedi::tool::FileProblem(file);
  if (!problem.empty()) {
    *why = file + ": " + problem;
    return false;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = file + ": cannot be opened for reading: " + std::generic_category().message(errno);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) *why = file + ": is not a regular file";
  if (ok && st.st_size > kMaxBytes) {
    *why = file + ": is larger than " + std::to_string(kMaxBytes) + " bytes";
    ok = false;
  }
  if (ok && !reg::ReadFileBytes(fd, bytes)) {
    *why = file + ": cannot be read";
    ok = false;
  }
  ::close(fd);
  return ok;
}

// One import is one replacement of each hive it changes: its entries are applied in the
// file's order to the tree under the hive's lock, and the hive is written once.
int Import(const Options& o) {
  if (o.positional.size() != 1 || o.has_v || o.ve || o.va || o.has_t || o.has_d || o.f || o.s) {
    return Syntax("import takes one FILE");
  }
  const std::string& file = o.positional[0];
  std::string why;
  std::string bytes;
  if (!ReadImportFile(file, &bytes, &why)) return Error(why);
  const reg::Document doc = reg::Parse(bytes);
  if (!doc.has_header) {
    return Error(file + (bytes.empty() ? ": the file is empty, not a registry script"
                                       : ": the file is not a registry script"));
  }
  for (const reg::Problem& p : doc.problems) {
    std::cerr << "zivedi-reg: warning: " << file << ": line " << p.line << ": " << p.what << "\n";
  }
  // Where each key line is, and the hives the entries change in the order they first do.
  std::vector<reg::Location> where;
  where.reserve(doc.keys.size());
  std::vector<reg::Hive> hives;
  for (const reg::KeyPath& k : doc.keys) {
    where.push_back(reg::Below(reg::RootLocation(k.root), k.path));
    if (std::find(hives.begin(), hives.end(), where.back().hive) == hives.end()) {
      hives.push_back(where.back().hive);
    }
  }
  int failed = 0;
  for (const reg::Hive& hive : hives) {
    ReportHive(hive);
    std::vector<std::pair<std::size_t, os::ErrorCode>> refused;
    const os::ErrorCode rc = reg::Update(hive, [&](reg::Key& top, bool* changed) {
      refused.clear();
      reg::Apply(top, doc, hive, where, &refused, changed);
      return os::kErrorSuccess;
    });
    if (rc) {
      std::size_t ops = 0;
      for (const reg::Entry& e : doc.entries) ops += where[e.key].hive == hive;
      std::cerr << "zivedi-reg: " << file << ": " << ops << " entries of " << reg::HiveFile(hive)
                << " not imported: " << os::ErrorText(rc) << "\n";
      failed += static_cast<int>(ops);
      continue;
    }
    for (const auto& [line, r] : refused) {
      std::cerr << "zivedi-reg: " << file << ": line " << line
                << ": not imported: " << os::ErrorText(r) << "\n";
      ++failed;
    }
  }
  if (failed) return Error("error accessing the registry");
  std::cout << kSuccess << "\n";
  return 0;
}

int Run(const zivedi::tool::Cli& cli, const std::vector<std::string>& args) {
  if (args.empty()) return cli.UsageError("an operation expected: add, query, delete, export or import");
  for (const std::string& a : args) {
    if (zivedi::tool::Cli::IsHelp(a)) return cli.Help();
  }
  std::string command;
  for (char c : args[0]) command.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (command != "add" && command != "query" && command != "delete" && command != "export" &&
      command != "import") {
    return cli.UsageError((zivedi::tool::Cli::IsOption(args[0]) ? "unknown option " : "unknown operation ") + args[0]);
  }
  Options o;
  std::string error;
  if (!ParseOptions(args, command, &o, &error)) return Syntax(error);
  if (!zivedi::tool::MachineRootReady(cli)) return zivedi::tool::kExitFailure;
  if (command == "add") return Add(o);
  if (command == "query") return Query(o);
  if (command == "delete") return Delete(o);
  if (command == "export") return Export(o);
  return Import(o);
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
