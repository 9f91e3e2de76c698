// zivedi-korvel's record of a start, read back exactly, and zivedi-event against a named event
// of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/event.h"
#include "os/path.h"
#include "os/process.h"
#include "os/wait.h"
#include "base64_text.h"
#include "sandbox.h"
#include "start_log.h"
#include "support/text.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

namespace fs = std::filesystem;
using zivedi::korvel::StartRecord;
using zivedi::testing::Base64Text;

TEST(StartLog, ValuesOfAnyBytesReadBackFromOneLine) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const struct {
    std::string value, escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\\c\r\nd", "a\\tb\\\\c\\r\\nd"},
      {"\xE4\xB8\xAD\xC3\xA9", "\xE4\xB8\xAD\xC3\xA9"},  // UTF-8 stays as it is
      {"\xC3", "\\xC3"},                                   // cut short
      {"\xC0\x80", "\\xC0\\x80"},                          // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                 // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},        // past U+10FFFF
      {std::string("\0\x1F\x7F", 3), "\\x00\\x1F\\x7F"},
      {every, ""},
  };
  for (const auto& c : cases) {
    const std::string escaped = zivedi::korvel::EscapeValue(c.value);
    if (!c.escaped.empty()) {
      EXPECT_EQ(escaped, c.escaped);
    }
    StartRecord written;
    written.Add("before", "x");
    written.Add("value", c.value);
    written.Add("empty", "");
    const std::string line = zivedi::korvel::FormatStartLine(written);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << escaped;
    StartRecord read;
    ASSERT_TRUE(zivedi::korvel::ParseStartLine(line, &read)) << escaped;
    EXPECT_EQ(read.fields, written.fields) << escaped;
  }
  StartRecord r;
  for (const char* bad : {"no equals sign", "=value", "a=\\q", "a=\\x4", "a=\\", "a=1\tb"}) {
    EXPECT_FALSE(zivedi::korvel::ParseStartLine(bad, &r)) << bad;
  }
}

TEST(StartLog, Base64IsDecodedStrictly) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  std::string bytes;
  std::size_t bad_at = 99;
  for (std::size_t n = 0; n <= 5; ++n) {
    ASSERT_TRUE(zivedi::korvel::DecodeBase64(Base64Text(every.substr(250, n)), &bytes, &bad_at)) << n;
    EXPECT_EQ(bytes, every.substr(250, n));
  }
  ASSERT_TRUE(zivedi::korvel::DecodeBase64(Base64Text(every), &bytes, &bad_at));
  EXPECT_EQ(bytes, every);
  const struct {
    const char* text;
    std::size_t bad_at;
  } bad[] = {{"QQ=", 0}, {"QUJDQ", 4}, {"Q===", 1}, {"QQ=A", 2}, {"=QQQ", 0}, {"QQ==QUJD", 2},
             {"QU I", 2}, {"QU\xC3\xA9", 2}};
  for (const auto& b : bad) {
    EXPECT_FALSE(zivedi::korvel::DecodeBase64(b.text, &bytes, &bad_at)) << b.text;
    EXPECT_EQ(bad_at, b.bad_at) << b.text;
  }
}

// The rebuilt posix command line splits into the same arguments, by the system's own rules
// on win32 and by the os layer's on posix.
TEST(StartLog, CommandLineSplitsBackIntoItsArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/k v/korvel.exe", "-StartType:ZIVEDI", "-WFPNotify:QUJD"},
      {"k.exe", ""},
      {"k.exe", "a b", "tab\there"},
      {"k.exe", "a\"b", "a\\\\\"b", "trail\\", "tr\\ail\\ x"},
  };
  for (const auto& args : cases) {
    const std::string line = zivedi::korvel::JoinCommandLine(args);
    std::vector<std::string> split;
    for (const std::u16string& a : os::CommandLineToArgv(zivedi::Utf8StringToWstring(line))) {
      split.push_back(zivedi::WstringToUtf8String(a));
    }
    EXPECT_EQ(split, args) << line;
  }
  EXPECT_EQ(zivedi::korvel::JoinCommandLine(cases[0]),
            "\"/opt/k v/korvel.exe\" -StartType:ZIVEDI -WFPNotify:QUJD");
}

TEST(StartLog, NotificationIsTheFirstWfpNotifyArgument) {
  const struct {
    std::vector<std::string> args;
    std::string status, notify;
  } cases[] = {
      {{"k", "-StartType:ZIVEDI", "-WFPNotify:QUI="}, "ok", "AB"},
      {{"k", "-WFPNotify:"}, "ok", ""},
      {{"k", "-WFPNotify:QUI=", "-WFPNotify:QUJD"}, "ok", "AB"},
      {{"-WFPNotify:QUI="}, "absent", ""},  // the program's own name is no argument
      {{"k", "-wfpnotify:QUI="}, "absent", ""},
      {{"k", "-WFPNotify:QU"}, "not Base64 at offset 0", ""},
  };
  for (const auto& c : cases) {
    StartRecord r;
    zivedi::korvel::AddNotification(c.args, &r);
    EXPECT_EQ(r.Get("notify_status"), c.status) << c.args.back();
    EXPECT_EQ(r.Get("notify"), c.notify) << c.args.back();
  }
}

// Runs zivedi-event from beside the test with `args` (each in double quotes, which keep a
// backslash for both shells); its exit code, standard error in `err`.
int RunEventTool(const std::vector<std::string>& args, const fs::path& err) {
  const std::string tool =
      zivedi::WstringToUtf8String(os::HostExecutableDirectory()) +
#ifdef _WIN32
      "\\zivedi-event.exe";
#else
      "/zivedi-event";
#endif
  std::string command = "\"" + tool + "\"";
  for (const std::string& a : args) command += " \"" + a + "\"";
  command += " 2>\"" + err.string() + "\"";
#ifdef _WIN32
  // cmd /c takes off the first and the last quote of the whole line.
  return std::system(("\"" + command + "\"").c_str());
#else
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
#endif
}

std::string Text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EventTool, SetsTheNamedEventAndSaysWhyNot) {
  zivedi::testing::SandboxRoot root;
  const std::string name = "Local\\zivedi-event-test-" + std::to_string(zivedi::testing::CurrentPid());
  os::UniqueHandle event(os::CreateEvent(nullptr, true, false, zivedi::Utf8StringToWstring(name)));
  ASSERT_TRUE(event.valid()) << os::GetLastError();
  const fs::path err = root.dir().path() / "err.txt";

  ASSERT_EQ(os::WaitForSingleObject(event.get(), 0), os::kWaitTimeout);
  EXPECT_EQ(RunEventTool({"set", name}, err), 0) << Text(err);
  EXPECT_EQ(os::WaitForSingleObject(event.get(), 10000), os::kWaitObject0)
      << "the event was not set";

  EXPECT_EQ(RunEventTool({"set", name + "-absent"}, err), 1);
  EXPECT_NE(Text(err).find("zivedi-event: cannot open event " + name +
                           "-absent: error 2 ("),
            std::string::npos)
      << Text(err);
}

}  // namespace
