// The posix registry's own side: its hive files, their text, damage in them, and writers that
// run at the same time.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "os_posix/hive.h"
#include "os/registry.h"
#include "os_posix/reg_key.h"
#include "os_posix/reg_reader.h"
#include "os_posix/reg_writer.h"
#include "sandbox.h"
#include "os_posix/user_sid.h"

namespace {

namespace reg = os::posix::reg;
using zivedi::testing::SandboxRoot;

// Works on the posix registry from two sides: the public calls change or read keys, while the
// tests read or plant the hive files under the sandbox root directly. Each test that touches those
// files makes its SandboxRoot first, because the hive paths are taken from it. The round trip test
// needs no files: it turns a key tree into text and parses that text again. The last test has
// several threads write to one key and then counts the values.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// For messages: the ASCII of a name, '?' for the rest.
std::string Ascii(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Sizes are in bytes. The last element of the zeroed buffer is not offered to the call, so the
// text ends in a NUL even when the stored value has none. A failure gives an empty string, which
// an empty value gives too; rc tells them apart.
std::u16string ReadString(os::RegKey root, const char16_t* key, const char16_t* value,
                          os::ErrorCode* rc = nullptr) {
  char16_t buf[256] = {};
  std::uint32_t size = sizeof buf - 2;
  const os::ErrorCode r = os::SHGetValue(root, key, value, nullptr, buf, &size);
  if (rc) *rc = r;
  return r == 0 ? std::u16string(buf) : std::u16string();
}

TEST(RegistryPosix, HivesAreRegTextUnderTheRoot) {
  SandboxRoot sandbox;
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network\\KorvelOem",
                               os::kKeyAllAccess, &k),
            0u);
  // The value C:\Korvel\"q" holds both characters that the text escapes: a backslash is doubled
  // and a quote gets a backslash before it, so the file has C:\\Korvel\\\"q\" between the outer
  // quotes.
  ASSERT_EQ(os::RegSetStringValue(k.get(), u"Path", u"C:\\Korvel\\\"q\""), 0u);
  ASSERT_EQ(os::RegSetDwordValue(k.get(), u"Count", 0x2A), 0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), nullptr, u"d"), 0u);
  EXPECT_EQ(ReadFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg"),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvel Network]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvel Network\\KorvelOem]\n"
            "\"Path\"=\"C:\\\\Korvel\\\\\\\"q\\\"\"\n"
            "\"Count\"=dword:0000002a\n"
            "@=\"d\"\n"
            "\n");
  // A person's edit is what the next reader sees.
  WriteFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvel Network\\KorvelOem]\r\n\"Path\"=\"edited\"\r\n");
  // The edited file has CRLF line ends and names only the deepest key, without a section for its
  // parents. The read must accept both and must not answer from what was written earlier.
  EXPECT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network\\KorvelOem", u"Path"),
            u"edited");
}

TEST(RegistryPosix, CurrentUserIsTheUsersKeyOfTheProcessSid) {
  SandboxRoot sandbox;
  EXPECT_EQ(os::posix::UserSid(1000), "S-1-5-21-0-0-0-2000");
  const std::string sid = os::posix::UserSid(::geteuid());
  EXPECT_EQ(os::posix::ProcessUserSid(), sid);
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyCurrentUser, u"Software\\Korvel Network\\Korvel",
                               os::kKeyAllAccess, &k),
            0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), u"Path", u"mine"), 0u);
  const std::u16string users_path =
      std::u16string(sid.begin(), sid.end()) + u"\\Software\\Korvel Network\\Korvel";
  // Written through the current user's root and read through the users' root, so both names must
  // lead to the same stored key.
  EXPECT_EQ(ReadString(os::kHkeyUsers, users_path.c_str(), u"Path"), u"mine");
  // Another user's key is not the current user's.
  os::UniqueRegKey other;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyUsers, u"S-1-5-21-0-0-0-99999\\Software\\Other",
                               os::kKeyAllAccess, &other),
            0u);
  os::ErrorCode rc;
  ReadString(os::kHkeyCurrentUser, u"Software\\Other", nullptr, &rc);
  EXPECT_EQ(rc, os::kErrorFileNotFound);
}

std::string Utf16Le(const std::u16string& s) {
  std::string out = "\xFF\xFE";
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(RegistryPosix, DamagedHiveLinesAreLeftOutAndTheRestIsRead) {
  struct Case {
    const char* name;
    std::string text;
    const char16_t* good;  // value "good" of SOFTWARE\T
    bool bad_present;      // value "bad" of SOFTWARE\T is readable
  };
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"good\"=\"yes\"\n";
  const Case cases[] = {
      {"bad hex", head + "\"bad\"=hex:01,zz\n", u"yes", false},
      {"unterminated string", head + "\"bad\"=\"open\n", u"yes", false},
      {"garbage line", head + "!!garbage\n\"bad\"=\"after garbage\"\n", u"yes", true},
      {"unknown root", head + "[HKEY_NOWHERE\\x]\n\"bad\"=\"lost\"\n", u"yes", false},
      {"key of the other hive", head + "[HKEY_USERS\\x]\n\"bad\"=\"lost\"\n", u"yes", false},
      {"no closing bracket", head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\n\"bad\"=\"lost\"\n", u"yes", false},
      {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"good\"=\"yes\"\n", u"yes", false},
      {"binary junk", head + std::string("\0\xff\xfe\x80\n", 5) + "\"bad\"=dword:1234567890\n", u"yes", false},
      {"continuation cut off", head + "\"bad\"=hex:01,02,\\\n", u"yes", false},
      {"hex byte cut off", head + "\"bad\"=hex:01,02,0\n", u"yes", false},
      {"string not UTF-8", head + "\"bad\"=\"caf\xE9\"\n", u"yes", false},
      {"name not UTF-8", head + "\"bad\xC0\xAF\"=\"x\"\n", u"yes", false},
      {"utf-16 with mark", Utf16Le(u"[HKLM\\SOFTWARE\\T]\n\"good\"=\"yes\""), u"yes", false},
  };
  for (const Case& c : cases) {
    SandboxRoot sandbox;
    WriteFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg", c.text);
    EXPECT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\T", u"good"), c.good) << c.name;
    os::ErrorCode rc;
    ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\T", u"bad", &rc);
    EXPECT_EQ(rc == 0, c.bad_present) << c.name;
    EXPECT_FALSE(reg::Load(reg::Hive{}).Problems().empty()) << c.name;
  }
}

// Hand-written hive lines read as the general reader reads them and come back in the writer's
// form; only lines already in that form are copied as they stand.
TEST(RegistryPosix, HiveLinesComeBackInTheWritersForm) {
  struct Line {
    std::string in, out;
    const char16_t* name;  // read back before the rewrite, when a string
    const char16_t* data;
  };
  const Line lines[] = {
      {"\"plain\"=\"C:\\\\Program Files\\\\x\"", "\"plain\"=\"C:\\\\Program Files\\\\x\"", u"plain",
       u"C:\\Program Files\\x"},
      {"\"lone\"=\"C:\\x\"", "\"lone\"=\"C:\\\\x\"", u"lone", u"C:\\x"},
      {"\"dw\"=dword:0000ABCD", "\"dw\"=dword:0000abcd", nullptr, nullptr},
      {"\"\"=\"default\"", "@=\"default\"", u"", u"default"},
      {"\"Twice\"=\"first\"", "\"Twice\"=\"second\"", u"twice", u"second"},
      {"\"TWICE\"=\"second\"", "", nullptr, nullptr},  // the first spelling stays
      {"\"same\"=\"first\"", "\"same\"=\"again\"", u"same", u"again"},
      {"\"same\"=\"again\"", "", nullptr, nullptr},
      {"\"crlf\"=\"a\"\r", "\"crlf\"=\"a\"", u"crlf", u"a"},
      {"\"tab\"=\"a\tb\"", "\"tab\"=\"a\tb\"", u"tab", u"a\tb"},
  };
  std::string in = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n";
  std::string out = in;
  for (const Line& l : lines) {
    in += l.in + "\n";
    if (!l.out.empty()) out += l.out + "\n";
  }
  out += "\"added\"=\"1\"\n\n";
  SandboxRoot sandbox;
  const auto file = sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg";
  WriteFile(file, in);
  int read = 0;
  for (const Line& l : lines) {
    if (!l.name) continue;
    EXPECT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE", l.name), l.data) << l.in;
    ++read;
  }
  EXPECT_EQ(read, 7);
  EXPECT_TRUE(reg::Load(reg::Hive{}).Problems().empty());
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, u"SOFTWARE", os::kKeyAllAccess, &k), 0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), u"added", u"1"), 0u);
  EXPECT_EQ(ReadFile(file), out);
}

// A snapshot is shared: threads read one at once. A race in that shows for sure only under a
// thread sanitizer; without one, as wrong data at times.
TEST(RegistryPosix, ThreadsReadOneSnapshotAtOnce) {
  SandboxRoot sandbox;
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n";
  constexpr int kValues = 2000;
  for (int i = 0; i < kValues; ++i) {
    text += "\"v" + std::to_string(i) + "\"=\"data " + std::to_string(i) + "\"\n";
  }
  WriteFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg", text);
  const reg::Snapshot s = reg::Load(reg::Hive{});
  const reg::Key* k = reg::Find(*s.top, reg::Below(reg::RootLocation(reg::Root::kLocalMachine),
                                                    {u"SOFTWARE", u"T"}));
  ASSERT_NE(k, nullptr);
  std::vector<int> wrong(4, 0), seen(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kValues; ++i) {
        const int at = (i * 7 + t * 13) % kValues;
        const std::string digits = std::to_string(at);
        const reg::Value* v = k->FindValue(u"V" + std::u16string(digits.begin(), digits.end()));
        const std::string want = "data " + digits;
        std::string got;
        for (std::size_t b = 0; v && b + 2 < v->data.size(); b += 2) got.push_back(static_cast<char>(v->data[b]));
        wrong[t] += !v || got != want;
        ++seen[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(seen[t], kValues);
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
  EXPECT_EQ(k->Values().size(), static_cast<std::size_t>(kValues));
}

// Calls on a hive that has not changed since it was read open no file (one stat each): with no
// descriptor left to open they still answer, and a change made since is still seen.
TEST(RegistryPosix, AnUnchangedHiveIsNotOpenedAgain) {
  SandboxRoot sandbox;
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\T", os::kKeyAllAccess, &k), 0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), u"Name", u"first"), 0u);
  ASSERT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\T", u"Name"), u"first");
  std::u16string name;
  // Read whole before: the sanitizers' checks of what reading it calls need descriptors.
  ASSERT_EQ(os::RegEnumValue(k.get(), 0, &name, nullptr, nullptr), 0u);

  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);  // every open now fails with EMFILE
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<os::ErrorCode> results;
  name.clear();
  for (int i = 0; i < 100; ++i) {
    std::uint32_t type = 0, size = 0;
    results.push_back(os::RegQueryValueEx(k.get(), u"name", &type, nullptr, &size));
    results.push_back(os::RegEnumValue(k.get(), 0, &name, nullptr, nullptr));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(results, std::vector<os::ErrorCode>(200, 0u));
  EXPECT_EQ(name, u"Name");

  ASSERT_EQ(os::RegSetStringValue(k.get(), u"Name", u"second"), 0u);
  EXPECT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\T", u"Name"), u"second");
}

// A snapshot answers each query as the tree an update reads from the same file does, lines that
// go on and damaged ones too.
TEST(RegistryPosix, ASnapshotAnswersAsTheTreeOfAnUpdate) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n";
  struct Case {
    const char* name;
    std::string lines;  // below [HKEY_LOCAL_MACHINE\SOFTWARE\T]
  };
  const Case cases[] = {
      {"spellings", "\"Name\"=\"a\"\n\"other\"=dword:00000001\n\"NAME\"=\"b\"\n"},
      {"escapes", "\"a\\\"b\"=\"quote\"\n\"c\\\\d\"=\"backslash\"\n\"c\\d\"=\"lone\"\n"},
      {"default", "@=\"at\"\n\"\"=\"empty\"\n"},
      {"deletion ignored", "\"del\"=\"kept\"\n\"del\"=-\n"},
      {"not ascii", "\"caf\xC3\xA9\"=\"1\"\n\"CAF\xC3\x89\"=\"2\"\n"},
      {"damaged later", "\"dup\"=\"good\"\n\"dup\"=\"open\n\"dup\"=hex:0\n\"DUP\"=\"caf\xE9\"\n"},
      {"crlf", "\"cr\"=\"a\"\r\n  \"cr\" = \"b\" \r\n"},
      {"key given twice", "\"again\"=\"1\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\U]\n\"u\"=\"1\"\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"again\"=\"2\"\n"},
      {"quote line goes on", "\"h\"=hex:01,\\\n\"q\"=\"the rest of h\"\n\"q2\"=\"2\"\n"},
      {"name goes on", "\"na\\\nme\"=\"joined\"\n"},
      {"key line taken into a value", "\"h\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\U]\n\"u\"=\"in T\"\n"},
      {"goes on past a blank line", "\"h\"=hex:01\\\\\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\U]\n\"u\"=\"in T\"\n"},
      {"hex goes on", "\"bin\"=hex:01,02,\\\n  03,04\n\"after\"=\"x\"\n"},
      {"names alike",
       "\"value 1\"=\"a\"\n\"VALUE 12\"=\"b\"\n\"value 2\"=\"c\"\n\"Value 1\"=\"d\"\n"
       "\"ab\\\"\"=\"q\"\n\"a\\\"=\"x\"\n"},
  };
  const char16_t* names[] = {u"name", u"other", u"A\"B", u"c\\d", u"", u"del", u"CAF\u00C9",
                             u"dup", u"cr", u"again", u"u", u"q", u"q2", u"h", u"name",
                             u"na\\me", u"bin", u"after", u"value 1", u"Value 12", u"ab",
                             u"a", u"missing"};
  const reg::Location t = reg::Below(reg::RootLocation(reg::Root::kLocalMachine), {u"SOFTWARE", u"T"});
  int compared = 0;
  for (const Case& c : cases) {
    SandboxRoot sandbox;
    WriteFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg", head + c.lines);
    const reg::Snapshot s = reg::Load(reg::Hive{});
    const reg::Key* read = reg::Find(*s.top, t);
    ASSERT_NE(read, nullptr) << c.name;
    ASSERT_EQ(reg::Update(reg::Hive{}, [&](reg::Key& top, bool* changed) {
                *changed = false;
                const reg::Key* whole = reg::Find(top, t);
                if (!whole) return os::kErrorFileNotFound;
                for (const char16_t* n : names) {
                  const reg::Value* want = whole->FindValue(n);
                  const reg::Value* got = read->FindValue(n);
                  EXPECT_EQ(got != nullptr, want != nullptr) << c.name << ": " << Ascii(n);
                  if (!got || !want) continue;
                  EXPECT_TRUE(got->name == want->name && got->type == want->type &&
                              std::equal(got->data.begin(), got->data.end(), want->data.begin(),
                                         want->data.end()))
                      << c.name << ": " << Ascii(n);
                  ++compared;
                }
                EXPECT_EQ(read->Values().size(), whole->Values().size()) << c.name;
                return os::kErrorSuccess;
              }),
              0u)
        << c.name;
  }
  EXPECT_GE(compared, 15);  // most cases have values found to compare
}

// Nothing of a damaged hive is rewritten silently: its bytes are kept beside it, and what the
// rewrite holds is only what was read exactly.
TEST(RegistryPosix, RewritingADamagedHiveKeepsTheDamagedFile) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n";
  const struct {
    const char* name;
    std::string text;
    const char* never;  // what the rewritten hive must not hold
  } cases[] = {
      {"bad hex", head + "\"bad\"=hex:zz\n", "bad"},
      {"value not UTF-8", head + "\"name\"=\"caf\xE9\"\n", "caf"},
      {"key not UTF-8", head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\caf\xE9]\n\"v\"=\"x\"\n", "caf"},
      {"hex byte cut off", head + "\"bin\"=hex:01,02,0\n", "01,02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxRoot sandbox;
    const auto hive = sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg";
    WriteFile(hive, c.text);
    os::UniqueRegKey k;
    ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\T", os::kKeyAllAccess, &k), 0u);
    ASSERT_EQ(os::RegSetDwordValue(k.get(), u"new", 1), 0u);
    EXPECT_EQ(ReadFile(hive.string() + ".damaged"), c.text);
    const std::string rewritten = ReadFile(hive);
    EXPECT_NE(rewritten.find("\"new\"=dword:00000001"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find(c.never), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("\xEF\xBF\xBD"), std::string::npos) << rewritten;
    EXPECT_TRUE(reg::Load(reg::Hive{}).Problems().empty());
    // No temporary file is left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(hive.parent_path())) {
      files += e.path().filename().string().find(".tmp.") != std::string::npos;
    }
    EXPECT_EQ(files, 0);
  }
}

TEST(RegistryPosix, TextRoundTripsEveryValue) {
  reg::Key top;
  top.name = u"HKEY_LOCAL_MACHINE";
  reg::Key* k = top.AddSubkey(u"SOFTWARE")->AddSubkey(u"Odd [names] \"here\"");
  auto bytes = [](std::u16string s, bool nul) {
    std::vector<std::uint8_t> out;
    if (nul) s.push_back(u'\0');
    for (char16_t c : s) {
      out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
  };
  const std::vector<reg::Value> values = {
      {u"plain", os::kRegSz, bytes(u"C:\\a \"b\" \u00e9\u6D4F \U0001F600", true)},
      {u"", os::kRegSz, bytes(u"default", true)},
      {u"no nul", os::kRegSz, bytes(u"abc", false)},
      {u"inner nul", os::kRegSz, bytes(std::u16string(u"a\0b", 3), true)},
      {u"line break", os::kRegSz, bytes(u"a\r\nb", true)},
      {u"lone surrogate", os::kRegSz, bytes(u"\xD800x", true)},
      {u"odd size", os::kRegSz, {0x41}},
      {u"empty", os::kRegSz, {}},
      {u"back\\slash \"quote\"", os::kRegDword, {1, 2, 3, 4}},
      {u"short dword", os::kRegDword, {1, 2}},
      {u"long binary", os::kRegBinary, std::vector<std::uint8_t>(1000, 0x5A)},
      {u"type 0", 0, {}},
      {u"big type", 0x12345678, {0xFF}},
  };
  for (const reg::Value& v : values) k->SetValue(v);
  top.AddSubkey(u"SOFTWARE")->AddSubkey(u"empty key");

  std::vector<std::u16string> lines = {reg::kHeader, u""};
  reg::WriteKeyLines(top, top.name, false, &lines);
  // What a hive file gets, written in one pass, is the same text.
  EXPECT_EQ(reg::HiveText(top), reg::JoinUtf8(lines));
  for (const std::string& text : {reg::JoinUtf8(lines), reg::JoinUtf16(lines)}) {
    const reg::Document doc = reg::Parse(text);
    EXPECT_TRUE(doc.has_header);
    EXPECT_TRUE(doc.problems.empty()) << doc.problems.front().what;
    std::vector<reg::Value> got;
    int keys = 0;
    for (const reg::Entry& e : doc.entries) {
      if (e.op == reg::Entry::Op::kValue) {
        EXPECT_EQ(doc.keys[e.key].path, (std::vector<std::u16string>{u"SOFTWARE", u"Odd [names] \"here\""}));
        got.push_back(e.value);
      }
      keys += e.op == reg::Entry::Op::kKey;
    }
    EXPECT_EQ(keys, 3);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(got[i].name, values[i].name) << i;
      EXPECT_EQ(got[i].type, values[i].type) << i;
      EXPECT_EQ(got[i].data, values[i].data) << i;
    }
  }
}

// Each byte that needs care, at many places in the name and in the data and at the string's
// end: a line reads alike with a blank before it, and the value comes back from the writer's
// form, which is the line as it stood when that was the writer's form already.
TEST(RegistryPosix, ValueLinesWithEscapesReadAndComeBackAlike) {
  const std::string pieces[] = {
      "\\\\", "\\\"", "\\x", "\\\\\\\"", "\\\\\\", "\\", "\"", "\r", std::string(1, '\0'),
      "\xC3\xA9", "\x80", "",
  };
  struct Line {
    std::string text, where;
  };
  std::vector<Line> cases;
  for (const std::string& piece : pieces) {
    for (std::size_t fill = 0; fill < 96; fill = fill == 33 ? 62 : fill + 1) {
      const std::string at = std::string(fill, 'f') + piece;
      const std::string where = std::to_string(fill) + " bytes before piece " + std::to_string(&piece - pieces);
      for (const char* tail : {"zz", ""}) {
        cases.push_back({"\"n" + at + tail + "\"=\"d\"", "name, " + where + tail});
        cases.push_back({"\"n\"=\"d" + at + tail + "\"", "data, " + where + tail});
        // A name the writer writes otherwise: the data's size is then measured.
        cases.push_back({"\"\\n\"=\"d" + at + tail + "\"", "data after an odd name, " + where + tail});
      }
    }
  }
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n";
  auto same = [](const reg::Document& a, const reg::Document& b) {
    if (a.entries.size() != b.entries.size() || a.problems.size() != b.problems.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      const reg::Entry &x = a.entries[i], &y = b.entries[i];
      if (x.op != y.op || x.line != y.line || x.value.name != y.value.name ||
          x.value.type != y.value.type || x.value.data != y.value.data) {
        return false;
      }
    }
    for (std::size_t i = 0; i < a.problems.size(); ++i) {
      if (a.problems[i].line != b.problems[i].line || a.problems[i].what != b.problems[i].what) return false;
    }
    return true;
  };
  int kept = 0, read = 0;
  for (const Line& c : cases) {
    const reg::Document doc = reg::Parse(head + c.text + "\n");
    EXPECT_TRUE(same(doc, reg::Parse(head + " " + c.text + "\n"))) << c.where;
    if (doc.entries.size() != 2) continue;
    ++read;
    reg::Key top;
    top.name = u"HKEY_LOCAL_MACHINE";
    top.AddSubkey(u"K")->SetValue(doc.entries[1].value);
    std::vector<std::u16string> lines;
    reg::WriteKeyLines(top, top.name, false, &lines);
    const std::string written = reg::JoinUtf8(lines);
    kept += written == "[HKEY_LOCAL_MACHINE\\K]\n" + c.text + "\n\n";
    const reg::Document again = reg::Parse("Windows Registry Editor Version 5.00\n\n" + written);
    ASSERT_EQ(again.entries.size(), 2u) << c.where;
    EXPECT_TRUE(again.problems.empty()) << c.where;
    EXPECT_EQ(again.entries[1].value.name, doc.entries[1].value.name) << c.where;
    EXPECT_EQ(again.entries[1].value.type, doc.entries[1].value.type) << c.where;
    EXPECT_EQ(again.entries[1].value.data, doc.entries[1].value.data) << c.where;
  }
  // Read: the lines whose strings close where they should and whose bytes are UTF-8. Written as they stood: the writer's escapes, no piece and U+00E9, in
  // the name and in the data, at every place; a CR or a NUL only in the name (in the data they
  // are written as hex(1)).
  EXPECT_EQ(read, 3672);
  EXPECT_EQ(kept, 5 * 68 * 2 * 2 + 2 * 68 * 2);
}

// The hive after `import`, applied as zivedi-reg applies a script (`as_script`) or entry by
// entry through a key's own functions, to the hive `before`.
std::string HiveAfterImport(const std::string& before, const std::string& import, bool as_script) {
  SandboxRoot sandbox;
  const std::filesystem::path file = sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg";
  if (!before.empty()) WriteFile(file, before);
  const reg::Hive hive{};
  os::ErrorCode rc;
  if (as_script) {
    const reg::Document doc = reg::Parse(import);
    std::vector<reg::Location> where;
    for (const reg::KeyPath& k : doc.keys) where.push_back(reg::Below(reg::RootLocation(k.root), k.path));
    std::vector<std::pair<std::size_t, os::ErrorCode>> refused;
    rc = reg::Update(hive, [&](reg::Key& top, bool* changed) {
      reg::Apply(top, doc, hive, where, &refused, changed);
      return os::ErrorCode{0};
    });
    EXPECT_TRUE(refused.empty());
  } else {
    const reg::Document doc = reg::Parse(import);
    rc = reg::Update(hive, [&](reg::Key& top, bool* changed) {
      for (const reg::Entry& e : doc.entries) {
        const reg::Location base = reg::RootLocation(doc.keys[e.key].root);
        const reg::Location at = reg::Below(base, doc.keys[e.key].path);
        if (e.op == reg::Entry::Op::kDeleteKey) {
          reg::DeleteKey(top, base, at, true);
          continue;
        }
        reg::Key* k = nullptr;
        bool made = false;
        EXPECT_EQ(reg::CreateKey(top, base, at, &k, &made), 0u);
        if (e.op == reg::Entry::Op::kValue) k->SetValue(e.value);
        if (e.op == reg::Entry::Op::kDeleteValue) k->DeleteValue(e.value.name);
      }
      *changed = true;
      return os::ErrorCode{0};
    });
  }
  EXPECT_EQ(rc, 0u);
  return ReadFile(file);
}

// An import keeps runs of lines in the writer's form as they stand where it can: the hive it
// writes is the one setting each entry in turn gives.
TEST(RegistryPosix, AnImportWritesTheHiveItsEntriesGiveOneByOne) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n";
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n";
  // Enough names for the parser's set of a run to outgrow its first table.
  std::string many;
  for (int i = 0; i < 5000; ++i) {
    many += "\"v" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
  }
  struct Case {
    const char* name;
    std::string before, import;
  } cases[] = {
      {"a name again in another case", "",
       head + key + "\"a\"=\"1\"\n\"B\"=\"2\"\n\"A\"=\"3\"\n\"b\"=dword:00000004\n\"c\"=\"5\"\n"},
      {"a key with values", head + key + "\"x\"=\"old\"\n\"z\"=\"kept\"\n",
       head + key + "\"y\"=\"1\"\n\"X\"=\"new\"\n"},
      {"CRLF lines", "", head + key + "\"a\"=\"1\"\r\n\"b\"=\"2\"\r\n"},
      {"the key again with a deletion", "",
       head + key + "\"a\"=\"1\"\n\"b\"=\"2\"\n\n" + key + "\"a\"=-\n\"c\"=\"3\"\n"},
      {"runs broken by other lines", "",
       head + key + "\"a\"=\"1\"\n; note\n\"b\"=hex:01,02\n\"c\"=\"3\"\n\"A\"=\"4\"\n@=\"d\"\n"},
      {"the key deleted and made again", "",
       head + key + "\"a\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n" + key + "\"b\"=\"2\"\n"},
      {"no line break at the end", "", head + key + "\"a\"=\"1\"\n\"b\"=\"2\""},
      {"a long run", "", head + key + many},
      {"a long run with its first name again", "", head + key + many + "\"V0\"=\"again\"\n"},
      {"two keys", "",
       head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K\\Sub]\n\"s\"=\"1\"\n\"t\"=\"2\"\n" + key +
           "\"k\"=\"3\"\n\"l\"=\"4\"\n"},
  };
  for (const Case& c : cases) {
    const std::string want = HiveAfterImport(c.before, c.import, false);
    EXPECT_NE(want.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\""), std::string::npos) << c.name;
    EXPECT_EQ(HiveAfterImport(c.before, c.import, true), want) << c.name;
  }
  // Names again with one letter in another case, first, in the middle or last, in sizes about
  // the steps that names are hashed in.
  for (std::size_t size : {7, 8, 9, 15, 16, 17, 24, 33}) {
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string again(size, 'n');
      again[at] = 'N';
      const std::string import = head + key + "\"" + std::string(size, 'n') + "\"=\"1\"\n\"o\"=\"2\"\n\"" +
                                 again + "\"=\"3\"\n";
      EXPECT_EQ(HiveAfterImport("", import, true), HiveAfterImport("", import, false)) << size << " " << at;
    }
  }
}

// Keys added out of order wait aside and join the others once: whatever the order, the
// registry's order, the names found on the way and the hive's bytes are the same.
// HKEY_LOCAL_MACHINE\SOFTWARE with `names` added below it in that order.
struct SoftwareTree {
  explicit SoftwareTree(const std::vector<std::u16string>& names) {
    top.name = u"HKEY_LOCAL_MACHINE";
    parent = top.AddSubkey(u"SOFTWARE");
    for (const std::u16string& name : names) made.push_back(parent->AddSubkey(name));
  }
  reg::Key top;
  reg::Key* parent = nullptr;
  std::vector<reg::Key*> made;  // as added
};

TEST(RegistryPosix, SubkeysInAnyOrderEnumerateAndWriteAlike) {
  // Folded, "KA" < "KB" < "K_"; as written, "KB" < "k_" < "ka".
  std::vector<std::u16string> sorted;
  for (const char16_t* prefix : {u"ka", u"KB", u"k_"}) {
    for (int i = 0; i < 1000; ++i) {
      const std::string digits = std::to_string(10000 + i).substr(1);
      sorted.push_back(prefix + std::u16string(digits.begin(), digits.end()));
    }
  }
  const std::size_t n = sorted.size();
  auto other_case = [](std::u16string s) {
    for (char16_t& c : s) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
      else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    }
    return s;
  };
  struct Order {
    const char* name;
    std::vector<std::u16string> names;
  } orders[] = {{"ascending", sorted},
                {"descending", {sorted.rbegin(), sorted.rend()}},
                {"shuffled", {}}};
  for (std::size_t i = 0; i < n; ++i) orders[2].names.push_back(sorted[i * 1237 % n]);

  std::string first_text, first_import;
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    SoftwareTree tree(o.names);
    reg::Key& top = tree.top;
    reg::Key* parent = tree.parent;
    const std::vector<reg::Key*>& made = tree.made;
    // Before anything reads them in order: found, and not made twice, in either case.
    int wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::u16string again = other_case(o.names[i]);
      wrong += parent->FindSubkey(again) != made[i] || parent->AddSubkey(again) != made[i];
    }
    EXPECT_EQ(wrong, 0);
    // Taken out and put back (the middle one, the last): what is left is found, not made again.
    auto made_of = [&](const std::u16string& name) {
      return made[std::find(o.names.begin(), o.names.end(), name) - o.names.begin()];
    };
    for (const std::u16string& name : {sorted[n / 2], sorted[n - 1]}) {
      std::unique_ptr<reg::Key> taken = parent->TakeSubkey(name);
      ASSERT_EQ(taken.get(), made_of(name));
      EXPECT_EQ(parent->FindSubkey(name), nullptr);
      EXPECT_EQ(parent->AddSubkey(other_case(sorted[n - 2])), made_of(sorted[n - 2]));
      EXPECT_EQ(parent->AdoptSubkey(std::move(taken)), made_of(name));
    }

    std::vector<std::u16string> got;
    for (const auto& [folded, sub] : parent->Subkeys()) got.push_back(sub->name);
    EXPECT_EQ(got, sorted);
    const std::string text = reg::HiveText(top);
    if (first_text.empty()) first_text = text;
    EXPECT_EQ(text, first_text);

    // The same through the files: a hive written in this order, and an import.
    std::string file = "Windows Registry Editor Version 5.00\n\n";
    for (const std::u16string& name : o.names) {
      file += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + Ascii(name) + "]\n\n";
    }
    {
      SandboxRoot sandbox;
      WriteFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg", file);
      os::UniqueRegKey k;
      ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, u"SOFTWARE", os::kKeyRead, &k), 0u);
      got.clear();
      std::u16string name;
      for (std::uint32_t i = 0; os::RegEnumKey(k.get(), i, &name) == 0; ++i) got.push_back(name);
      EXPECT_EQ(got, sorted);
    }
    const std::string imported = HiveAfterImport("", file, false);
    if (first_import.empty()) first_import = imported;
    EXPECT_EQ(imported, first_import);
    EXPECT_EQ(HiveAfterImport("", file, true), first_import);
  }
}

// Keys taken out in any order leave the rest found, in order and written alike; a name taken
// out and added again gets a new key in its old place, and so does one added out of order.
TEST(RegistryPosix, SubkeysTakenOutInAnyOrderLeaveTheRestInOrder) {
  std::vector<std::u16string> sorted;
  for (int i = 0; i < 3000; ++i) {
    const std::string digits = std::to_string(10000 + i).substr(1);
    sorted.push_back(u"k" + std::u16string(digits.begin(), digits.end()));
  }
  const std::size_t n = sorted.size();
  struct Order {
    const char* name;
    std::vector<std::size_t> taken;  // positions in `sorted`, every other one
  } orders[] = {{"ascending", {}}, {"descending", {}}, {"shuffled", {}}};
  for (std::size_t i = 0; i < n; i += 2) orders[0].taken.push_back(i);
  orders[1].taken.assign(orders[0].taken.rbegin(), orders[0].taken.rend());
  for (std::size_t i = 0; i < n / 2; ++i) orders[2].taken.push_back(orders[0].taken[i * 1237 % (n / 2)]);

  std::string first_text;
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    SoftwareTree tree(sorted);
    reg::Key& top = tree.top;
    reg::Key* parent = tree.parent;
    const std::vector<reg::Key*>& made = tree.made;
    int wrong = 0;
    for (std::size_t at : o.taken) {
      std::unique_ptr<reg::Key> taken = parent->TakeSubkey(sorted[at]);
      wrong += taken.get() != made[at] || parent->FindSubkey(sorted[at]) != nullptr ||
               parent->TakeSubkey(sorted[at]) != nullptr;
      // Its neighbour that stays is still found.
      wrong += parent->FindSubkey(sorted[at + 1]) != made[at + 1];
    }
    EXPECT_EQ(wrong, 0);
    // Added again: the first of them in its old place, and one name below every other.
    reg::Key* again = parent->AddSubkey(sorted[0]);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(parent->FindSubkey(sorted[0]), again);
    EXPECT_EQ(parent->AddSubkey(sorted[0]), again);
    parent->AddSubkey(u"a");
    std::vector<std::u16string> got, expected = {u"a", sorted[0]};
    for (std::size_t i = 1; i < n; i += 2) expected.push_back(sorted[i]);
    for (const auto& [folded, sub] : parent->Subkeys()) got.push_back(sub->name);
    EXPECT_EQ(got, expected);
    const std::string text = reg::HiveText(top);
    if (first_text.empty()) first_text = text;
    EXPECT_EQ(text, first_text);
  }
}

// A deleted value leaves the others in their order, each found under its name; set again, it
// comes last.
TEST(RegistryPosix, ADeletedValueLeavesTheOthersInOrder) {
  reg::Key k;
  for (const char16_t* n : {u"a", u"B", u"c", u"D", u"e"}) k.SetValue({n, os::kRegDword, {1, 0, 0, 0}});
  EXPECT_TRUE(k.DeleteValue(u"b"));
  EXPECT_FALSE(k.DeleteValue(u"B"));
  EXPECT_TRUE(k.DeleteValue(u"A"));
  k.SetValue({u"b", os::kRegSz, {}});
  k.SetValue({u"C", os::kRegBinary, {7}});
  std::vector<std::u16string> names;
  for (const reg::Value& v : k.Values()) {
    names.push_back(v.name);
    const reg::Value* found = k.FindValue(v.name);
    EXPECT_EQ(found, &v) << Ascii(v.name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"c", u"D", u"e", u"b"}));
  ASSERT_NE(k.FindValue(u"c"), nullptr);
  EXPECT_EQ(k.FindValue(u"c")->data, std::vector<std::uint8_t>{7});
  EXPECT_EQ(k.FindValue(u"a"), nullptr);
}

// A handle's enumeration of subkeys in any order of indices, with the hive changed halfway, gives
// the names of the hive as it is at each call; another handle's walk does not disturb it.
TEST(RegistryPosix, SubkeysEnumerateByIndexInAnyOrder) {
  SandboxRoot sandbox;
  std::vector<std::u16string> names;
  os::UniqueRegKey k, other;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\E", os::kKeyAllAccess, &k), 0u);
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\E", os::kKeyRead, &other), 0u);
  std::string file = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\E]\n\n";
  for (int i = 0; i < 40; ++i) {
    const std::string n = "k" + std::to_string(100 + 2 * i);
    names.emplace_back(n.begin(), n.end());
    file += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\E\\" + n + "]\n\n";
  }
  WriteFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg", file);
  auto name_at = [](os::RegKey key, std::uint32_t i) {
    std::u16string n;
    return os::RegEnumKey(key, i, &n) == 0 ? n : u"(none)";
  };
  int checked = 0;
  for (const std::uint32_t i : {0u, 1u, 2u, 7u, 7u, 3u, 39u, 0u, 20u, 21u}) {
    EXPECT_EQ(name_at(k.get(), i), names[i]) << i;
    EXPECT_EQ(name_at(other.get(), 39 - i), names[39 - i]) << i;
    ++checked;
  }
  EXPECT_EQ(name_at(k.get(), 40), u"(none)");
  // k101 goes between the first two: from index 1 on, every name moves one place.
  os::UniqueRegKey added;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\E\\k101", os::kKeyAllAccess, &added), 0u);
  names.insert(names.begin() + 1, u"k101");
  for (const std::uint32_t i : {22u, 23u, 1u, 2u, 40u}) {
    EXPECT_EQ(name_at(k.get(), i), names[i]) << i;
    ++checked;
  }
  EXPECT_EQ(checked, 15);
}

TEST(RegistryPosix, WritersAtTheSameTimeLoseNothing) {
  SandboxRoot sandbox;
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      os::UniqueRegKey k;
      ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\W", os::kKeyAllAccess, &k), 0u);
      for (int i = 0; i < kEach; ++i) {
        // Thread and step make each name unique, such as 2-17, so no writer replaces another's
        // value and a missing one means a lost update.
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_EQ(os::RegSetDwordValue(k.get(), std::u16string(n.begin(), n.end()).c_str(), i), 0u);
      }
    });
  }
  for (auto& th : threads) th.join();
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\W", os::kKeyRead, &k), 0u);
  // The count is also the index of the next value, so the loop ends at the first index that has
  // none: 160 if nothing was lost.
  int count = 0;
  std::u16string name;
  while (os::RegEnumValue(k.get(), static_cast<std::uint32_t>(count), &name, nullptr, nullptr) == 0) ++count;
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace

namespace {

std::u16string Chain(std::size_t n) {
  std::u16string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? u"\\k" : u"k";
  return s;
}

// What the text cannot keep is refused when it would be made: before, such keys were made with
// 0, dropped at the next read, and their handles answered 1018 from then on.
TEST(RegistryPosix, KeysTheHiveCannotKeepAreRefusedWhenMade) {
  SandboxRoot sandbox;
  os::UniqueRegKey deep;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, Chain(300).c_str(), os::kKeyAllAccess, &deep), 0u);
  const struct {
    const char* name;
    os::RegKey base;
    std::u16string subkey;
  } refused[] = {
      {"300 below a 300-deep handle", deep.get(), Chain(300)},
      {"513 levels", os::kHkeyLocalMachine, Chain(513)},
      {"512 below the current user's SID", os::kHkeyCurrentUser, Chain(512)},
      {"lone high surrogate", os::kHkeyLocalMachine, u"SOFTWARE\\x\xD800y"},
      {"lone low surrogate at the end", os::kHkeyLocalMachine, u"SOFTWARE\\x\xDC00"},
      {"line break", os::kHkeyLocalMachine, u"SOFTWARE\\a\nb"},
  };
  for (const auto& c : refused) {
    os::UniqueRegKey k;
    EXPECT_EQ(os::RegCreateKeyEx(c.base, c.subkey.c_str(), os::kKeyAllAccess, &k),
              os::kErrorInvalidParameter)
        << c.name;
    EXPECT_FALSE(k) << c.name;
  }
  EXPECT_EQ(os::RegSetDwordValue(deep.get(), u"v\xD800", 1), os::kErrorInvalidParameter);
  // What may be kept is: the deepest key there may be, and a surrogate pair.
  os::UniqueRegKey ok;
  EXPECT_EQ(os::RegCreateKeyEx(deep.get(), Chain(212).c_str(), os::kKeyAllAccess, &ok), 0u);
  EXPECT_EQ(os::RegCreateKeyEx(os::kHkeyCurrentUser, Chain(511).c_str(), os::kKeyAllAccess, &ok), 0u);
  EXPECT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\\U0001F600", os::kKeyAllAccess, &ok), 0u);
  // Nothing refused was made, nothing made was lost, and the handles still work.
  EXPECT_TRUE(reg::Load(reg::Hive{}).Problems().empty());
  EXPECT_EQ(os::RegSetDwordValue(deep.get(), u"after", 1), 0u);
  os::UniqueRegKey probe;
  EXPECT_EQ(os::RegOpenKeyEx(deep.get(), Chain(212).c_str(), os::kKeyRead, &probe), 0u);
  EXPECT_EQ(os::RegOpenKeyEx(deep.get(), Chain(213).c_str(), os::kKeyRead, &probe), os::kErrorFileNotFound);
  EXPECT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\\U0001F600", os::kKeyRead, &probe), 0u);
  std::u16string name;
  std::vector<std::u16string> names;
  os::UniqueRegKey software;
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, u"SOFTWARE", os::kKeyRead, &software), 0u);
  for (std::uint32_t i = 0; os::RegEnumKey(software.get(), i, &name) == 0; ++i) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::u16string>{u"\U0001F600"});
}

// A writer killed during a write leaves its temporary; the next write of the hive removes it.
TEST(RegistryPosix, TemporariesOfDeadWritersGoAtTheNextWrite) {
  SandboxRoot sandbox;
  const auto dir = sandbox.root() / "registry";
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\T", os::kKeyAllAccess, &k), 0u);
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string stale = "HKEY_LOCAL_MACHINE.reg.tmp." + std::to_string(dead) + ".7";
  const std::string mine = "HKEY_LOCAL_MACHINE.reg.tmp." + std::to_string(::getpid()) + ".99";
  WriteFile(dir / stale, std::string(1 << 20, 'x'));
  WriteFile(dir / mine, "left by an earlier write of this process");
  WriteFile(dir / "HKEY_USERS.reg.tmp.1.1", "another hive's");
  WriteFile(dir / "HKEY_LOCAL_MACHINE.reg.tmp.notes", "not a temporary of ours");
  ASSERT_EQ(os::RegSetDwordValue(k.get(), u"v", 1), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / stale));
  EXPECT_FALSE(std::filesystem::exists(dir / mine));
  EXPECT_TRUE(std::filesystem::exists(dir / "HKEY_USERS.reg.tmp.1.1"));
  EXPECT_TRUE(std::filesystem::exists(dir / "HKEY_LOCAL_MACHINE.reg.tmp.notes"));
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Files of megabytes are read whole: every byte comes back, at and around sizes of powers of
// two, and a hive that large answers for its last value.
TEST(RegistryPosix, LargeFilesAreReadWhole) {
  SandboxRoot sandbox;
  constexpr std::size_t kTwoMb = std::size_t{2} << 20;
  const auto file = sandbox.root() / "large";
  for (const std::size_t size : {kTwoMb - 1, kTwoMb, kTwoMb + 1, 2 * kTwoMb, 5 * kTwoMb / 2 + 3}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    WriteFile(file, bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text;
    ASSERT_TRUE(reg::ReadFileBytes(fd, &text)) << size;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(size)) << size;  // read to the end
    ::close(fd);
    EXPECT_TRUE(text == bytes) << size;
  }
  std::string hive = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n";
  for (int i = 0; hive.size() < 3 * kTwoMb / 2; ++i) {
    hive += "\"v" + std::to_string(i) + "\"=\"" + std::string(40, 'x') + std::to_string(i) + "\"\n";
  }
  hive += "\"last\"=\"at the end\"\n";
  WriteFile(sandbox.root() / "registry" / "HKEY_LOCAL_MACHINE.reg", hive);
  EXPECT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\T", u"last"), u"at the end");
  EXPECT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\T", u"v0"), Wide(std::string(40, 'x') + "0"));
}

// Keys that HKEY_USERS.reg holds for an account from before it had a file of its own are
// read until the account's first write, which takes them along.
TEST(RegistryPosix, AnAccountsFirstFileTakesItsKeysAlong) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write a hive for another account";
  SandboxRoot sandbox;
  const std::string sid = os::posix::UserSid(4321);
  WriteFile(sandbox.root() / "registry" / "HKEY_USERS.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_USERS\\" + sid +
                "\\Software\\Old]\n\"v\"=\"kept\"\n\n[HKEY_USERS\\.DEFAULT]\n");
  const std::u16string key = Wide(sid) + u"\\Software\\Old";
  EXPECT_EQ(ReadString(os::kHkeyUsers, key.c_str(), u"v"), u"kept");
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyUsers, (Wide(sid) + u"\\Software\\New").c_str(),
                               os::kKeyAllAccess, &k),
            0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), u"v", u"new"), 0u);
  const auto own = sandbox.root() / "registry" / "users" / sid / (sid + ".reg");
  const std::string text = ReadFile(own);
  EXPECT_NE(text.find("\\Software\\Old]\n\"v\"=\"kept\""), std::string::npos) << text;
  EXPECT_NE(text.find("\\Software\\New]\n\"v\"=\"new\""), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u) << "root's write for an account leaves the file the account's";
  ASSERT_EQ(::stat(own.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(ReadString(os::kHkeyUsers, key.c_str(), u"v"), u"kept");
  std::vector<std::u16string> names;
  std::u16string name;
  for (std::uint32_t i = 0; os::RegEnumKey(os::kHkeyUsers, i, &name) == 0; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u".DEFAULT", Wide(sid)}));
}

}  // namespace

namespace {

// Runs `attack` in a child as uid 65534 and returns its exit code (0: every step did what it
// should; otherwise the number of the first step that did not).
int AsNobody(const std::function<int()>& attack) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(attack());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

// Another account gets a hive of its own that it may write, and nothing else: not root's
// keys, not the machine's, not a third account's, and nothing it plants in the shared folder
// is read or written for anyone else.
TEST(RegistryPosix, EachAccountWritesOnlyItsOwnHive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another account";
  SandboxRoot sandbox;
  ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
  const auto registry = sandbox.root() / "registry";
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyCurrentUser, u"Software\\Root", os::kKeyAllAccess, &k), 0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), u"v", u"root's"), 0u);
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\M", os::kKeyAllAccess, &k), 0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), u"v", u"machine's"), 0u);
  const std::string root_sid = os::posix::UserSid(0);
  const std::string nobody = os::posix::UserSid(65534);
  const std::string third = os::posix::UserSid(4242);     // squatted
  const std::string linked = os::posix::UserSid(4343);    // a link to a folder of root's
  const auto users = registry / "users";

  const int step = AsNobody([&]() -> int {
    os::UniqueRegKey mine;
    if (os::RegCreateKeyEx(os::kHkeyCurrentUser, u"Software\\Mine", os::kKeyAllAccess, &mine) != 0) return 1;
    if (os::RegSetStringValue(mine.get(), u"v", u"nobody's") != 0) return 2;
    if (ReadString(os::kHkeyCurrentUser, u"Software\\Mine", u"v") != u"nobody's") return 3;
    os::UniqueRegKey other;
    if (os::RegCreateKeyEx(os::kHkeyUsers, (Wide(root_sid) + u"\\Software\\Root").c_str(),
                           os::kKeyAllAccess, &other) != os::kErrorAccessDenied) return 4;
    if (os::RegCreateKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\M", os::kKeyAllAccess, &other) !=
        os::kErrorAccessDenied) return 5;
    if (os::RegCreateKeyEx(os::kHkeyUsers, (Wide(third) + u"\\x").c_str(), os::kKeyAllAccess,
                           &other) != os::kErrorAccessDenied) return 6;
    // No lock of another account can be held (it would hang that account's writers).
    for (const char* lock : {"HKEY_LOCAL_MACHINE.lock", "HKEY_USERS.lock"}) {
      if (::open((registry / lock).c_str(), O_RDONLY) >= 0) return 7;
    }
    // Plants in the shared folder: a folder for a third account and for root, with keys in it,
    // and a link to a folder of root's.
    for (const std::string& sid : {third, root_sid}) {
      std::filesystem::create_directory(users / sid);
      WriteFile(users / sid / (sid + ".reg"),
                "Windows Registry Editor Version 5.00\n\n[HKEY_USERS\\" + sid +
                    "\\Software\\Root]\n\"v\"=\"planted\"\n");
    }
    std::filesystem::create_directory_symlink(sandbox.root(), users / linked);
    return 0;
  });
  ASSERT_EQ(step, 0) << "the attacker's step that went wrong";

  // The account's file is its own, and root sees its keys.
  const auto own = users / nobody / (nobody + ".reg");
  struct stat st;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(ReadString(os::kHkeyUsers, (Wide(nobody) + u"\\Software\\Mine").c_str(), u"v"), u"nobody's");
  // Root's and the machine's keys are as they were; what was planted is not read.
  EXPECT_EQ(ReadString(os::kHkeyCurrentUser, u"Software\\Root", u"v"), u"root's");
  EXPECT_EQ(ReadString(os::kHkeyLocalMachine, u"SOFTWARE\\M", u"v"), u"machine's");
  os::ErrorCode rc;
  ReadString(os::kHkeyUsers, (Wide(third) + u"\\Software\\Root").c_str(), u"v", &rc);
  EXPECT_EQ(rc, os::kErrorFileNotFound);
  // Nor written for its account, nor through the link.
  for (const std::string& sid : {third, linked}) {
    os::UniqueRegKey k2;
    EXPECT_EQ(os::RegCreateKeyEx(os::kHkeyUsers, (Wide(sid) + u"\\x").c_str(), os::kKeyAllAccess, &k2),
              os::kErrorAccessDenied)
        << sid;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / (linked + ".reg")));
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / (linked + ".lock")));
  std::vector<std::u16string> names;
  std::u16string name;
  for (std::uint32_t i = 0; os::RegEnumKey(os::kHkeyUsers, i, &name) == 0; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::u16string>{Wide(root_sid), Wide(nobody)}));
}

}  // namespace
