// The bencoded value: its kinds, the canonical writer and the lenient reader, also on texts
// that are damaged or built to hurt.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "peerid/bencoding.h"

namespace {

using bencoding::var;

std::string Write(const var& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

struct Read {
  var value;
  bool ok;
  bool eof;
};

Read Parse(const std::string& text) {
  std::istringstream in(text);
  Read r{var(), false, false};
  in >> r.value;
  r.ok = !in.fail();
  r.eof = in.eof();
  return r;
}

var Str(const std::string& s) {
  var v;
  v = s;
  return v;
}
var Int(std::int64_t n) {
  var v;
  v.set_integer(n);
  return v;
}

TEST(Bencoding, KindsChangeThroughTheAccessorsAndCopiesAreDeep) {
  var v;
  EXPECT_EQ(v.kind(), var::none);
  v.set_integer(5);
  // A member read through as_string on a non-dictionary: the value becomes a dictionary, the
  // member a string.
  EXPECT_EQ(v["mac"].as_string(), "");
  EXPECT_EQ(v.kind(), var::dictionary);
  EXPECT_EQ(v["mac"].kind(), var::string);
  v["list"].push_back(Int(1));
  var copy = v;
  copy["list"].as_list()[0].set_integer(2);
  copy["mac"] = std::string("changed");
  EXPECT_EQ(v["list"].as_list()[0].get_integer(), 1);
  EXPECT_EQ(v["mac"].as_string(), "");
  copy = copy;  // assignment to itself keeps the value
  EXPECT_EQ(copy["mac"].as_string(), "changed");
  v.as_list();
  EXPECT_EQ(v.kind(), var::list);
  EXPECT_TRUE(v.as_list().empty());
  v.clear();
  EXPECT_EQ(v.kind(), var::none);
}

TEST(Bencoding, WriterIsCanonical) {
  var record;
  record["serial"] = std::string("S1");
  record["mac"] = std::string("001A2B3C4D5E");
  record["hash"] = std::string("ABC");
  EXPECT_EQ(Write(record), "d4:hash3:ABC3:mac12:001A2B3C4D5E6:serial2:S1e");

  var keys;  // byte-wise key order: unsigned bytes, a prefix before its extensions
  keys["b"] = Int(1);
  keys["\xff"] = Int(2);
  keys["ab"] = Int(3);
  keys["a"] = Int(4);
  EXPECT_EQ(Write(keys), "d1:ai4e2:abi3e1:bi1e1:\xffi2ee");

  EXPECT_EQ(Write(Str("")), "0:");
  EXPECT_EQ(Write(Str(std::string("a\0b", 3))), std::string("3:a\0b", 5));
  EXPECT_EQ(Write(Int(-42)), "i-42e");
  EXPECT_EQ(Write(Int(INT64_MIN)), "i-9223372036854775808e");
  var empty_list, empty_dict;
  empty_list.as_list();
  empty_dict.as_dict();
  EXPECT_EQ(Write(empty_list), "le");
  EXPECT_EQ(Write(empty_dict), "de");
  EXPECT_EQ(Write(var()), "");
}

TEST(Bencoding, ReaderAcceptsTheLenientForms) {
  EXPECT_EQ(Parse("i042e").value, Int(42));
  EXPECT_EQ(Parse(" i +7 e").value, Int(7));
  EXPECT_EQ(Parse("i-0e").value, Int(0));
  EXPECT_EQ(Parse("0:").value, Str(""));
  EXPECT_EQ(Parse("3: ab").value, Str(" ab"));  // no skipping inside the bytes
  const Read d = Parse("d 1:b i1e 1:a i2e 1:a i3e e");
  ASSERT_TRUE(d.ok);
  var want;
  want["a"] = Int(2);  // the first of two equal keys wins
  want["b"] = Int(1);
  EXPECT_EQ(d.value, want);
  const Read l = Parse("l i1e 0: le e");
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(Write(l.value), "li1e0:lee");
  EXPECT_EQ(Parse("d+1:ai1ee").value, Parse("d1:ai1ee").value);  // a sign before a key length
}

// Each damaged text: the value left behind and whether the stream failed at the end of the
// input or on a wrong character.
TEST(Bencoding, MalformedTextsLeaveWhatWasRead) {
  struct Case {
    const char* text;
    const char* written;  // the value afterwards, written out
    bool eof;             // the failure was the end of the input
  };
  const Case cases[] = {
      {"", "", true},
      {"x", "", false},
      {"4:spa", "", true},
      {"4spam", "", false},
      {"i42", "i0e", true},
      {"i42x", "i0e", false},
      {"ie", "i0e", false},
      {"i99999999999999999999e", "i0e", false},
      {"99999999999:a", "", false},  // a length beyond 32 bits
      {"li1ei2e", "li1ei2ee", true},
      {"li1ex", "li1ee", false},
      {"l4:spa", "le", true},
      {"d1:ai1e1:b", "d1:ai1ee", true},
      {"d1:ai1e1:bx", "d1:ai1ee", false},
      {"d1ai1ee", "de", false},
      {"dxe", "de", false},
      {"di1ei2ee", "de", false},
      {"2000000000:tiny", "", true},  // announces more than it holds
      {"d-1x", "de", false},          // a negative key length without its ':'
      {"d-1", "de", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Read r = Parse(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Write(r.value), c.written);
    EXPECT_EQ(r.eof, c.eof);
  }
}

TEST(Bencoding, NegativeKeyLengthThrows) {
  EXPECT_THROW(Parse("d-1:ai1ee"), std::length_error);
  EXPECT_THROW(Parse("ld-5:e"), std::length_error);
}

TEST(Bencoding, DeepNestingFailsInsteadOfExhaustingTheStack) {
  const std::string deep(1000000, 'l');
  const Read r = Parse(deep);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.eof);  // stopped by the depth bound, not by the end of the text
  // Nesting up to the bound is read.
  const std::string ok = std::string(bencoding::kMaxDepth, 'l') +
                         std::string(bencoding::kMaxDepth, 'e');
  EXPECT_TRUE(Parse(ok).ok);
}

var Generate(std::mt19937& rng, int depth) {
  const int kind = static_cast<int>(rng() % (depth > 3 ? 3 : 5));
  var v;
  switch (kind) {
    case 0: v.set_integer(static_cast<std::int64_t>(rng()) << 32 | rng()); break;
    case 1: v.set_integer(-static_cast<std::int64_t>(rng() % 1000)); break;
    case 2: {
      std::string s(rng() % 40, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      v = s;
      break;
    }
    case 3: {
      v.as_list();
      for (unsigned n = rng() % 5; n > 0; --n) v.push_back(Generate(rng, depth + 1));
      break;
    }
    default: {
      v.as_dict();
      for (unsigned n = rng() % 5; n > 0; --n) {
        std::string key(rng() % 6, '\0');
        for (char& c : key) c = static_cast<char>(rng());
        v[key.c_str()] = Generate(rng, depth + 1);  // a key given as a C string ends at a NUL
      }
      break;
    }
  }
  return v;
}

TEST(Bencoding, WrittenValuesReadBackEqual) {
  std::mt19937 rng(12);
  int nested = 0;
  for (int i = 0; i < 300; ++i) {
    const var v = Generate(rng, 0);
    nested += v.kind() == var::list || v.kind() == var::dictionary;
    const std::string text = Write(v);
    const Read r = Parse(text);
    ASSERT_TRUE(r.ok) << i;
    ASSERT_EQ(r.value, v) << i;
    ASSERT_EQ(Write(r.value), text) << i;
  }
  EXPECT_GT(nested, 50);  // the generator made containers, not only scalars
}

}  // namespace
