// The monitor's own checks of what the module sends: every fault it must name, and the texts it
// must accept as they are.
#include <gtest/gtest.h>

#include <string>

#include "monitor_protocol.h"

namespace {

// Writes the low byte first and passes each unit on unchecked, so a test can also encode a lone
// surrogate: D800 becomes 00 D8.
std::string Utf16Le(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(MonitorProtocol, HeaderBytesAreLittleEndian) {
  const std::string p = monitor::Packet("abc", 4);
  // A header of 16 bytes and a body of 3.
  ASSERT_EQ(p.size(), 19u);
  EXPECT_EQ(p.substr(0, 16), std::string("\xEF\xB3\xBF\xB1\x82\x7B\x00\x00"
                                         "\x03\x00\x00\x00\x04\x00\x00\x00",
                                         16));
  EXPECT_EQ(p.substr(16), "abc");
  // The last three bytes are not listed and so are zero, which makes the type 01 00 00 00, that is
  // 1.
  unsigned char raw[16] = {0xEF, 0xB3, 0xBF, 0xB1, 0x82, 0x7B, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1};
  const monitor::Header h = monitor::DecodeHeader(raw);
  EXPECT_EQ(h.magic, monitor::kMagic);
  EXPECT_EQ(h.length, -1) << "the length is signed";
  EXPECT_EQ(h.type, 1u);
}

// A notice body is the channel in UTF-16LE with exactly one NUL, at its end. In the odd-length
// row, four characters take 8 bytes and the single extra byte makes the 9 of the message.
TEST(MonitorProtocol, ConnectNotice) {
  struct Case {
    std::string body;
    bool ok;
    // The exact text expected in the result, empty for the accepted row; it doubles as the label
    // of a failing check.
    const char* why;
  } cases[] = {
      {Utf16Le(u"CHAN") + std::string(2, '\0'), true, ""},
      {Utf16Le(u"CHAN"), false, "no terminating NUL"},
      {std::string(2, '\0'), false, "empty channel id"},
      {Utf16Le(u"CH") + std::string(2, '\0') + Utf16Le(u"AN") + std::string(2, '\0'), false,
       "NUL inside the channel id"},
      {Utf16Le(u"CHAN") + std::string(1, '\0'), false, "odd byte count 9 for UTF-16LE"},
      {Utf16Le(u"\xD800") + std::string(2, '\0'), false, "lone surrogate at character 0"},
  };
  for (const auto& c : cases) {
    const monitor::Checked r = monitor::CheckConnectNotice(c.body);
    EXPECT_EQ(r.ok, c.ok) << c.why;
    EXPECT_EQ(r.why, c.why);
    if (c.ok) {
      // The channel comes back as narrow text without its terminator.
      EXPECT_EQ(r.channel, "CHAN");
    }
  }
}

// The rejected rows each break one rule of an otherwise acceptable message: the order of lines, a
// value, a line end or the shape of a line. Line numbers in the expected texts count from 1.
TEST(MonitorProtocol, SubscriptionLinesKeysAndOrder) {
  // Holds each kind of line in its required order. Cutting its last two characters, as a row below
  // does, leaves one CR LF where two are required.
  const std::u16string good =
      u"session: S\r\nmode: download\r\nenable: true\r\n"
      u"process: path=\\device\\a.exe, \\device\\b.exe; key={A}, {B}\r\n"
      u"filter: extblacklist=exe, zip; mime=; minsize=1024\r\nsubscribe: url, size\r\n\r\n";
  // Shows that the process line may be absent and covers the other accepted values, monitor and
  // false.
  const std::u16string no_process =
      u"session: S\r\nmode: monitor\r\nenable: false\r\nfilter: hostwhitelist=a\r\n"
      u"subscribe: url\r\n\r\n";
  struct Case {
    std::u16string text;
    const char* why;  // empty: accepted
  } cases[] = {
      {good, ""},
      {no_process, ""},
      {good.substr(0, good.size() - 2), "does not end in CR LF CR LF"},
      {u"session: S\r\nenable: true\r\nmode: download\r\nfilter: a=\r\nsubscribe: u\r\n\r\n",
       "line 2 is \"enable: \", expected \"mode: \""},
      {u"session: S\r\nmode: upload\r\nenable: true\r\nfilter: a=\r\nsubscribe: u\r\n\r\n",
       "mode \"upload\""},
      {u"session: S\r\nmode: download\r\nenable: yes\r\nfilter: a=\r\nsubscribe: u\r\n\r\n",
       "enable \"yes\""},
      {u"session: S\r\nmode: download\r\nenable: true\r\nfilter: a=\r\n\r\n",
       "no \"subscribe: \" line"},
      {u"session: S\r\nmode: download\r\nenable: true\r\nfilter: a=\r\nsubscribe: u\r\n"
       u"extra: x\r\n\r\n",
       "line 6 is \"extra: \", expected the end"},
      {u"session: S\r\nmode: download\r\nenable: true\nfilter: a=\r\nsubscribe: u\r\n\r\n",
       "line 3 holds a lone CR, LF or NUL"},
      {u"session: S\r\nmode: download\r\n\r\nenable: true\r\nfilter: a=\r\nsubscribe: u\r\n\r\n",
       "line 3 is empty before the end"},
      {u"session: S\r\nmode: download\r\nenable: true\r\nprocess: a.exe\r\nfilter: a=\r\n"
       u"subscribe: u\r\n\r\n",
       "process line is not \"path=...; key=...\""},
      {u"session: S\r\nmode: download\r\nenable: true\r\nfilter: none\r\nsubscribe: u\r\n\r\n",
       "filter line has no \"name=\""},
  };
  for (const auto& c : cases) {
    const monitor::Checked r = monitor::CheckSubscription(Utf16Le(c.text));
    // A row expects success exactly when its fault text is empty.
    EXPECT_EQ(r.ok, *c.why == '\0') << c.why;
    EXPECT_EQ(r.why, c.why);
  }
  const monitor::Checked r = monitor::CheckSubscription(Utf16Le(no_process));
  EXPECT_EQ(r.channel, "S");
  // The summary joins the lines with a bar and leaves out the empty one that closes the message.
  EXPECT_EQ(r.summary,
            "session: S | mode: monitor | enable: false | filter: hostwhitelist=a | subscribe: url");
}

// Accepts several key=list pairs on one line. A value without an equals sign and a missing line
// are reported as different faults.
TEST(MonitorProtocol, SubUrlFilterMessage) {
  EXPECT_TRUE(monitor::CheckSubUrlFilter(
                  Utf16Le(u"session: S\r\nsuburlfilter: {A}=x/y, z; {B}=w\r\n\r\n"))
                  .ok);
  EXPECT_EQ(monitor::CheckSubUrlFilter(Utf16Le(u"session: S\r\nsuburlfilter: none\r\n\r\n")).why,
            "suburlfilter line has no \"key=\"");
  EXPECT_EQ(monitor::CheckSubUrlFilter(Utf16Le(u"session: S\r\n\r\n")).why,
            "no \"suburlfilter: \" line");
}

// Notification bodies are plain bytes, not UTF-16. The session text may stand after other text but
// has to be in the first line, and that line has to end in CR LF.
TEST(MonitorProtocol, NotificationAsTheModuleSplitsIt) {
  struct Case {
    // The row with the NUL passes 13 as its size, because the string would otherwise end at the
    // NUL and lose its CR LF.
    std::string body;
    bool ok;
    std::string channel;
  } cases[] = {
      {"session: C\r\nurl: x", true, "C"},
      {"session: C\r\n", true, "C"},
      {"xx session: C\r\nrest", true, "C"},
      {"session: C", false, ""},
      {"url: x\r\nsession: C\r\n", false, ""},
      {std::string("session: C\0\r\n", 13), false, ""},  // read up to the first NUL
  };
  for (const auto& c : cases) {
    const monitor::Checked r = monitor::CheckNotification(c.body);
    EXPECT_EQ(r.ok, c.ok) << r.summary;
    if (c.ok) {
      EXPECT_EQ(r.channel, c.channel);
    }
  }
  // The session line is put in front and the text is taken over as it is, with no line end added.
  EXPECT_EQ(monitor::NotificationBody("C", "a\r\nb"), "session: C\r\na\r\nb");
}

// The backslashes are doubled for C++: the first input is the six characters a\r\nb and turns into
// four, a, CR, LF, b. Escapes other than r, n and the backslash are refused, as is a backslash at
// the end.
TEST(MonitorProtocol, Escapes) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  } cases[] = {
      {"a\\r\\nb", true, "a\r\nb"}, {"back\\\\slash", true, "back\\slash"}, {"plain", true, "plain"},
      {"tab\\t", false, ""},         {"end\\", false, ""},
  };
  for (const auto& c : cases) {
    std::string out, why;
    EXPECT_EQ(monitor::Unescape(c.in, &out, &why), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    } else {
      // The wording is left open; a refusal just has to give some reason.
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(MonitorProtocol, MissingLinesOfANotification) {
  struct Case {
    const char* text;
    const char* missing;
  } cases[] = {
      {"url: a\r\nprocessname: b.exe\r\n", ""},
      {"filename: x\nurl: a\nprocessname: b\r\n", ""},
      {"url: a\r\nprocessname: b.exe", "no CR LF after its processname: line"},
      {"url: a\r\n", "no processname: line"},
      {"processname: b.exe\r\n", "no url: line"},
      {"the url: a, processname: b", "no url: line and no processname: line"},
      {"", "no url: line and no processname: line"},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor::MissingLines(c.text), c.missing) << c.text;
}

TEST(MonitorProtocol, PeersTextsArePrintedWithoutControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \t tab, \xE4\xB8\xAD and \xF0\x9F\x98\x80", "plain \t tab, \xE4\xB8\xAD and \xF0\x9F\x98\x80"},
      {"\x1B]0;title\x07\x1B[2J", "\\x1B]0;title\\x07\\x1B[2J"},
      {"cr\rlf\nnul" + std::string(1, '\0') + "del\x7F", "cr\\rlf\\nnul\\x00del\\x7F"},
      {"C1 \xC2\x9B" "31m, NBSP \xC2\xA0", "C1 \\xC2\\x9B31m, NBSP \xC2\xA0"},
      {"bare \x9B, cut \xE4\xB8, overlong \xC0\xAF, surrogate \xED\xA0\x80",
       "bare \\x9B, cut \\xE4\\xB8, overlong \\xC0\\xAF, surrogate \\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) {
    const std::string once = monitor::Printable(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(monitor::Printable(once), once) << "printing twice changes " << once;
  }
  // What a peer sent, in every checked message's summary and channel.
  const std::string esc = Utf16Le(u"CH\x1B[31m\x009B") + std::string(2, '\0');
  EXPECT_EQ(monitor::CheckConnectNotice(esc).summary, "CH\\x1B[31m\\xC2\\x9B");
  const monitor::Checked sub = monitor::CheckSubUrlFilter(
      Utf16Le(u"session: S\x07\r\nsuburlfilter: k=\x1B\r\n\r\n"));
  EXPECT_EQ(sub.summary, "session: S\\x07 | suburlfilter: k=\\x1B");
}

}  // namespace
