#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZIVEDIDownload/config.h"
#include "config_test_util.h"

namespace {

using ::testing::ElementsAre;
using zivedi::ConfigParseError;
using zivedi::CZivediConfig;
using zivedi::SubUrlFilterMap;
using zivedi::XmlCfgData;
using zivedi::testing::Messages;
using zivedi::testing::TempDir;
using zivedi::testing::TraceCapture;
using zivedi::testing::U8;
using zivedi::testing::WriteDoc;

// Handed to Messages together with kOp to pick out the parser's own trace records; both must match
// what the parser traces, or the message lists compared below change.
const std::u16string kUnit = u".\\Config";
const std::u16string kOp = u"CZivediConfig::ParseConfigXml";

// Puts quotes around each item so that a list with one empty item, [''], differs from an empty
// list, []. Two items a and b give ['a','b'].
template <class C>
std::string Items(const C& items) {
  std::string s = "[";
  // The string starts as the bracket alone, so a size above 1 means an item is already in and a
  // comma is due.
  for (const auto& i : items) s += (s.size() > 1 ? "," : "") + ("'" + U8(i) + "'");
  return s + "]";
}
// Writes the keys in the container's own iteration order, which the expected texts depend on: they
// list the keys alphabetically. A key with an empty list still shows, as ie:[] does.
template <class M>
std::string Map(const M& m) {
  std::string s = "{";
  for (const auto& [k, v] : m) s += (s.size() > 1 ? " " : "") + U8(k) + ":" + Items(v);
  return s + "}";
}

// The whole outcome of one read, in one line.
struct Outcome {
  bool ok = false;
  // Overwritten through the reference that Parse passes on; -1 survives if the parser leaves it
  // alone.
  ConfigParseError error = -1;
  std::string text;
};
// The directory, the containers and the file belong to this one call, so no row sees what an
// earlier row left.
Outcome Parse(const std::string& doc) {
  TempDir dir;
  XmlCfgData cfg;
  SubUrlFilterMap sub;
  Outcome o;
  // The path returned by WriteDoc is a temporary; it lives until the end of this full expression,
  // which covers the parser's use of the pointer.
  o.ok = CZivediConfig::ParseConfigXml(WriteDoc(dir, "c.xml", doc).c_str(), cfg, sub, o.error);
  // Built whether or not the read succeeded, so failing rows also pin what is left in the
  // containers. P and F are the two plain lists, M and S the two maps.
  o.text = "P" + Items(cfg.processVector) + " F" + Items(cfg.cbFieldList) + " M" +
           Map(cfg.filtersMap) + " S" + Map(sub);
  return o;
}

// A document whose required sections are there, around `body`.
std::string Doc(const std::string& body, const std::string& root = "config") {
  // The body goes in front of the stock browsers and fields sections. As the last section of a
  // name wins, a row that wants its own browsers or fields to count has to spell out the whole
  // document instead.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">\n" + body +
         "\n<browsers><b>chrome</b></browsers>\n<fields><f>url</f></fields>\n</" + root + ">";
}
// One known entry is enough to keep filtersMap from being empty, which would fail the read. Rows
// about other sections use it as filler.
const char* kMinimal = "<filters><minsize>1</minsize></filters>";

// Each row pins one rule about which sections and items count. Names are matched by exact letter
// case and only directly below the root. Repeated lists inside one filters section keep the first
// non-empty one, whereas repeated filters, browsers or fields sections keep the last.
TEST(FilterConfig, Documents) {
  struct Case {
    const char* what;
    std::string doc;
    // False as soon as P, F or M ends up empty; an empty S is fine, as most rows show.
    bool ok;
    // A mimelist comes out under the key mime, the other lists under their element name. The
    // elements minsize and monitorftp hold their text as a single item, blanks included, so a line
    // break between the tags is kept as an item.
    std::string text;
  } cases[] = {
      {"any root name", Doc(kMinimal, "x"), true, "P['chrome'] F['url'] M{minsize:['1']} S{}"},
      {"the usual lists",
       Doc("<filters>\n  <mimelist>\n    <mime>application/zip</mime>\n"
           "    <mime>application/x-rar</mime>\n  </mimelist>\n"
           "  <extblacklist><e>exe</e></extblacklist><extwhitelist><e>zip</e></extwhitelist>\n"
           "  <attachmentblacklist><a>x</a></attachmentblacklist>\n"
           "  <attachmentwhitelist><a>y</a></attachmentwhitelist>\n"
           "  <hostblacklist><h>b.example</h></hostblacklist>\n"
           "  <hostwhitelist><h>w.example</h></hostwhitelist>\n"
           "  <minsize>1024</minsize><monitorftp>0</monitorftp><other><o>1</o></other>\n"
           "</filters>"),
       true,
       "P['chrome'] F['url'] M{attachmentblacklist:['x'] attachmentwhitelist:['y'] "
       "extblacklist:['exe'] extwhitelist:['zip'] hostblacklist:['b.example'] "
       "hostwhitelist:['w.example'] mime:['application/zip','application/x-rar'] "
       "minsize:['1024'] monitorftp:['0']} S{}"},
      {"names in other letter case are ignored",
       Doc("<Filters><minsize>9</minsize></Filters><filters><MimeList><m>a</m></MimeList>"
           "<minsize>1</minsize></filters><Browsers><b>ie</b></Browsers>"),
       true, "P['chrome'] F['url'] M{minsize:['1']} S{}"},
      {"an empty mimelist adds no key, an empty minsize one empty item",
       Doc("<filters><mimelist>  </mimelist><minsize/><monitorftp>\n</monitorftp></filters>"), true,
       "P['chrome'] F['url'] M{minsize:[''] monitorftp:['\n']} S{}"},
      {"the first non-empty list of a name wins",
       Doc("<filters><mimelist><m>a</m></mimelist><mimelist><m>b</m><m>c</m></mimelist>"
           "<hostblacklist/><hostblacklist><h>h1</h></hostblacklist>"
           "<minsize>1</minsize><minsize>2</minsize></filters>"),
       true, "P['chrome'] F['url'] M{hostblacklist:['h1'] mime:['a'] minsize:['1']} S{}"},
      {"the last filters section wins",
       Doc("<filters><mimelist><m>a</m></mimelist></filters><filters><minsize>5</minsize>"
           "</filters>"),
       true, "P['chrome'] F['url'] M{minsize:['5']} S{}"},
      {"a last filters section with nothing known empties the map",
       Doc("<filters><minsize>5</minsize></filters><filters><MinSize>1</MinSize></filters>"), false,
       "P['chrome'] F['url'] M{} S{}"},
      {"items keep blanks, repeats, and only their own text",
       Doc("<filters><extblacklist><e> .exe</e><e> .exe</e><e>a<n>nested</n>b</e><e/>"
           "</extblacklist></filters>"),
       true, "P['chrome'] F['url'] M{extblacklist:[' .exe',' .exe','ab','']} S{}"},
      {"the last browsers and fields win, in document order",
       "<c><filters><minsize>1</minsize></filters><browsers><b>ie</b></browsers>"
       "<browsers><x>b</x><y>a</y><x>b</x></browsers><fields><f>1</f></fields>"
       "<fields><f>2</f><f>3</f></fields></c>",
       true, "P['b','a','b'] F['2','3'] M{minsize:['1']} S{}"},
      {"no fields", "<c><filters><minsize>1</minsize></filters><browsers><b>ie</b></browsers></c>",
       false, "P['ie'] F[] M{minsize:['1']} S{}"},
      {"an empty last browsers section",
       "<c><filters><minsize>1</minsize></filters><browsers><b>ie</b></browsers>"
       "<fields><f>u</f></fields><browsers>\n</browsers></c>",
       false, "P[] F['u'] M{minsize:['1']} S{}"},
      {"sections below other elements are ignored",
       "<c><wrap><filters><minsize>1</minsize></filters><browsers><b>ie</b></browsers>"
       "<fields><f>u</f></fields></wrap></c>",
       false, "P[] F[] M{} S{}"},
      {"sub-URL filters",
       Doc(std::string(kMinimal) +
           "<suburlfilters>\n  <e name=\"chrome\"><u>/a</u><u> /b </u></e>\n"
           "  <e name=\"ie\"/>\n  <e name=\"chrome\"><u>/dup</u></e>\n"
           "  <e><u>/no-name</u></e>\n</suburlfilters>"),
       true, "P['chrome'] F['url'] M{minsize:['1']} S{chrome:['/a',' /b '] ie:[]}"},
      {"a later section with entries replaces, one without keeps",
       Doc(std::string(kMinimal) +
           "<suburlfilters><e name=\"a\"><u>1</u></e></suburlfilters>"
           "<suburlfilters><e name=\"b\"><u>2</u></e></suburlfilters>"
           "<suburlfilters>\n</suburlfilters><suburlfilters><e><u>3</u></e></suburlfilters>"),
       true, "P['chrome'] F['url'] M{minsize:['1']} S{b:['2']}"},
  };
  for (const auto& c : cases) {
    Outcome o = Parse(c.doc);
    EXPECT_EQ(o.ok, c.ok) << c.what;
    // Also 0 for the rows with ok false: a readable document that lacks a section fails through
    // the return value, not through a code.
    EXPECT_EQ(o.error, 0) << c.what;
    EXPECT_EQ(o.text, c.text) << c.what;
  }
}

TEST(FilterConfig, TokensLongerThanABlockAreReadWherever) {
  const std::string doc =
      Doc("<filters><mimelist><m>application/zip</m></mimelist><minsize>1</minsize></filters>\n"
          "<suburlfilters><e name=\"chrome\"><u>/a</u></e></suburlfilters>");
  const Outcome plain = Parse(doc);
  ASSERT_TRUE(plain.ok);
  ASSERT_EQ(plain.text,
            "P['chrome'] F['url'] M{mime:['application/zip'] minsize:['1']} S{chrome:['/a']}");
  const auto variants = zivedi::testing::WithLongTokens(doc);
  ASSERT_FALSE(variants.empty());
  for (const auto& v : variants) {
    const Outcome o = Parse(v.doc);
    EXPECT_TRUE(o.ok) << v.what;
    EXPECT_EQ(o.error, 0) << v.what;
    EXPECT_EQ(o.text, plain.text) << v.what;
  }
}

// Ties each kind of failure to its code and its exact trace sequence. Enter and Leave frame the
// list in each row, so an early exit that skips Leave would be noticed.
TEST(FilterConfig, FailuresGiveTheirCodeAndMessages) {
  TempDir dir;
  const std::u16string good = WriteDoc(dir, "good.xml", Doc(kMinimal));
  // A file of zero bytes gets past loading and fails at the missing root, hence code 5 and not 4.
  const std::u16string empty = WriteDoc(dir, "empty.xml", "");
  const std::u16string broken = WriteDoc(dir, "broken.xml", "<c><filters></c>");
  const std::u16string upper =
      WriteDoc(dir, "gb.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?>" + Doc(kMinimal));
  // Nothing is written under this name, so the directory exists and the file does not.
  const std::u16string missing = dir.U16("missing.xml");
  // The directory itself: it passes the existence check that yields code 2 and fails one step
  // later, when it is loaded.
  const std::u16string folder = dir.U16();
  // Expected in each failing row after the specific message, because the check for empty results
  // still runs when an earlier step has failed.
  const std::string empty_msg = "2 processVector or filtersMap or cbFieldList is empty!";
  struct Case {
    const char* what;
    // A raw pointer, so that one row can pass null. The others point into the strings above, which
    // must outlive the table.
    const char16_t* path;
    bool ok;
    ConfigParseError error;
    std::vector<std::string> messages;
  } cases[] = {
      {"read", good.c_str(), true, 0, {"4 Enter!", "4 Leave!"}},
      {"null path",
       nullptr,
       false,
       1,
       {"4 Enter!", "2 lpFilePath is null!", empty_msg, "4 Leave!"}},
      {"no file",
       missing.c_str(),
       false,
       2,
       {"4 Enter!", "2 xmlfile is not exist! lpFilePath = " + U8(missing), empty_msg, "4 Leave!"}},
      {"not well-formed",
       broken.c_str(),
       false,
       4,
       {"4 Enter!", "2 load_from_file failed!", empty_msg, "4 Leave!"}},
      {"an encoding expat does not know",
       upper.c_str(),
       false,
       4,
       {"4 Enter!", "2 load_from_file failed!", empty_msg, "4 Leave!"}},
      {"a folder",
       folder.c_str(),
       false,
       4,
       {"4 Enter!", "2 load_from_file failed!", empty_msg, "4 Leave!"}},
      {"no root element", empty.c_str(), false, 5, {"4 Enter!", empty_msg, "4 Leave!"}},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the messages of earlier rows out of the comparison.
    TraceCapture capture;
    XmlCfgData cfg;
    SubUrlFilterMap sub;
    ConfigParseError error = -1;
    EXPECT_EQ(CZivediConfig::ParseConfigXml(c.path, cfg, sub, error), c.ok) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // Compares the full list in order, so an extra or repeated message fails as well.
    EXPECT_EQ(Messages(capture, kUnit, kOp), c.messages) << c.what;
  }
}

// A nameless entry costs only itself: the read succeeds, the entry after it is stored, and one
// message names the skipped element.
TEST(FilterConfig, EntryWithoutNameIsSkippedWithARecord) {
  TempDir dir;
  TraceCapture capture;
  XmlCfgData cfg;
  SubUrlFilterMap sub;
  ConfigParseError error = -1;
  const auto path =
      WriteDoc(dir, "c.xml",
               Doc(std::string(kMinimal) + "<suburlfilters><item other=\"x\"><u>1</u></item>"
                                           "<e name=\"ie\"><u>2</u></e></suburlfilters>"));
  EXPECT_TRUE(CZivediConfig::ParseConfigXml(path.c_str(), cfg, sub, error));
  // Checked before the lookup below, since operator[] on a map would insert a missing key and
  // change the size.
  EXPECT_EQ(sub.size(), 1u);
  EXPECT_THAT(sub[u"ie"], ElementsAre(u"2"));
  EXPECT_THAT(Messages(capture, kUnit, kOp),
              ElementsAre("4 Enter!", "2 suburlfilters child without name skipped! element = item",
                          "4 Leave!"));
}

// Checks that double-byte text is decoded both in a filter item and in a browser item, and that
// different kinds of character data within one element end up in one string.
TEST(FilterConfig, Gb2312DocumentAndTextsAsWritten) {
  TempDir dir;
  XmlCfgData cfg;
  SubUrlFilterMap sub;
  ConfigParseError error = -1;
  // 浏览器 in code page 936, a character reference and markup-like text in CDATA.
  const auto path = WriteDoc(dir, "c.xml",
                             "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<c>"
                             "<filters><mimelist><m>\xE4\xAF\xC0\xC0\xC6\xF7</m>"
                             "<m>&#x41;<![CDATA[<&>]]></m></mimelist></filters>"
                             "<browsers><b>\xE4\xAF\xC0\xC0\xC6\xF7</b></browsers>"
                             "<fields><f>url</f></fields></c>");
  ASSERT_TRUE(CZivediConfig::ParseConfigXml(path.c_str(), cfg, sub, error));
  // Six bytes make three characters: E4 AF is U+6D4F, C0 C0 is U+89C8 and C6 F7 is U+5668.
  EXPECT_THAT(cfg.processVector, ElementsAre(u"\u6D4F\u89C8\u5668"));
  // In the second item the reference &#x41; gives A and the CDATA part gives <&> unchanged; joined
  // they are A<&>.
  EXPECT_THAT(cfg.filtersMap[u"mime"], ElementsAre(u"\u6D4F\u89C8\u5668", u"A<&>"));
}

}  // namespace
