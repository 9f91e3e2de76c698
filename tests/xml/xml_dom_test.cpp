#include "xml/xml_dom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"
#include "temp_dir.h"

namespace {

using vex::xml::node_ref;
using vex::xml::xml_dom_parser;
using vex::xml::xml_element;
using zivedi::testing::TempDir;

std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }

// Binary mode and the explicit length keep line ends and NUL bytes as given, which the line-end
// and NUL cases depend on.
void WriteBytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir.path() / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "could not write " << name;
}

// Loads `bytes` from a file; the result of load_from_file, the root when there is one.
struct Loaded {
  bool ok = false;
  node_ref<xml_element> root;
};
Loaded Load(const std::string& bytes) {
  TempDir dir;
  WriteBytes(dir, "doc.xml", bytes);
  xml_dom_parser parser;
  EXPECT_TRUE(parser.create());
  Loaded l;
  l.ok = parser.load_from_file(dir.U16("doc.xml"));
  // Read even after a failed load, because the malformed-input test looks at the partial root.
  l.root = parser.root();
  return l;
}

// The element at a path of child indexes below the root.
node_ref<xml_element> At(node_ref<xml_element> e, std::vector<std::uint32_t> path) {
  // An empty path gives the starting element itself, and a missing child ends the walk with an
  // empty reference instead of a dereference of null.
  for (std::uint32_t i : path) {
    if (!e) break;
    e = e->child(i);
  }
  return e;
}

TEST(XmlDom, TextIsTheRunsDirectlyInsideJoined) {
  struct Case {
    const char* what;
    std::string doc;
    std::vector<std::uint32_t> path;
    std::u16string text;
    // Only a child element divides the text: "a<c>inner</c>b" has two runs in r, and two children
    // with blanks around them give three. Comments, CDATA sections and references leave a run
    // whole.
    std::uint32_t runs;
  } cases[] = {
      {"runs around a child", "<r>a<c>inner</c>b</r>", {}, u"ab", 2},
      {"the child's own text", "<r>a<c>inner</c>b</r>", {0}, u"inner", 1},
      {"indentation is text", "<r>\n  <c/>\n  <c/>\n</r>", {}, u"\n  \n  \n", 3},
      {"no character data", "<r><c/></r>", {}, u"", 0},
      {"references and entities stay in one run",
       "<r>x&#65;y&amp;z&#x4E2D;</r>",
       {},
       u"xAy&z\u4E2D",
       1},
      {"a comment does not split a run", "<r>a<!-- c -->b</r>", {}, u"ab", 1},
      {"CDATA section", "<r>a<![CDATA[<b>&]]>c</r>", {}, u"a<b>&c", 1},
      {"blanks kept", "<r>  x  </r>", {}, u"  x  ", 1},
      {"UTF-8", "<r>\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80</r>", {}, u"\u00E9\u4E2D\U0001F600", 1},
      {"line ends normalised by expat", "<r>a\r\nb</r>", {}, u"a\nb", 1},
  };
  for (const auto& c : cases) {
    Loaded l = Load(c.doc);
    ASSERT_TRUE(l.ok) << c.what;
    node_ref<xml_element> e = At(l.root, c.path);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(U8(e->text()), U8(c.text)) << c.what;
    EXPECT_EQ(e->cdata_count(), c.runs) << c.what;
  }
}

TEST(XmlDom, ChildrenInOrderAndNoneAtChildCount) {
  Loaded l = Load("<root><a/>text<b><x/></b><ns:c/></root>");
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.root->name(), u"root");
  ASSERT_EQ(l.root->child_count(), 3u);
  EXPECT_EQ(l.root->child(0)->name(), u"a");
  EXPECT_EQ(l.root->child(1)->name(), u"b");
  EXPECT_EQ(l.root->child(2)->name(), u"ns:c");  // no namespace processing
  EXPECT_EQ(l.root->child(1)->child_count(), 1u);
  // With three children, index 3 is the first past the end. It gives an empty reference, as does
  // the largest possible index, so no range check is needed before the call.
  EXPECT_FALSE(l.root->child(3));
  EXPECT_FALSE(l.root->child(0xFFFFFFFFu));
  EXPECT_FALSE(l.root->child(0)->child(0));
}

TEST(XmlDom, AttributesByName) {
  Loaded l = Load("<r><e z=\"1\" a=\"x &amp; &#x4E2D;\" name=\"\"/><plain/></r>");
  ASSERT_TRUE(l.ok);
  node_ref<xml_element> e = l.root->child(0);
  ASSERT_TRUE(e->get_attribute(u"a"));
  EXPECT_EQ(*e->get_attribute(u"a"), u"x & \u4E2D");
  EXPECT_EQ(*e->get_attribute(u"z"), u"1");
  // A present but empty attribute gives a pointer to an empty string; null is kept for an absent
  // one.
  ASSERT_TRUE(e->get_attribute(u"name"));
  EXPECT_EQ(*e->get_attribute(u"name"), u"");
  // Names are compared with case, and an element sees just its own attributes, not those of a
  // child or a sibling.
  EXPECT_EQ(e->get_attribute(u"Z"), nullptr);
  EXPECT_EQ(e->get_attribute(u"missing"), nullptr);
  EXPECT_EQ(l.root->child(1)->get_attribute(u"a"), nullptr);
  EXPECT_EQ(l.root->get_attribute(u"z"), nullptr);
}

TEST(XmlDom, ByteSizeCountsNameTextAttributesAndPieces) {
  Loaded l = Load("<r a=\"xy\">hi</r>");
  ASSERT_TRUE(l.ok);
  // Has to come before byte_size: until the text is asked for, its two characters are not counted
  // and the first term would be 4 + 2 = 6 instead of 10.
  EXPECT_EQ(l.root->text(), u"hi");
  // element 4 + 2 * (1 + 2); attribute list 4 + 72 + 2 + 4; one piece 4 + 4.
  EXPECT_EQ(l.root->byte_size(), 10u + 82u + 8u);
}

// Runs are joined as they come: the estimate still counts each run as a piece of its own, and
// the joined text only once it was asked for.
TEST(XmlDom, ByteSizeCountsEveryRunAndTheTextOnceAskedFor) {
  Loaded l = Load("<r>a<c/>b</r>");
  ASSERT_TRUE(l.ok);
  // r 4 + 2; its runs (4 + 2) twice; c 4 + 2.
  EXPECT_EQ(l.root->byte_size(), 6u + 12u + 6u);
  EXPECT_EQ(l.root->text(), u"ab");
  EXPECT_EQ(l.root->byte_size(), 6u + 12u + 6u + 4u);
  // Taking the text also drops the runs, so the estimate falls from 28 to 12: the 12 bytes of runs
  // and the 4 of joined text are gone, and r and c remain.
  EXPECT_EQ(l.root->take_text(), u"ab");
  EXPECT_EQ(l.root->cdata_count(), 0u);
  EXPECT_EQ(l.root->byte_size(), 6u + 6u);
}

// Text that crosses the 16384-byte blocks, at a multi-byte character and at a reference.
TEST(XmlDom, TextAcrossBlockBoundariesIsOneRun) {
  const std::size_t block = xml_dom_parser::kBlockSize;
  const std::string head = "<r><t>";
  // The head has 6 bytes and 16376 letters follow, so each piece starts at offset 16382. The
  // three-byte character and both references are cut after two bytes; "x" fits in the first block
  // and is the plain case.
  for (const std::string& straddler : {std::string("\xE4\xB8\xAD"), std::string("&#x4E2D;"),
                                       std::string("&amp;"), std::string("x")}) {
    // The straddling piece starts two bytes before the end of the first block.
    std::string doc = head + std::string(block - head.size() - 2, 'a') + straddler +
                      std::string(block, 'b') + "</t></r>";
    Loaded l = Load(doc);
    ASSERT_TRUE(l.ok) << straddler;
    node_ref<xml_element> t = l.root->child(0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->cdata_count(), 1u) << straddler;
    std::u16string expect = std::u16string(block - head.size() - 2, u'a') +
                            (straddler == "&amp;" ? u"&"
                             : straddler == "x"   ? u"x"
                                                  : u"\u4E2D") +
                            std::u16string(block, u'b');
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 32761
    // characters.
    EXPECT_TRUE(t->text() == expect) << straddler;
  }
}

TEST(XmlDom, Gb2312ThroughTheUnknownEncodingHook) {
  // The same double-byte characters stand in an attribute value, in text and in an element name,
  // so the conversion is checked in all three places.
  const std::string body = "<r n=\"\xD6\xD0\">\xD6\xD0\xCE\xC4<\xCE\xC4/></r>";  // 中文
  Loaded l = Load("<?xml version=\"1.0\" encoding=\"gb2312\"?>" + body);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(U8(l.root->text()), U8(u"\u4E2D\u6587"));
  EXPECT_EQ(*l.root->get_attribute(u"n"), u"\u4E2D");
  ASSERT_EQ(l.root->child_count(), 1u);
  EXPECT_EQ(l.root->child(0)->name(), u"\u6587");

  // The encoding name has to match exactly: other capitals of the same name fail the load just as
  // other encodings do.
  for (const char* name : {"GB2312", "Gb2312", "gbk", "big5", "x-unknown"}) {
    Loaded bad = Load(std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?>" + body);
    EXPECT_FALSE(bad.ok) << name;
  }
}

TEST(XmlDom, EmptyCutOffMalformedAndMissingFiles) {
  struct Case {
    const char* what;
    std::string doc;
    bool ok;
    std::optional<std::u16string> root;  // none: no root element
    std::uint32_t root_children;
  } cases[] = {
      {"empty file", "", true, std::nullopt, 0},
      {"only a declaration", "<?xml version=\"1.0\"?>\n", true, std::nullopt, 0},
      {"cut off in the root: the complete children stay", "<r><a>1</a><b>2</b><c>part", true, u"r",
       2},
      {"cut off in a start tag", "<r><a/><b x=\"1", true, u"r", 1},
      {"cut off in the root's start tag", "<r x=", true, std::nullopt, 0},
      {"cut off in a start tag longer than a block",
       "<r><a/><b x=\"" + std::string(40 * 1024, 'x'), true, u"r", 1},
      {"mismatched tags", "<r><a></b></r>", false, u"r", 0},
      {"two roots", "<r/><s/>", false, u"r", 0},
      {"text before the root", "text<r/>", false, std::nullopt, 0},
      {"invalid UTF-8", "<r>\xC3\x28</r>", false, u"r", 0},
      {"a NUL byte", std::string("<r>a\0b</r>", 10), false, u"r", 0},
      {"duplicate attribute", "<r a=\"1\" a=\"2\"/>", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Loaded l = Load(c.doc);
    EXPECT_EQ(l.ok, c.ok) << c.what;
    if (!c.ok) {
      // The partial tree is not to be used; it has no document.
      if (l.root) {
        EXPECT_FALSE(l.root->document()) << c.what;
      }
      continue;
    }
    if (l.root) {
      EXPECT_TRUE(l.root->document()) << c.what;
    }
    ASSERT_EQ(static_cast<bool>(l.root), c.root.has_value()) << c.what;
    if (!l.root) continue;
    EXPECT_EQ(l.root->name(), *c.root) << c.what;
    EXPECT_EQ(l.root->child_count(), c.root_children) << c.what;
  }

  TempDir dir;
  xml_dom_parser parser;
  ASSERT_TRUE(parser.create());
  EXPECT_FALSE(parser.load_from_file(dir.U16("missing.xml")));
  EXPECT_FALSE(parser.load_from_file(dir.U16()));  // a folder
  EXPECT_FALSE(parser.root());
}

TEST(XmlDom, TreeAndDocumentOutliveTheParser) {
  TempDir dir;
  WriteBytes(dir, "doc.xml", "<r><a><b>deep</b></a></r>");
  // Declared outside both scopes below, so that first the parser and then the root can go away
  // while this reference stays.
  node_ref<xml_element> b;
  {
    node_ref<xml_element> root;
    {
      xml_dom_parser parser;
      ASSERT_TRUE(parser.create());
      ASSERT_TRUE(parser.load_from_file(dir.U16("doc.xml")));
      root = parser.root();
    }
    ASSERT_TRUE(root->document());
    EXPECT_EQ(root->document()->path(), dir.U16("doc.xml"));
    // The file declares no encoding, so this is the default.
    EXPECT_EQ(root->document()->encoding(), u"utf-8");
    b = root->child(0)->child(0);
    EXPECT_EQ(b->document().get(), root->document().get());
  }
  // Only the subtree is held now; it keeps its document.
  EXPECT_EQ(b->ref_count(), 1);
  EXPECT_EQ(b->text(), u"deep");
  ASSERT_TRUE(b->document());
  EXPECT_EQ(b->document()->ref_count(), 1);
  EXPECT_EQ(b->document()->path(), dir.U16("doc.xml"));
}

TEST(XmlDom, DeepNestingLoadsAndGoesAwayWithoutRecursion) {
  // Deep enough that a destructor or a walk that called itself once per level would be likely to
  // exhaust the stack.
  const int depth = 200000;
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  doc += "x";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  Loaded l = Load(doc);
  ASSERT_TRUE(l.ok);
  node_ref<xml_element> e = l.root;
  int levels = 1;
  // Counting starts at 1 for the root and ends at the innermost element, which has text but no
  // child.
  while (e->child_count() == 1) {
    e = e->child(0);
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(e->text(), u"x");
  // The estimate includes all descendants, so this call also has to get through every level.
  EXPECT_GT(l.root->byte_size(), 0u);
}

TEST(XmlDom, HostileDocumentsAreRefusedOrHarmless) {
  TempDir dir;
  WriteBytes(dir, "secret.txt", "SECRET");
  // The external subset carries the same marker word as the text file, so one search finds a leak
  // from either.
  WriteBytes(dir, "ext.dtd", "<!ENTITY leak \"SECRET\">");
  const std::string secret = (dir.path() / "secret.txt").string();

  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lol\">";
  // Each entity refers ten times to the one before, so l10 would expand to 10^10 copies of "lol",
  // about 30 GB. The load has to fail before that.
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r>&l10;</r>";
  Loaded l = Load(laughs);
  EXPECT_FALSE(l.ok) << "entity expansion was not stopped";

  // External entities and an external subset: nothing outside the document is read.
  const std::string docs[] = {
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secret + "\">]><r>&e;</r>",
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r a=\"x\">&e;</r>",
      "<!DOCTYPE r SYSTEM \"" + (dir.path() / "ext.dtd").string() + "\"><r>&leak;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + (dir.path() / "ext.dtd").string() +
          "\"> %p;]><r>&leak;</r>",
  };
  for (const std::string& doc : docs) {
    Loaded d = Load(doc);
    // Refusing the document is as good as loading it without the outside content; only the marker
    // in the root's text is a failure.
    if (d.ok && d.root) {
      EXPECT_EQ(d.root->text().find(u"SECRET"), std::u16string::npos) << doc;
    }
  }
}

}  // namespace
