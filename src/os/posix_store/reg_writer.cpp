#include "os_posix/reg_writer.h"

#include "os/registry.h"
#include "os_posix/utf8.h"

namespace os::posix::reg {
namespace {

// A REG_SZ written as "text": exactly one NUL at its end and nothing a line cannot hold.
bool PlainString(const Value& v, std::u16string* text) {
  if (v.type != kRegSz || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  const std::size_t n = v.data.size() / 2 - 1;
  text->resize(n);
  char16_t* out = text->data();
  const std::uint8_t* d = v.data.data();
  for (std::size_t i = 0; i <= n; ++i) {
    const char16_t c = static_cast<char16_t>(d[2 * i] | d[2 * i + 1] << 8);
    if (i == n) return c == 0;
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    // Lone surrogates have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n) return false;
      const char16_t e = static_cast<char16_t>(d[2 * i + 2] | d[2 * i + 3] << 8);
      if (e < 0xDC00 || e > 0xDFFF) return false;
      out[i] = c;
      out[i + 1] = e;
      ++i;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    out[i] = c;
  }
  return false;
}

// Text as lines of UTF-16.
class LinesOut {
 public:
  explicit LinesOut(std::vector<std::u16string>* lines) : lines_(lines) {}
  void Put(char16_t c) { line_.push_back(c); }
  void Put(std::u16string_view s) { line_.append(s); }
  void Ascii(std::string_view s) { line_.append(s.begin(), s.end()); }
  void PutQuoted(std::u16string_view s) {
    line_.push_back(u'"');
    for (char16_t c : s) {
      if (c == u'\\' || c == u'"') line_.push_back(u'\\');
      line_.push_back(c);
    }
    line_.push_back(u'"');
  }
  bool PutPlainString(const Value& v) {
    if (!PlainString(v, &text_)) return false;
    PutQuoted(text_);
    return true;
  }
  void EndLine() {
    lines_->push_back(std::move(line_));
    line_.clear();
  }

 private:
  std::vector<std::u16string>* lines_;
  std::u16string line_, text_;
};

// How many UTF-16 units `s` takes in quotes.
std::size_t QuotedUnits(std::u16string_view s) {
  std::size_t units = s.size() + 2;
  for (char16_t c : s) units += c == u'\\' || c == u'"';
  return units;
}

class TextWriter {
 public:
  explicit TextWriter(LinesOut* out) : out_(*out) {}

  // `display` is the key's full name; it is used as the buffer of its subkeys' names.
  void KeyLines(const Key& key, std::u16string& display, bool include_self) {
    if (include_self) {
      out_.Put(u'[');
      out_.Put(display);
      out_.Put(u']');
      out_.EndLine();
      for (const Value& v : key.Values()) ValueLines(v);
      out_.EndLine();
    }
    for (const auto& [folded, sub] : key.Subkeys()) {
      const std::size_t keep = display.size();
      display += u'\\';
      display += sub->name;
      KeyLines(*sub, display, true);
      display.resize(keep);
    }
  }

 private:
  void ValueLines(const Value& v) {
    std::size_t column = 1;
    if (v.name.empty()) {
      out_.Put(u'@');
    } else {
      out_.PutQuoted(v.name);
      column = QuotedUnits(v.name);
    }
    out_.Put(u'=');
    ++column;
    if (out_.PutPlainString(v)) {
      out_.EndLine();
      return;
    }
    static const char kHex[] = "0123456789abcdef";
    if (v.type == kRegDword && v.data.size() == 4) {
      const std::uint32_t d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                              static_cast<std::uint32_t>(v.data[3]) << 24;
      char digits[] = "dword:00000000";
      for (int k = 0; k < 8; ++k) digits[6 + k] = kHex[(d >> (28 - 4 * k)) & 0xF];
      out_.Ascii(digits);
      out_.EndLine();
      return;
    }
    if (v.type == kRegBinary) {
      out_.Ascii("hex:");
      column += 4;
    } else {
      char type[16] = "hex(";
      std::size_t n = 4;
      bool started = false;
      for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned d = (v.type >> shift) & 0xF;
        if (d || started || shift == 0) {
          type[n++] = kHex[d];
          started = true;
        }
      }
      type[n++] = ')';
      type[n++] = ':';
      out_.Ascii(std::string_view(type, n));
      column += n;
    }
    // Wrapped as Windows does, so that a person can read long data.
    char byte[3] = {0, 0, ','};
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      byte[0] = kHex[v.data[i] >> 4];
      byte[1] = kHex[v.data[i] & 0xF];
      const bool more = i + 1 < v.data.size();
      out_.Ascii(std::string_view(byte, more ? 3 : 2));
      column += more ? 3 : 2;
      if (more && column > 76) {
        out_.Put(u'\\');
        out_.EndLine();
        out_.Ascii("  ");
        column = 2;
      }
    }
    out_.EndLine();
  }

  LinesOut& out_;
};

}  // namespace

bool TextCanHold(std::u16string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

void WriteKeyLines(const Key& key, const std::u16string& display, bool include_self,
                   std::vector<std::u16string>* lines) {
  LinesOut out(lines);
  std::u16string name = display;
  TextWriter(&out).KeyLines(key, name, include_self);
}

std::string HiveText(const Key& top) {
  std::vector<std::u16string> lines = {kHeader, u""};
  WriteKeyLines(top, top.name, !top.Values().empty(), &lines);
  return JoinUtf8(lines);
}

std::string JoinUtf8(const std::vector<std::u16string>& lines) {
  std::string out;
  for (const std::u16string& l : lines) {
    out += ToUtf8(l);
    out.push_back('\n');
  }
  return out;
}

std::string JoinUtf16(const std::vector<std::u16string>& lines) {
  std::string out = "\xFF\xFE";
  for (const std::u16string& l : lines) {
    AppendUtf16Le(l, &out);
    AppendUtf16Le(u"\r\n", &out);
  }
  return out;
}

}  // namespace os::posix::reg
