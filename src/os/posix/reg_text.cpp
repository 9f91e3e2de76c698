#include "reg_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fold_case.h"
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include "os/codepage.h"
#include "os/registry.h"
#include "utf8.h"

namespace os::posix::reg {
namespace {

// The line breaks of a text in their order, found sixteen bytes at a time where the machine
// can: lines of a hive are short, and a search per line costs more than its bytes.
class LineBreaks {
 public:
  // `from`: where to start.
  explicit LineBreaks(std::string_view s, std::size_t from = 0) : s_(s), at_(from) {}
  // The next '\n', or the text's size when there is none left.
  std::size_t Next() {
    while (mask_ == 0) {
      if (at_ >= s_.size()) return s_.size();
      base_ = at_;
#ifdef __SSE2__
      if (at_ + 16 <= s_.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + at_));
        mask_ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        at_ += 16;
        continue;
      }
#endif
      const std::size_t stop = std::min(at_ + 16, s_.size());
      for (std::size_t i = at_; i < stop; ++i) {
        if (s_[i] == '\n') mask_ |= 1u << (i - at_);
      }
      at_ = stop;
    }
    const std::size_t at = base_ + static_cast<std::size_t>(__builtin_ctz(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  std::string_view s_;
  std::size_t at_, base_ = 0;
  unsigned mask_ = 0;  // breaks of the block at base_ not given yet
};

std::string_view TrimBytes(std::string_view s);

// The file's lines one at a time. A UTF-8 line is widened into a buffer that the next line
// reuses; `bad` tells that it had bytes that are not UTF-8 (its text then shows U+FFFD for
// them, for the message only).
class LineSource {
 public:
  // `lines_only`: bytes of lines from the middle of a UTF-8 file, no mark to look for.
  explicit LineSource(std::string_view bytes, bool lines_only = false) {
    if (lines_only) {
      bytes_ = bytes;
      return;
    }
    if (HasUtf16LeMark(bytes)) {
      utf16_ = true;
      all_ = FromUtf16Le(bytes.substr(2));
      return;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    bytes_ = bytes;
  }

  bool AtEnd() const { return pos_ >= (utf16_ ? all_.size() : bytes_.size()); }

  // The next line's bytes as they stand, without its '\n': UTF-8 files only.
  bool PeekRaw(std::string_view* raw) {
    if (utf16_ || AtEnd()) return false;
    const void* nl = std::memchr(bytes_.data() + pos_, '\n', bytes_.size() - pos_);
    peek_end_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes_.data())
                   : bytes_.size();
    *raw = bytes_.substr(pos_, peek_end_ - pos_);
    return true;
  }
  void SkipPeeked() { pos_ = peek_end_ + 1; }
  // The lines from here up to a key line (its first byte but blanks is '[') or the end, taken:
  // their bytes as one view (without the last line break), how many there are, and whether the
  // last that is not blank ends in '\'. UTF-8 files only.
  bool TakeUntilKey(std::string_view* taken, std::size_t* count, bool* open) {
    if (utf16_ || AtEnd()) return false;
    LineBreaks breaks(bytes_, pos_);
    const std::size_t start = pos_;
    std::size_t end = pos_;
    *count = 0;
    *open = false;
    while (pos_ < bytes_.size()) {
      const std::size_t nl = breaks.Next();
      const std::string_view t = TrimBytes(bytes_.substr(pos_, nl - pos_));
      if (!t.empty() && t.front() == '[') break;
      if (!t.empty()) *open = t.back() == '\\';
      end = nl;
      pos_ = nl + 1;
      ++*count;
    }
    *taken = bytes_.substr(start, end - start);
    return *count != 0;
  }
  std::size_t Mark() const { return pos_; }
  void Reset(std::size_t mark) { pos_ = mark; }

  // The next line; false at the end.
  bool Next(std::u16string_view* text, bool* bad) {
    if (AtEnd()) return false;
    *bad = false;
    if (utf16_) {
      std::size_t end = all_.find(u'\n', pos_);
      if (end == std::u16string::npos) end = all_.size();
      *text = std::u16string_view(all_).substr(pos_, end - pos_);
      pos_ = end + 1;
      return true;
    }
    std::size_t end = bytes_.find('\n', pos_);
    if (end == std::string_view::npos) end = bytes_.size();
    // A line longer than an int can count is not one of ours: it reads as damaged.
    const std::string_view line = bytes_.substr(pos_, std::min<std::size_t>(end - pos_, 0x7FFFFFFF));
    const bool cut = line.size() != end - pos_;
    pos_ = end + 1;
    if (buffer_.size() < line.size()) buffer_.resize(std::max(line.size(), 2 * buffer_.size()));
    char16_t* out = buffer_.data();
    std::size_t n = line.size();
    if (IsAscii(line)) {
      for (std::size_t i = 0; i < line.size(); ++i) out[i] = static_cast<unsigned char>(line[i]);
    } else {
      const int got = MultiByteToWideChar(kCodePageUtf8, kMbErrInvalidChars, line.data(),
                                          static_cast<int>(line.size()), out,
                                          static_cast<int>(line.size()));
      if (got == 0) {
        *bad = true;
        replaced_ = FromUtf8(line);
        *text = replaced_;
        return true;
      }
      n = static_cast<std::size_t>(got);
    }
    *bad = cut;
    if (cut) {
      replaced_.assign(out, n);
      *text = replaced_;
      return true;
    }
    *text = std::u16string_view(out, n);
    return true;
  }

 private:
  static bool IsAscii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i) {
      if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    }
    return true;
  }

  bool utf16_ = false;
  std::u16string all_;     // a UTF-16 file, whole
  std::string_view bytes_;  // a UTF-8 file
  std::size_t pos_ = 0;
  std::size_t peek_end_ = 0;
  std::u16string buffer_;
  std::u16string replaced_;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// '\r' counts as blank at both ends, so lines ended by "\r\n" and split at '\n' come out the same
// as those ended by '\n' alone.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == u'\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimBytes(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  if (s.size() > 40) out += "...";
  return out;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// A quoted string at s[*pos] (which is '"'): \\ and \" are escapes, any other backslash is kept
// as it stands. False when the closing quote is missing.
bool ReadQuoted(std::u16string_view s, std::size_t* pos, std::u16string* out) {
  out->clear();
  std::size_t run = *pos + 1;  // the text not yet copied starts here
  for (std::size_t i = run; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'"') {
      out->append(s.substr(run, i - run));
      *pos = i + 1;
      return true;
    }
    if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
      out->append(s.substr(run, i - run));
      run = ++i;  // the escaped character starts the next run
    }
  }
  return false;
}

// "xx,xx,..." with blanks allowed around the bytes and a trailing comma. Every byte has two
// digits: a lone digit is a byte cut off, not a byte of its own.
bool ReadHexBytes(std::u16string_view s, std::vector<std::uint8_t>* out, std::string* why) {
  out->clear();
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) return true;
    const int hi = HexDigit(s[i]);
    const int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      *why = "a hex byte of two digits expected at \"" + Narrow(s.substr(i)) + "\"";
      return false;
    }
    out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    i += 2;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) return true;
    if (s[i] != u',') {
      *why = "a comma expected at \"" + Narrow(s.substr(i)) + "\"";
      return false;
    }
    ++i;
  }
}

// `text` and a NUL as UTF-16LE bytes.
void StringBytes(std::u16string_view text, std::vector<std::uint8_t>* out) {
  out->resize(2 * text.size() + 2);
  std::uint8_t* d = out->data();
  for (char16_t c : text) {
    *d++ = static_cast<std::uint8_t>(c);
    *d++ = static_cast<std::uint8_t>(c >> 8);
  }
  d[0] = d[1] = 0;
}

// The quoted ASCII string at r[*i] (just after its opening quote), as ReadQuoted reads it,
// widened into `out` (room for r.size() units; null: only measured); *i ends on the closing
// quote. False when the string is not all ASCII or not closed.
struct QuotedAscii {
  std::size_t size = 0;
  bool lone_backslash = false;  // a backslash kept as it stands: the writer doubles it
  bool cr = false, nul = false;
};

#ifdef __SSE2__
// The bytes of a block that a quoted ASCII string cannot take as they stand: a quote, a
// backslash, a CR, a NUL or a byte that is not ASCII.
inline unsigned SpecialBytes(__m128i v) {
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_setzero_si128())));
  return static_cast<unsigned>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(v));  // top bit: not ASCII
}
#endif

// Most of a value line is plain runs between escapes: sixteen bytes a step where the machine
// can. A block is widened whole before its first special byte is known: `out` has room for it,
// as no unit is written past the input's position.
bool ReadQuotedAscii(std::string_view r, std::size_t* at, char16_t* out, QuotedAscii* q) {
  const char* p = r.data();
  const std::size_t n = r.size();
  std::size_t i = *at, size = 0;
  while (true) {
#ifdef __SSE2__
    if (out) {
      for (; i + 16 <= n;) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
        const unsigned mask = SpecialBytes(v);
        if (mask) {
          const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
          i += k;
          size += k;
          break;
        }
        i += 16;
        size += 16;
      }
    } else {
      // Only measured: the escapes of a block are taken from its mask, without loading again.
      for (; i + 16 <= n;) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        unsigned mask = SpecialBytes(v);
        unsigned done = 0;  // bytes of the block taken
        while (mask) {
          const auto k = static_cast<unsigned>(__builtin_ctz(mask));
          const char c = p[i + k];
          if (c == '"' || static_cast<unsigned char>(c) >= 0x80) {
            done = k;
            break;
          }
          if (c == '\\') {
            if (k == 15) {  // its pair, if any, is in the next block
              done = k;
              break;
            }
            const char e = p[i + k + 1];
            if (e == '\\' || e == '"') {
              --size;  // two bytes, one unit
              mask &= ~(3u << k);
              continue;
            }
            q->lone_backslash = true;
          }
          q->cr |= c == '\r';
          q->nul |= c == 0;
          mask &= mask - 1;
        }
        if (mask) {
          i += done;
          size += done;
          break;
        }
        i += 16;
        size += 16;
      }
    }
#endif
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c == '\r' || c == 0 || c >= 0x80) break;
      if (out) out[size] = static_cast<char16_t>(c);
      ++size;
    }
    if (i >= n) return false;
    char c = p[i];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c == '\\') {
      if (i + 1 < n && (p[i + 1] == '\\' || p[i + 1] == '"')) {
        c = p[++i];
      } else {
        q->lone_backslash = true;
      }
    }
    q->cr |= c == '\r';
    q->nul |= c == 0;
    if (out) out[size] = static_cast<char16_t>(c);
    ++size;
    ++i;
  }
  q->size = size;
  *at = i;
  return true;
}

// A value line of plain ASCII, "NAME"="TEXT" or "NAME"=dword:XXXXXXXX with nothing around it
// but a "\r" at its end, read as the general reader reads it. `canonical`: the line is what
// the writer writes for the value. The buffers only grow.
// `data` holds the value's data after Read(r, true), and after Read(r, false) of a line that is
// not canonical: the data of a canonical line is left to PlainLineData.
struct PlainLine {
  static_assert(std::endian::native == std::endian::little, "REG_SZ data is UTF-16LE");
  std::u16string name;
  std::u16string data;  // its bytes are the value's data
  std::size_t name_size = 0, data_size = 0;  // data_size in bytes
  std::uint32_t type = 0;
  bool canonical = false;
  std::string_view text;  // the line without its "\r"

  const std::uint8_t* Bytes() const { return reinterpret_cast<const std::uint8_t*>(data.data()); }

  // The writer writes the default value as @.
  static bool Canonical(const QuotedAscii& q, bool unwritable, std::size_t names) {
    return !q.lone_backslash && !unwritable && names != 0;
  }

  bool Read(std::string_view r, bool with_data) {
    if (!r.empty() && r.back() == '\r') r.remove_suffix(1);
    const std::size_t n = r.size();
    if (n < 4 || r[0] != '"' || n > 0x7FFFFFFF) return false;
    if (name.size() < n) name.resize(std::max(n, 2 * name.size()));
    if (data.size() < n + 1) data.resize(std::max(n + 1, 2 * data.size()));
    std::size_t i = 1;
    QuotedAscii q;
    if (!ReadQuotedAscii(r, &i, name.data(), &q)) return false;
    const std::size_t names = q.size;
    if (names > kMaxValueNameLength || i + 2 >= n || r[i + 1] != '=') return false;
    // TextCanHold refuses a CR in a name.
    bool unwritable = q.cr;
    i += 2;
    if (r[i] == '"') {
      if (r[n - 1] != '"') return false;
      ++i;
      const std::size_t from = i;
      if (!ReadQuotedAscii(r, &i, with_data ? data.data() : nullptr, &q)) return false;
      if (i != n - 1) return false;  // text after the closing quote
      // The writer gives these as hex(1).
      unwritable |= q.cr || q.nul;
      if (!with_data && !Canonical(q, unwritable, names)) {
        std::size_t again_at = from;
        QuotedAscii again;
        ReadQuotedAscii(r, &again_at, data.data(), &again);
      }
      data[q.size] = 0;
      data_size = 2 * (q.size + 1);
      type = kRegSz;
    } else if (n - i == 14 && r.substr(i, 6) == "dword:") {
      std::uint32_t v = 0;
      for (i += 6; i < n; ++i) {
        const int d = HexDigit(static_cast<unsigned char>(r[i]));
        if (d < 0) return false;
        unwritable |= r[i] >= 'A' && r[i] <= 'F';  // the writer's digits are small
        v = v << 4 | static_cast<std::uint32_t>(d);
      }
      std::memcpy(data.data(), &v, 4);
      data_size = 4;
      type = kRegDword;
    } else {
      return false;
    }
    name_size = names;
    canonical = Canonical(q, unwritable, names);
    text = r;
    return true;
  }
};

// Reads the text line by line and tells the sink; its buffers serve every line, so that a
// line costs no allocation of its own.
class Reader {
 public:
  explicit Reader(Sink* sink) : sink_(sink) {}

  void Problem(std::size_t line, std::string what) { sink_->OnProblem(line, std::move(what)); }

  void KeyLine(std::u16string_view s, std::size_t line) {
    in_key_ = false;
    const std::size_t close = s.rfind(u']');
    if (close == std::u16string_view::npos) {
      Problem(line, "a key line without its closing ]; the key and its values are left out");
      return;
    }
    if (!Trim(s.substr(close + 1)).empty()) {
      Problem(line, "text after the key's closing ]; the key and its values are left out");
      return;
    }
    std::u16string_view name = s.substr(1, close - 1);
    bool remove = false;
    if (!name.empty() && name.front() == u'-') {
      remove = true;
      name.remove_prefix(1);
    }
    if (!SplitKeyPath(name, &parts_) || parts_.empty()) {
      Problem(line, "a key name with an empty or over-long part; the key and its values are left out");
      return;
    }
    Root root;
    if (!ParseRoot(parts_.front(), &root)) {
      Problem(line, "unknown root \"" + Narrow(parts_.front()) +
                        "\"; the key and its values are left out");
      return;
    }
    parts_.erase(parts_.begin());
    if (parts_.size() > kMaxKeyDepth) {
      Problem(line, "a key more than 512 levels deep; the key and its values are left out");
      return;
    }
    in_key_ = !remove;
    defer_ = true;
    sink_->OnKey(root, parts_, remove, line);
  }

  void ValueLine(std::u16string_view s, std::size_t line) {
    if (!in_key_) {
      Problem(line, "a value outside a readable key; left out");
      return;
    }
    std::size_t pos = 0;
    name_.clear();
    if (s.front() == u'@') {
      pos = 1;
    } else if (!ReadQuoted(s, &pos, &name_)) {
      Problem(line, "a value name without its closing quote; left out");
      return;
    }
    if (name_.size() > kMaxValueNameLength) {
      Problem(line, "a value name longer than 16383 characters; left out");
      return;
    }
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    if (pos == s.size() || s[pos] != u'=') {
      Problem(line, "a value without '='; left out");
      return;
    }
    std::string why;
    const std::u16string_view data = Trim(s.substr(pos + 1));
    if (data == u"-") {
      sink_->OnDeleteValue(name_, line);
      return;
    }
    std::uint32_t type = 0;
    if (!ReadData(data, &type, &why)) {
      Problem(line, "value \"" + Narrow(name_) + "\": " + why + "; left out");
      return;
    }
    sink_->OnValue(name_, type, data_, line);
  }

  // Whether the file's first line was the header. `values_only`: lines below a key, as
  // OnValueLines gave them.
  bool Run(std::string_view bytes, bool values_only = false);

  // The lines up to the next key line handed to the sink unread, when the sink wants that and
  // reading them apart gives what reading them here would: the next key line is not taken
  // into a value that goes on past its line's end.
  bool DeferValues(LineSource& lines, std::size_t* next) {
    const std::size_t mark = lines.Mark();
    std::string_view taken;
    std::size_t count = 0;
    bool open = false;  // the last line that is not blank ends in '\'
    if (!lines.TakeUntilKey(&taken, &count, &open)) return false;
    if (open && !lines.AtEnd()) {
      lines.Reset(mark);
      defer_ = false;  // read below this key as always
      return false;
    }
    sink_->OnValueLines(taken);
    *next += count;
    return true;
  }

  // A value line of plain ASCII as the writer writes it, read straight from its bytes: hives
  // are mostly such lines, and widening each to UTF-16 first costs more than reading it.
  // False, with nothing told, for any other line: the general reader then reads it, with the
  // same result for these.
  bool PlainValueLine(std::string_view r, std::size_t line) {
    if (!plain_.Read(r, false)) return false;
    const std::u16string_view name(plain_.name.data(), plain_.name_size);
    if (plain_.canonical) {
      sink_->OnValueLine(name, plain_.type, plain_.text, line);
    } else {
      sink_->OnValue(name, plain_.type, std::span<const std::uint8_t>(plain_.Bytes(), plain_.data_size),
                     line);
    }
    return true;
  }

 private:
  // The data after '=' of a value line, but for "-", into data_.
  bool ReadData(std::u16string_view s, std::uint32_t* type, std::string* why) {
    if (!s.empty() && s.front() == u'"') {
      std::size_t pos = 0;
      if (!ReadQuoted(s, &pos, &text_)) {
        *why = "the string has no closing quote";
        return false;
      }
      if (!Trim(s.substr(pos)).empty()) {
        *why = "text after the string's closing quote";
        return false;
      }
      *type = kRegSz;
      StringBytes(text_, &data_);
      return true;
    }
    if (StartsWithNoCase(s, u"dword:")) {
      std::u16string_view digits = Trim(s.substr(6));
      std::uint32_t v = 0;
      if (digits.empty() || digits.size() > 8) {
        *why = "a dword needs 1 to 8 hex digits";
        return false;
      }
      for (char16_t c : digits) {
        const int d = HexDigit(c);
        if (d < 0) {
          *why = "a dword needs 1 to 8 hex digits";
          return false;
        }
        v = v << 4 | static_cast<std::uint32_t>(d);
      }
      *type = kRegDword;
      data_ = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      return true;
    }
    if (StartsWithNoCase(s, u"hex")) {
      std::size_t i = 3;
      std::uint32_t t = kRegBinary;
      if (i < s.size() && s[i] == u'(') {
        const std::size_t close = s.find(u')', i);
        if (close == std::u16string_view::npos || close == i + 1 || close - i - 1 > 8) {
          *why = "a hex(TYPE) needs 1 to 8 hex digits of type";
          return false;
        }
        t = 0;
        for (std::size_t k = i + 1; k < close; ++k) {
          const int d = HexDigit(s[k]);
          if (d < 0) {
            *why = "a hex(TYPE) needs 1 to 8 hex digits of type";
            return false;
          }
          t = t << 4 | static_cast<std::uint32_t>(d);
        }
        i = close + 1;
      }
      if (i >= s.size() || s[i] != u':') {
        *why = "a colon expected after hex";
        return false;
      }
      *type = t;
      return ReadHexBytes(s.substr(i + 1), &data_, why);
    }
    *why = "unknown data \"" + Narrow(s) + "\"";
    return false;
  }

  Sink* sink_;
  bool in_key_ = false;  // a key header was read and is usable
  bool defer_ = true;    // the lines below it may be handed on unread
  std::vector<std::u16string> parts_;
  std::u16string name_, text_, logical_;
  std::vector<std::uint8_t> data_;
  PlainLine plain_;
};

bool IsValueStart(std::u16string_view s) { return !s.empty() && (s.front() == u'"' || s.front() == u'@'); }

bool Reader::Run(std::string_view bytes, bool values_only) {
  LineSource lines(bytes, values_only);
  std::size_t next = 0;  // lines read
  bool first = !values_only, has_header = false;
  in_key_ = values_only;
  std::u16string_view t;
  bool bad = false;
  std::string_view raw;
  while (true) {
    if (!values_only && !first && in_key_ && defer_ && sink_->DefersValues() &&
        DeferValues(lines, &next)) {
      continue;
    }
    if (!first && in_key_ && lines.PeekRaw(&raw) && PlainValueLine(raw, next + 1)) {
      lines.SkipPeeked();
      ++next;
      continue;
    }
    if (!lines.Next(&t, &bad)) break;
    const std::size_t start_line = ++next;
    t = Trim(t);
    std::u16string_view s = t;
    bool cut_off = false;
    // One logical line: a value line ending in '\' goes on in the next line.
    if (IsValueStart(t) && t.back() == u'\\') {
      logical_.assign(t.substr(0, t.size() - 1));
      while (true) {
        bool more_bad = false;
        if (!lines.Next(&t, &more_bad)) {
          cut_off = true;
          break;
        }
        ++next;
        bad = bad || more_bad;
        logical_.append(Trim(t));
        if (logical_.back() != u'\\') break;
        logical_.pop_back();
      }
      s = logical_;
    }
    if (bad) {
      // Read with replacement characters, the line would be rewritten without its bytes.
      first = false;
      if (!s.empty() && s.front() == u'[') {
        in_key_ = false;
        Problem(start_line, "a key line with bytes that are not UTF-8; the key and its values are left out");
      } else {
        Problem(start_line, "bytes that are not UTF-8: \"" + Narrow(s) + "\"; left out");
      }
      continue;
    }
    if (cut_off) {
      first = false;
      Problem(start_line, "a value that goes on past the end of the file; left out");
      continue;
    }
    if (first) {
      first = false;
      if (s == kHeader) {
        has_header = true;
        continue;
      }
      Problem(start_line, "the first line is not \"Windows Registry Editor Version 5.00\"");
      if (s.empty() || s.front() != u'[') continue;
    }
    // A header again (two exports joined) says nothing new.
    if (s.empty() || s.front() == u';' || s == kHeader) continue;
    if (s.front() == u'[') {
      KeyLine(s, start_line);
    } else if (IsValueStart(s)) {
      ValueLine(s, start_line);
    } else {
      Problem(start_line, "neither a key nor a value: \"" + Narrow(s) + "\"; left out");
    }
  }
  if (first) Problem(0, "the file is empty");
  return has_header;
}

class DocumentSink : public Sink {
 public:
  explicit DocumentSink(Document* doc) : doc_(doc) {}
  void OnKey(Root root, const std::vector<std::u16string>& path, bool remove,
             std::size_t line) override {
    Entry e;
    e.op = remove ? Entry::Op::kDeleteKey : Entry::Op::kKey;
    e.root = root;
    e.path = path;
    e.line = line;
    doc_->entries.push_back(std::move(e));
    if (!remove) key_ = doc_->entries.size() - 1;
  }
  void OnValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
               std::size_t line) override {
    Entry& e = Add(Entry::Op::kValue, name, line);
    e.value.type = type;
    e.value.data.assign(data.begin(), data.end());
  }
  void OnDeleteValue(std::u16string_view name, std::size_t line) override {
    Add(Entry::Op::kDeleteValue, name, line);
  }
  void OnProblem(std::size_t line, std::string what) override {
    doc_->problems.push_back({line, std::move(what)});
  }

 private:
  Entry& Add(Entry::Op op, std::u16string_view name, std::size_t line) {
    Entry e;
    e.op = op;
    e.root = doc_->entries[key_].root;
    e.path = doc_->entries[key_].path;
    e.value.name = name;
    e.line = line;
    doc_->entries.push_back(std::move(e));
    return doc_->entries.back();
  }

  Document* doc_;
  std::size_t key_ = 0;  // the entry of the last [KEY]
};

// 64 bits of a name folded as FoldChar folds ASCII: names that give the same are taken to be
// the same (a run with them is then read value by value).
#if defined(__SSE2__) && defined(__x86_64__)
// Sixteen units a step, narrowed to bytes (all are ASCII here) and folded as one block; the
// last step overlaps the one before it, which the size in the seed tells apart.
std::uint64_t HashAsciiName(std::u16string_view name) {
  const std::size_t n = name.size();
  const char16_t* p = name.data();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  auto load = [](const char16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto mix = [&h](__m128i lo, __m128i hi) {
    __m128i v = _mm_packus_epi16(lo, hi);
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
    v = _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
    // Both halves of one full product: each bit of either half reaches every bit of h.
    const unsigned __int128 m =
        static_cast<unsigned __int128>(h ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(v))) *
        (0xE7037ED1A0B428DBull ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(v, 8))));
    h = static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  };
  if (n < 8) {
    char16_t units[8] = {};
    std::memcpy(units, p, 2 * n);
    mix(load(units), _mm_setzero_si128());
  } else if (n < 16) {
    mix(load(p), load(p + n - 8));
  } else {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) mix(load(p + i), load(p + i + 8));
    if (i < n) mix(load(p + n - 16), load(p + n - 8));
  }
  return h ? h : 1;  // 0 marks a free place
}
#else
std::uint64_t HashAsciiName(std::u16string_view name) {
  constexpr std::uint64_t kLanes = 0x0001000100010001ull;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
  auto mix = [&h](std::uint64_t x) {
    // Units of 'a' to 'z' (all are ASCII here) lose 0x20.
    const std::uint64_t from_a = (x + (0x8000 - u'a') * kLanes) & (0x8000 * kLanes);
    const std::uint64_t past_z = (x + (0x8000 - u'z' - 1) * kLanes) & (0x8000 * kLanes);
    x -= (from_a & ~past_z) >> 10;
    h = (h ^ x) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  };
  std::size_t i = 0;
  for (; i + 4 <= name.size(); i += 4) {
    std::uint64_t x;
    std::memcpy(&x, name.data() + i, 8);
    mix(x);
  }
  if (i < name.size()) {
    std::uint64_t x = 0;
    std::memcpy(&x, name.data() + i, 2 * (name.size() - i));
    mix(x);
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return h ? h : 1;  // 0 marks a free place
}
#endif

// Whether a name was seen, by its hash. A name is put in when the next one comes (or at Flush),
// so that the place it goes to is fetched meanwhile: the table of a large run is larger than
// the caches, and a miss per name costs more than the rest of its line. A small run keeps
// whole hashes in a table that grows; a large one moves to a table made once for as many names
// as the text may still give, which keeps the high half of each hash at the place its low bits
// name (half the memory, as good at telling names apart).
class NameSet {
 public:
  void Clear() {
    large_.reset();
    large_capacity_ = 0;
    if (used_) std::fill(small_, small_ + small_capacity_, 0);
    small_capacity_ = kFirst;
    used_ = 0;
    pending_ = 0;
  }
  // False when a name was there again, this one or the one before. `more`: at most how many
  // names may follow this one.
  bool Insert(std::uint64_t h, std::size_t more) {
    const bool fresh = Flush();
    if (!large_ && 2 * (used_ + 2) > small_capacity_) {
      if (small_capacity_ < kSmall) {
        GrowSmall();
      } else {
        GoLarge(more);
      }
    }
    if (large_) {
      __builtin_prefetch(&large_[h & (large_capacity_ - 1)], 1);
    } else {
      __builtin_prefetch(&small_[h & (small_capacity_ - 1)], 1);
    }
    pending_ = h;
    return fresh;
  }
  // False when the name last given was there.
  bool Flush() {
    if (!pending_) return true;
    const std::uint64_t h = pending_;
    pending_ = 0;
    ++used_;
    return large_ ? PutLarge(h) : PutSmall(h);
  }

 private:
  static constexpr std::size_t kFirst = 64, kSmall = 4096;

  bool PutSmall(std::uint64_t h) {
    const std::size_t mask = small_capacity_ - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      if (small_[i] == h) return false;
      if (small_[i] == 0) {
        small_[i] = h;
        return true;
      }
    }
  }
  bool PutLarge(std::uint64_t h) {
    const std::size_t mask = large_capacity_ - 1;
    const auto kept = static_cast<std::uint32_t>(h >> 32) | 1;  // 0: a free place
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      if (large_[i] == kept) return false;
      if (large_[i] == 0) {
        large_[i] = kept;
        return true;
      }
    }
  }
  void GrowSmall() {
    const std::vector<std::uint64_t> old(small_, small_ + small_capacity_);
    std::fill(small_, small_ + small_capacity_, 0);
    small_capacity_ *= 4;
    for (std::uint64_t h : old) {
      if (h) PutSmall(h);
    }
  }
  void GoLarge(std::size_t more) {
    large_capacity_ = 2 * kSmall;
    while (large_capacity_ < 2 * (used_ + 2 + more)) large_capacity_ *= 2;
    large_ = std::make_unique<std::uint32_t[]>(large_capacity_);
    for (std::size_t i = 0; i < small_capacity_; ++i) {
      if (small_[i]) PutLarge(small_[i]);
    }
  }

  std::uint64_t small_[kSmall] = {};  // the first small_capacity_ of them
  std::size_t small_capacity_ = kFirst;
  std::unique_ptr<std::uint32_t[]> large_;
  std::size_t large_capacity_ = 0, used_ = 0;
  std::uint64_t pending_ = 0;  // the last name's, not put in yet
};

class ScriptSink : public Sink {
 public:
  // `lines`: how many the text has.
  ScriptSink(Script* script, std::string_view bytes, std::size_t lines)
      : script_(script), end_(bytes.data() + bytes.size()), lines_(lines) {}
  void OnKey(Root root, const std::vector<std::u16string>& path, bool remove,
             std::size_t line) override {
    script_->keys.push_back({root, path});
    Script::Op op;
    op.op = remove ? Entry::Op::kDeleteKey : Entry::Op::kKey;
    op.key = static_cast<std::uint32_t>(script_->keys.size() - 1);
    op.line = static_cast<std::uint32_t>(line);
    script_->ops.push_back(op);
  }
  void OnValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
               std::size_t line) override {
    Script::Op& op = Add(Entry::Op::kValue, name, line);
    ++script_->keys.back().values;
    op.type = type;
    const std::span<const std::uint8_t> kept = script_->arena.Copy(data);
    op.payload = kept.data();
    op.payload_size = static_cast<std::uint32_t>(kept.size());
  }
  void OnValueLine(std::u16string_view name, std::uint32_t type, std::string_view text,
                   std::size_t line) override {
    ++script_->keys.back().values;
    // A whole line (no "\r" left off) joins the run of the lines before it.
    if (text.data() + text.size() == end_ || text.data()[text.size()] == '\n') {
      Script::Op* last = script_->ops.empty() ? nullptr : &script_->ops.back();
      const auto key = static_cast<std::uint32_t>(script_->keys.size() - 1);
      if (last && last->is_run && last->key == key &&
          static_cast<const char*>(last->payload) + last->payload_size + 1 == text.data()) {
        last->payload_size = static_cast<std::uint32_t>(text.data() + text.size() -
                                                        static_cast<const char*>(last->payload));
        ++last->type;
        if (last->distinct) last->distinct = names_.Insert(HashAsciiName(name), Left(line));
        return;
      }
      EndRun();
      Script::Op op;
      op.op = Entry::Op::kValue;
      op.key = key;
      op.line = static_cast<std::uint32_t>(line);
      op.type = 1;
      op.payload = text.data();
      op.payload_size = static_cast<std::uint32_t>(text.size());
      op.is_text = op.is_run = op.distinct = true;
      names_.Clear();
      names_.Insert(HashAsciiName(name), Left(line));
      run_ = script_->ops.size();
      script_->ops.push_back(op);
      return;
    }
    Script::Op& op = Add(Entry::Op::kValue, name, line);
    op.type = type;
    op.payload = text.data();
    op.payload_size = static_cast<std::uint32_t>(text.size());
    op.is_text = true;
  }
  void OnDeleteValue(std::u16string_view name, std::size_t line) override {
    Add(Entry::Op::kDeleteValue, name, line);
  }
  void OnProblem(std::size_t line, std::string what) override {
    script_->problems.push_back({line, std::move(what)});
  }
  // Lines after `line`, or none.
  std::size_t Left(std::size_t line) const { return lines_ > line ? lines_ - line : 0; }
  // The last run's last name is checked too.
  void EndRun() {
    if (run_ < script_->ops.size() && !names_.Flush()) script_->ops[run_].distinct = false;
  }

 private:
  Script::Op& Add(Entry::Op kind, std::u16string_view name, std::size_t line) {
    Script::Op op;
    op.op = kind;
    op.key = static_cast<std::uint32_t>(script_->keys.size() - 1);  // a value follows its [KEY]
    op.line = static_cast<std::uint32_t>(line);
    const std::u16string_view kept = script_->arena.Copy(name);
    op.name_chars = kept.data();
    op.name_size = static_cast<std::uint32_t>(kept.size());
    script_->ops.push_back(op);
    return script_->ops.back();
  }

  Script* script_;
  const char* end_;  // of the text
  std::size_t lines_;
  NameSet names_;    // of the last run
  std::size_t run_ = static_cast<std::size_t>(-1);  // its op
};

// A REG_SZ written as "text": exactly one NUL at its end and nothing a line cannot hold.
bool PlainString(const ValueView& v, std::u16string* text) {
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

// Text as UTF-8 into one buffer of its own, never zeroed first; a lone surrogate becomes
// U+FFFD, as ToUtf8 writes it.
class Utf8Out {
 public:
  explicit Utf8Out(std::size_t reserve) { Grow(reserve); }

  void Put(char16_t c) {
    Room(4);
    if (c < 0x80 && !high_) {
      *at_++ = static_cast<char>(c);
    } else {
      Wide(c);
    }
  }
  void Put(std::u16string_view s) {
    Room(3 * s.size() + 4);
    std::size_t i = 0;
    if (!high_) {
      for (; i < s.size() && s[i] < 0x80; ++i) *at_++ = static_cast<char>(s[i]);
    }
    for (; i < s.size(); ++i) {
      if (s[i] < 0x80 && !high_) {
        *at_++ = static_cast<char>(s[i]);
      } else {
        Wide(s[i]);
      }
    }
  }
  // `s` in quotes, with \ and " escaped, in one pass.
  void PutQuoted(std::u16string_view s) {
    Room(6 * s.size() + 8);
    Flush();
    char* o = at_;
    *o++ = '"';
    for (char16_t c : s) {
      if (c < 0x80 && !high_) {
        if (c == u'\\' || c == u'"') *o++ = '\\';
        *o++ = static_cast<char>(c);
      } else {
        at_ = o;
        Wide(c);
        o = at_;
      }
    }
    at_ = o;
    Flush();
    *at_++ = '"';
  }
  // A REG_SZ as "TEXT", straight from its UTF-16LE bytes, when PlainString would take it;
  // else false with nothing written.
  bool PutPlainString(const ValueView& v) {
    if (v.type != kRegSz || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    const std::size_t n = v.data.size() / 2 - 1;
    const std::uint8_t* d = v.data.data();
    if (d[2 * n] != 0 || d[2 * n + 1] != 0) return false;
    Room(3 * n + 8);
    Flush();
    char* o = at_;  // a local: stores through it could otherwise alias at_
    *o++ = '"';
    for (std::size_t i = 0; i < n; ++i) {
      const char16_t c = static_cast<char16_t>(d[2 * i] | d[2 * i + 1] << 8);
      if (c < 0x80) {
        if (c == 0 || c == u'\r' || c == u'\n') return false;
        if (c == u'\\' || c == u'"') *o++ = '\\';
        *o++ = static_cast<char>(c);
      } else if (c >= 0xD800 && c <= 0xDBFF) {
        // Lone surrogates have no UTF-8 form.
        if (i + 1 >= n) return false;
        const char16_t e = static_cast<char16_t>(d[2 * i + 2] | d[2 * i + 3] << 8);
        if (e < 0xDC00 || e > 0xDFFF) return false;
        o = Encode(o, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (e - 0xDC00));
        ++i;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return false;
      } else {
        o = Encode(o, c);
      }
    }
    *o++ = '"';
    at_ = o;
    return true;
  }
  void Ascii(std::string_view s) {
    Room(s.size() + 3);
    Flush();
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void EndLine() {
    Room(4);
    Flush();
    *at_++ = '\n';
  }
  // `line` and a line break, `line` as a view of the bytes it stands in: a line that follows
  // the last one there extends its piece.
  void Line(std::string_view line) {
    Room(4);
    Flush();
    EndOwn();
    const std::size_t n = pieces_.size();
    // The last piece is the line break after a view that ends just before this line. Such a
    // line never starts the bytes it was read from (a key line comes first): [-1] is theirs.
    const bool follows = n >= 2 && !pieces_[n - 1].at && pieces_[n - 1].size == 1 &&
                         pieces_[n - 2].at &&
                         pieces_[n - 2].at + pieces_[n - 2].size + 1 == line.data() &&
                         line.data()[-1] == '\n';
    if (follows) {
      pieces_.pop_back();  // that line break is in the view now
      pieces_.back().size += 1 + line.size();
    } else {
      pieces_.push_back({line.data(), 0, line.size()});
    }
    EndLine();
  }
  HiveBytes Take() {
    Room(3);
    Flush();
    EndOwn();
    HiveBytes t;
    t.own.size = Used();
    t.own.bytes = std::move(buffer_);
    for (const Piece& p : pieces_) {
      t.pieces.emplace_back(p.at ? p.at : t.own.bytes.get() + p.offset, p.size);
      t.size += p.size;
    }
    return t;
  }

 private:
  // Room for `n` more bytes.
  void Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) Grow(2 * static_cast<std::size_t>(end_ - buffer_.get()) + n);
  }
  void Grow(std::size_t capacity) {
    std::unique_ptr<char[]> bigger(new char[capacity]);
    const std::size_t used = static_cast<std::size_t>(at_ - buffer_.get());
    if (used) std::memcpy(bigger.get(), buffer_.get(), used);
    buffer_ = std::move(bigger);
    at_ = buffer_.get() + used;
    end_ = buffer_.get() + capacity;
  }
  void Flush() {
    if (high_) {
      Bytes(0xFFFD);
      high_ = 0;
    }
  }
  // At most 3 bytes for a pending surrogate and 4 for `cp`: each caller made room.
  void Bytes(char32_t cp) { at_ = Encode(at_, cp); }
  static char* Encode(char* o, char32_t cp) {
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | cp >> 6);
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | cp >> 12);
      *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | cp >> 18);
      *o++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
  }
  void Wide(char16_t c) {
    if (high_) {
      if (c >= 0xDC00 && c <= 0xDFFF) {
        Bytes(0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (c - 0xDC00));
        high_ = 0;
        return;
      }
      Flush();
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      high_ = c;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      Bytes(0xFFFD);
    } else {
      Bytes(c);
    }
  }

  std::size_t Used() const { return static_cast<std::size_t>(at_ - buffer_.get()); }
  // The text written here since the last piece, as a piece (its offset, as the buffer moves).
  void EndOwn() {
    if (Used() > own_from_) {
      pieces_.push_back({nullptr, own_from_, Used() - own_from_});
    }
    own_from_ = Used();
  }

  struct Piece {
    const char* at;      // null: `offset` in buffer_
    std::size_t offset;
    std::size_t size;
  };
  std::unique_ptr<char[]> buffer_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  char16_t high_ = 0;  // a high surrogate waiting for its low one
  std::vector<Piece> pieces_;
  std::size_t own_from_ = 0;
};

// Text as lines of UTF-16.
class LinesOut {
 public:
  explicit LinesOut(std::vector<std::u16string>* lines) : lines_(lines) {}
  void Put(char16_t c) { line_.push_back(c); }
  void Put(std::u16string_view s) { line_.append(s); }
  void Ascii(std::string_view s) { line_.append(s.begin(), s.end()); }
  void Line(std::string_view s) {
    // Lines taken whole (Key::TakeValueLines) come as one.
    for (std::size_t nl; (nl = s.find('\n')) != std::string_view::npos; s.remove_prefix(nl + 1)) {
      Ascii(s.substr(0, nl));
      EndLine();
    }
    Ascii(s);
    EndLine();
  }
  void PutQuoted(std::u16string_view s) {
    line_.push_back(u'"');
    for (char16_t c : s) {
      if (c == u'\\' || c == u'"') line_.push_back(u'\\');
      line_.push_back(c);
    }
    line_.push_back(u'"');
  }
  bool PutPlainString(const ValueView& v) {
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

template <class Out>
class TextWriter {
 public:
  explicit TextWriter(Out* out) : out_(*out) {}

  // `display` is the key's full name; it is used as the buffer of its subkeys' names.
  void KeyLines(const Key& key, std::u16string& display, bool include_self) {
    if (include_self) {
      out_.Put(u'[');
      out_.Put(display);
      out_.Put(u']');
      out_.EndLine();
      if (const std::string_view lines = key.VerbatimLines(); !lines.empty()) {
        out_.Line(lines);
      } else {
        for (std::size_t i = 0; i < key.ValueCount(); ++i) {
          const std::string_view line = key.LineAt(i);
          if (line.empty()) {
            ValueLines(key.ValueAt(i));
          } else {
            out_.Line(line);
          }
        }
      }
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
  void ValueLines(const ValueView& v) {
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

  Out& out_;
};

std::uint32_t HashFolded(std::u16string_view s) {
  std::uint32_t h = 2166136261u;
  for (char16_t c : s) h = (h ^ FoldChar(c)) * 16777619u;
  // The table takes the low bits, which FNV mixes least: names that differ in a digit or two
  // would fill runs of it.
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  return h;
}

}  // namespace

void* Arena::Take(std::size_t n, std::size_t align) {
  std::size_t pad = reinterpret_cast<std::uintptr_t>(next_) % align;
  pad = pad ? align - pad : 0;
  if (left_ < n + pad) {
    const std::size_t size = std::max(n + align, block_);
    blocks_.emplace_back(new std::byte[size]);
    next_ = blocks_.back().get();
    left_ = size;
    pad = 0;
    block_ = std::min<std::size_t>(2 * block_, 1 << 20);
  }
  void* at = next_ + pad;
  next_ += pad + n;
  left_ -= pad + n;
  return at;
}

std::u16string_view Arena::Copy(std::u16string_view s) {
  if (s.empty()) return {};
  auto* at = static_cast<char16_t*>(Take(s.size() * sizeof(char16_t), alignof(char16_t)));
  std::memcpy(at, s.data(), s.size() * sizeof(char16_t));
  return {at, s.size()};
}

std::span<const std::uint8_t> Arena::Copy(std::span<const std::uint8_t> d) {
  if (d.empty()) return {};
  auto* at = static_cast<std::uint8_t*>(Take(d.size(), 1));
  std::memcpy(at, d.data(), d.size());
  return {at, d.size()};
}

void Arena::Clear() {
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
  block_ = 4096;
}

ValueView Key::ValueAt(std::size_t i) const {
  Index();
  if (!lazy_) {
    const Slot& s = slots_[i];
    return {NameOf(s), s.type, std::span<const std::uint8_t>(s.data, s.data_size)};
  }
  std::lock_guard<std::mutex> hold(lazy_mutex_);
  Slot& s = slots_[i];
  if (!s.data) {
    std::vector<std::uint8_t> data;
    PlainLineData(std::string_view(s.line, s.line_size), &data);
    const std::span<const std::uint8_t> kept = arena_.Copy(data);
    s.data = kept.data();
    s.data_size = kept.size();
  }
  return {NameOf(s), s.type, std::span<const std::uint8_t>(s.data, s.data_size)};
}

std::string_view Key::LineAt(std::size_t i) const {
  Index();
  const Slot& s = slots_[i];
  return s.line ? std::string_view(s.line, s.line_size) : std::string_view();
}

void PlainLineData(std::string_view line, std::vector<std::uint8_t>* out) {
  PlainLine plain;
  if (!plain.Read(line, true)) return;
  out->insert(out->end(), plain.Bytes(), plain.Bytes() + plain.data_size);
}

std::size_t Key::Lookup(std::u16string_view value_name, std::uint32_t hash,
                        std::size_t* probe) const {
  Index();
  *probe = kNone;
  if (table_.empty()) return kNone;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t at = table_[i];
    if (at == kEmpty) {
      *probe = i;
      return kNone;
    }
    const Slot& s = slots_[at];
    if (s.hash == hash && EqualNoCase(NameOf(s), value_name)) {
      *probe = i;
      return at;
    }
  }
}

void Key::Reindex(std::size_t capacity) {
  table_.assign(capacity, kEmpty);
  const std::size_t mask = capacity - 1;
  for (std::size_t at = 0; at < slots_.size(); ++at) {
    std::size_t i = slots_[at].hash & mask;
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = static_cast<std::uint32_t>(at);
  }
}

namespace {

// A value by its name from value lines read one at a time: the first spelling, the last data.
class FindSink : public Sink {
 public:
  explicit FindSink(std::u16string_view name) : name_(name) {}
  void OnValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
               std::size_t) override {
    if (!EqualNoCase(name, name_)) return;
    if (!found) spelling = name;
    found = true;
    this->type = type;
    this->data.assign(data.begin(), data.end());
  }
  void OnKey(Root, const std::vector<std::u16string>&, bool, std::size_t) override {}
  void OnDeleteValue(std::u16string_view, std::size_t) override {}  // ignored in a hive
  void OnProblem(std::size_t, std::string) override {}

  bool found = false;
  std::u16string spelling;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;

 private:
  std::u16string_view name_;
};

// Whether the quoted name that `t` starts with may be the one folded as `folded`: false only
// when it surely is not. A name not all ASCII or not closed on its line may be (a '\\' that
// ends the line joins the next one to it).
bool NameMayBe(std::string_view t, std::u16string_view folded) {
  std::size_t k = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return k == folded.size();
    if (c >= 0x80 || (c == '\\' && i + 1 == t.size())) return true;
    if (c == '\\' && i + 1 < t.size() && (t[i + 1] == '\\' || t[i + 1] == '"')) {
      c = static_cast<unsigned char>(t[++i]);
    }
    if (k == folded.size() || FoldChar(c) != folded[k]) return false;
    ++k;
  }
  return true;
}

// A folded name of ASCII but for '"' and '\\': only a line whose name is the same bytes (but
// for case) can hold it, as nothing else folds to ASCII.
bool PlainName(std::u16string_view folded) {
  if (folded.empty()) return false;
  for (char16_t c : folded) {
    if (c >= 0x80 || c == u'"' || c == u'\\') return false;
  }
  return true;
}

// Whether the quoted name that `t` starts with is the plain name `folded` (see PlainName), when
// `t` does not go on in the next line. From the end: names of a key often differ only there.
bool PlainNameIs(std::string_view t, std::u16string_view folded) {
  const std::size_t n = folded.size();
  if (t.size() < n + 2 || t[n + 1] != '"') return false;
  for (std::size_t k = n; k >= 1; --k) {
    auto c = static_cast<unsigned char>(t[k]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 0x20);
    if (c != folded[k - 1]) return false;
  }
  return true;
}

// Reads the lines of `runs` that may hold the value named `folded` into `sink`, each line by
// itself; false when one of them may go on in the next line or be the rest of the one before.
bool ScanValueLines(const std::vector<std::string_view>& runs, std::u16string_view folded,
                    Sink* sink) {
  const bool plain = PlainName(folded);
  for (const std::string_view run : runs) {
    bool open = false;  // the last line that is not blank ends in '\\'
    std::size_t pos = 0;
    LineBreaks breaks(run);
    while (pos < run.size()) {
      const std::size_t end = breaks.Next();
      const std::string_view raw = run.substr(pos, end - pos);
      pos = end + 1;
      const std::string_view t = TrimBytes(raw);
      if (t.empty()) continue;
      bool may = false;
      if (t.front() == '@') {
        may = folded.empty();
      } else if (t.front() == '"') {
        may = plain && t.back() != '\\' ? PlainNameIs(t, folded) : NameMayBe(t, folded);
      }
      if (may) {
        if (open || t.back() == '\\') return false;
        ReadValueLines(raw, sink);
      }
      open = t.back() == '\\';
    }
  }
  return true;
}

}  // namespace

// Value lines into a key: added as they come (a hive's deferred lines, read when first looked
// into) or set one by one (an import's run the key could not take as it stands).
class Key::LinesSink : public Sink {
 public:
  LinesSink(Key* key, bool set) : key_(key), set_(set) {}
  void OnValueLine(std::u16string_view name, std::uint32_t type, std::string_view text,
                   std::size_t) override {
    if (set_) {
      key_->Put(name, type, {}, true, text);
    } else {
      key_->AddValueLine(name, type, text);
    }
  }
  void OnValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
               std::size_t) override {
    if (set_) {
      key_->SetValue(name, type, data);
    } else {
      key_->AddValue(name, type, data);
    }
  }
  void OnKey(Root, const std::vector<std::u16string>&, bool, std::size_t) override {}
  void OnDeleteValue(std::u16string_view, std::size_t) override {}  // ignored in a hive
  void OnProblem(std::size_t, std::string) override {}

 private:
  Key* key_;
  bool set_;
};

void Key::DeferValueLines(std::string_view lines) {
  deferred_.push_back(lines);
  indexed_.store(false, std::memory_order_relaxed);
}

bool Key::TakeValueLines(std::string_view lines) {
  if (ValueCount() != 0 || !deferred_.empty()) return false;
  DeferValueLines(lines);
  verbatim_ = true;
  return true;
}

std::string_view Key::VerbatimLines() const {
  if (!verbatim_ || indexed_.load(std::memory_order_acquire)) return {};
  return deferred_.front();
}

void Key::SetValueLines(std::string_view lines) {
  LinesSink sink(this, true);
  ReadValueLines(lines, &sink);
}

std::optional<std::optional<ValueView>> Key::FindDeferred(std::u16string_view value_name) const {
  // A key asked for more names than this is read whole and indexed.
  constexpr std::size_t kMaxFound = 16;
  const std::u16string folded = Fold(value_name);
  {
    std::lock_guard<std::mutex> hold(lazy_mutex_);
    if (indexed_.load(std::memory_order_relaxed) || deferred_read_ != 0 || !slots_.empty()) {
      return std::nullopt;
    }
    for (const Found& f : found_) {
      if (f.folded == folded) return f.value;
    }
    if (found_.size() >= kMaxFound) return std::nullopt;
  }
  // deferred_ and the text it views do not change once the tree is built.
  FindSink sink(value_name);
  if (!ScanValueLines(deferred_, folded, &sink)) return std::nullopt;
  std::lock_guard<std::mutex> hold(lazy_mutex_);
  for (const Found& f : found_) {
    if (f.folded == folded) return f.value;
  }
  Found f{folded, std::nullopt};
  if (sink.found) f.value = ValueView{arena_.Copy(sink.spelling), sink.type, arena_.Copy(sink.data)};
  found_.push_back(std::move(f));
  return found_.back().value;
}

std::optional<ValueView> Key::FindValue(std::u16string_view value_name) const {
  if (!indexed_.load(std::memory_order_acquire) && !deferred_.empty()) {
    if (std::optional<std::optional<ValueView>> found = FindDeferred(value_name)) return *found;
  }
  std::size_t probe;
  const std::size_t at = Lookup(value_name, HashFolded(value_name), &probe);
  if (at == kNone) return std::nullopt;
  return ValueAt(at);
}

void Key::SetValue(std::u16string_view value_name, std::uint32_t type,
                   std::span<const std::uint8_t> data) {
  Put(value_name, type, data, true, {});
}

void Key::SetValueBorrowed(std::u16string_view value_name, std::uint32_t type,
                           std::span<const std::uint8_t> data, std::string_view line) {
  Put(value_name, type, data, false, line);
}

void Key::Put(std::u16string_view value_name, std::uint32_t type,
              std::span<const std::uint8_t> data, bool copy, std::string_view line) {
  const std::uint32_t hash = HashFolded(value_name);
  std::size_t probe;
  const std::size_t at = Lookup(value_name, hash, &probe);
  // Blocks never move: data that is one of this key's own is copied whole.
  if (copy) data = arena_.Copy(data);
  const bool from_line = !line.empty();
  if (from_line && data.empty()) lazy_ = true;
  Slot s;
  s.name = value_name.data();
  s.name_size = static_cast<std::uint32_t>(value_name.size());
  s.type = type;
  s.data = from_line && data.empty() ? nullptr : data.data();
  s.data_size = data.size();
  s.line = from_line ? line.data() : nullptr;
  s.line_size = static_cast<std::uint32_t>(line.size());
  if (at != kNone) {
    Replace(slots_[at], s);  // takes the data; the name stays the first spelling
    return;
  }
  if (2 * (slots_.size() + 1) > table_.size()) {
    Reindex(std::max<std::size_t>(16, 2 * table_.size()));
    Lookup(value_name, hash, &probe);
  }
  s.hash = hash;
  if (copy) s.name = arena_.Copy(value_name).data();
  table_[probe] = static_cast<std::uint32_t>(slots_.size());
  slots_.push_back(s);
}

void Key::Replace(Slot& into, const Slot& from) const {
  into.type = from.type;
  // The line names the value as first written: only the same spelling keeps it.
  if (NameOf(into) == NameOf(from)) {
    into.data = from.data;
    into.data_size = from.data_size;
    into.line = from.line;
    into.line_size = from.line_size;
    return;
  }
  into.line = nullptr;
  into.line_size = 0;
  if (from.data || !from.line) {
    into.data = from.data;
    into.data_size = from.data_size;
    return;
  }
  std::vector<std::uint8_t> read;
  PlainLineData(std::string_view(from.line, from.line_size), &read);
  const std::span<const std::uint8_t> kept = arena_.Copy(read);
  into.data = kept.data();
  into.data_size = kept.size();
}

void Key::Index() const {
  if (indexed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(lazy_mutex_);
  if (indexed_.load(std::memory_order_relaxed)) return;
  if (deferred_read_ < deferred_.size()) {
    // Logically const: the key's values were there all along, only not read yet.
    LinesSink sink(const_cast<Key*>(this), false);
    for (; deferred_read_ < deferred_.size(); ++deferred_read_) {
      ReadValueLines(deferred_[deferred_read_], &sink);
    }
  }
  std::size_t capacity = 16;
  while (capacity < 2 * slots_.size()) capacity *= 2;
  table_.assign(capacity, kEmpty);
  const std::size_t mask = capacity - 1;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < slots_.size(); ++at) {
    const Slot s = slots_[at];
    std::size_t i = s.hash & mask;
    bool merged = false;
    for (; table_[i] != kEmpty; i = (i + 1) & mask) {
      Slot& first = slots_[table_[i]];
      if (first.hash == s.hash && EqualNoCase(NameOf(first), NameOf(s))) {
        Replace(first, s);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    slots_[kept] = s;
    table_[i] = static_cast<std::uint32_t>(kept++);
  }
  slots_.truncate(kept);
  indexed_.store(true, std::memory_order_release);
}

void Key::Append(Slot s) {
  slots_.push_back(s);
  indexed_.store(false, std::memory_order_relaxed);
}

void Key::AppendValue(std::u16string_view value_name, std::uint32_t type,
                      std::span<const std::uint8_t> data) {
  if (deferred_read_ < deferred_.size()) Index();  // they come first
  AddValue(value_name, type, data);
}

void Key::AppendValueLine(std::u16string_view value_name, std::uint32_t type,
                          std::string_view line) {
  if (deferred_read_ < deferred_.size()) Index();
  AddValueLine(value_name, type, line);
}

void Key::AddValue(std::u16string_view value_name, std::uint32_t type,
                   std::span<const std::uint8_t> data) {
  Slot s;
  s.hash = HashFolded(value_name);
  s.name = arena_.Copy(value_name).data();
  s.name_size = static_cast<std::uint32_t>(value_name.size());
  s.type = type;
  const std::span<const std::uint8_t> kept = arena_.Copy(data);
  s.data = kept.data();
  s.data_size = kept.size();
  Append(s);
}

void Key::AddValueLine(std::u16string_view value_name, std::uint32_t type,
                       std::string_view line) {
  Slot s;
  s.hash = HashFolded(value_name);
  s.name = arena_.Copy(value_name).data();
  s.name_size = static_cast<std::uint32_t>(value_name.size());
  s.type = type;
  s.line = line.data();
  s.line_size = static_cast<std::uint32_t>(line.size());
  lazy_ = true;
  Append(s);
}

void Key::ReserveValues(std::size_t n) {
  Index();
  slots_.reserve(n);
  std::size_t capacity = std::max<std::size_t>(16, table_.size());
  while (capacity < 2 * n) capacity *= 2;
  if (capacity > table_.size()) Reindex(capacity);
}

bool Key::DeleteValue(std::u16string_view value_name) {
  std::size_t probe;
  const std::size_t at = Lookup(value_name, HashFolded(value_name), &probe);
  if (at == kNone) return false;
  slots_.erase(at);
  Reindex(table_.size());
  return true;
}

namespace {

template <class Subkeys>
auto SubkeyAt(Subkeys& subkeys, const std::u16string& folded) {
  return std::lower_bound(subkeys.begin(), subkeys.end(), folded,
                          [](const auto& entry, const std::u16string& f) { return entry.first < f; });
}

}  // namespace

Key* Key::FindSubkey(std::u16string_view key_name) const {
  const std::u16string folded = Fold(key_name);
  std::unique_lock<std::mutex> hold;
  if (!merged_.load(std::memory_order_acquire)) {
    hold = std::unique_lock<std::mutex>(lazy_mutex_);
    if (!merged_.load(std::memory_order_relaxed) && pending_) {
      if (auto p = pending_->find(folded); p != pending_->end()) return p->second.get();
    }
  }
  auto it = SubkeyAt(subkeys_, folded);
  return it == subkeys_.end() || it->first != folded ? nullptr : it->second.get();  // a hole: null
}

Key* Key::AddSubkey(std::u16string_view key_name) {
  return InsertSubkey(Fold(key_name), key_name, nullptr);
}

Key* Key::AdoptSubkey(std::unique_ptr<Key> sub) {
  std::u16string folded = Fold(sub->name);
  return InsertSubkey(std::move(folded), {}, std::move(sub));
}

Key* Key::InsertSubkey(std::u16string folded, std::u16string_view key_name,
                       std::unique_ptr<Key> made) {
  auto make = [&] {
    if (!made) {
      made = std::make_unique<Key>();
      made->name = std::u16string(key_name);
    }
    return std::move(made);
  };
  // Keys come in order from a hive file: appending is the common case.
  if ((subkeys_.empty() || subkeys_.back().first < folded) &&
      (!pending_ || pending_->rbegin()->first < folded)) {
    return subkeys_.emplace_back(std::move(folded), make()).second.get();
  }
  auto it = SubkeyAt(subkeys_, folded);
  if (it != subkeys_.end() && it->first == folded) {
    if (!it->second) {  // the hole a key taken out left: its place is still in order
      it->second = make();
      if (--holes_ == 0 && !pending_) merged_.store(true, std::memory_order_relaxed);
    }
    return it->second.get();
  }
  if (!pending_) pending_ = std::make_unique<decltype(pending_)::element_type>();
  auto [p, added] = pending_->try_emplace(std::move(folded));
  if (added) {
    p->second = make();
    merged_.store(false, std::memory_order_relaxed);
  }
  return p->second.get();
}

void Key::MergeSubkeys() const {
  if (merged_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(lazy_mutex_);
  if (merged_.load(std::memory_order_relaxed)) return;
  if (holes_ > 0) {
    std::erase_if(subkeys_, [](const auto& entry) { return !entry.second; });
    holes_ = 0;
  }
  if (pending_) {
    const std::size_t sorted = subkeys_.size();
    subkeys_.reserve(sorted + pending_->size());
    while (!pending_->empty()) {
      auto node = pending_->extract(pending_->begin());
      subkeys_.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    std::inplace_merge(subkeys_.begin(), subkeys_.begin() + static_cast<std::ptrdiff_t>(sorted),
                       subkeys_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    pending_.reset();
  }
  merged_.store(true, std::memory_order_release);
}

std::unique_ptr<Key> Key::TakeSubkey(std::u16string_view key_name) {
  const std::u16string folded = Fold(key_name);
  if (pending_) {
    if (auto p = pending_->find(folded); p != pending_->end()) {
      std::unique_ptr<Key> taken = std::move(p->second);
      pending_->erase(p);
      if (pending_->empty()) {
        pending_.reset();
        if (holes_ == 0) merged_.store(true, std::memory_order_relaxed);
      }
      return taken;
    }
  }
  auto it = SubkeyAt(subkeys_, folded);
  if (it == subkeys_.end() || it->first != folded || !it->second) return nullptr;
  std::unique_ptr<Key> taken = std::move(it->second);
  if (it + 1 == subkeys_.end()) {
    subkeys_.pop_back();
  } else {
    ++holes_;
    merged_.store(false, std::memory_order_relaxed);
  }
  return taken;
}

bool Key::DeleteSubkey(std::u16string_view key_name) { return TakeSubkey(key_name) != nullptr; }

void Key::Clear() {
  lazy_ = false;
  verbatim_ = false;
  indexed_.store(true, std::memory_order_relaxed);
  slots_.clear();
  arena_.Clear();
  table_.clear();
  subkeys_.clear();
  holes_ = 0;
  pending_.reset();
  merged_.store(true, std::memory_order_relaxed);
  deferred_.clear();
  deferred_read_ = 0;
  found_.clear();
}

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

// Takes the long or the short name in any case, so "hklm" works; *root is written only on success.
bool ParseRoot(std::u16string_view text, Root* root) {
  struct Name {
    const char16_t* full;
    const char16_t* shorter;
    Root root;
  };
  static const Name kNames[] = {
      {u"HKEY_LOCAL_MACHINE", u"HKLM", Root::kLocalMachine},
      {u"HKEY_USERS", u"HKU", Root::kUsers},
      {u"HKEY_CURRENT_USER", u"HKCU", Root::kCurrentUser},
      {u"HKEY_CLASSES_ROOT", u"HKCR", Root::kClassesRoot},
  };
  for (const Name& n : kNames) {
    if (EqualNoCase(text, n.full) || EqualNoCase(text, n.shorter)) {
      *root = n.root;
      return true;
    }
  }
  return false;
}

const char16_t* RootName(Root root) {
  switch (root) {
    case Root::kLocalMachine: return u"HKEY_LOCAL_MACHINE";
    case Root::kUsers: return u"HKEY_USERS";
    case Root::kCurrentUser: return u"HKEY_CURRENT_USER";
    case Root::kClassesRoot: return u"HKEY_CLASSES_ROOT";
  }
  return u"";
}

bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string>* parts) {
  parts->clear();
  // Like Windows: a leading '\' is refused, doubled and trailing ones are passed over.
  if (!path.empty() && path.front() == u'\\') return false;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    if (part.size() > kMaxKeyNameLength) return false;
    if (!part.empty()) parts->emplace_back(part);
    // One more than the depth is allowed, because a path from a key line still has its root in
    // front. Testing inside the loop stops an over-deep path early.
    if (parts->size() > kMaxKeyDepth + 1) return false;
    start = end + 1;
  }
  return true;
}

void Sink::OnValueLine(std::u16string_view name, std::uint32_t type, std::string_view text,
                       std::size_t line) {
  std::vector<std::uint8_t> data;
  PlainLineData(text, &data);
  OnValue(name, type, data, line);
}

bool Parse(std::string_view bytes, Sink* sink) { return Reader(sink).Run(bytes); }

void ReadValueLines(std::string_view lines, Sink* sink) { Reader(sink).Run(lines, true); }

Document Parse(std::string_view bytes) {
  Document doc;
  DocumentSink sink(&doc);
  doc.has_header = Parse(bytes, &sink);
  return doc;
}

namespace {

// Sixteen bytes at a time where the machine can (std::count widens each byte to a count):
// byte counters, summed before they can overflow.
std::size_t CountLineBreaks(std::string_view bytes) {
  std::size_t n = 0, i = 0;
#ifdef __SSE2__
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 16 <= bytes.size()) {
    __m128i counts = _mm_setzero_si128();
    for (int k = 0; k < 255 && i + 16 <= bytes.size(); ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < bytes.size(); ++i) n += bytes[i] == '\n';
  return n;
}

}  // namespace

Script ParseScript(std::string_view bytes) {
  Script script;
  static_assert(sizeof(Script::Op) <= 40);
  if (bytes.size() >= std::size_t{0xFFFFFFFF}) {
    script.problems.push_back({0, "4 GB or more of text; not read"});
    return script;
  }
  // At most an op a line: reserved, the ops are never moved as they grow.
  const std::size_t lines = CountLineBreaks(bytes) + 1;
  script.ops.reserve(lines);
  ScriptSink sink(&script, bytes, lines);
  script.has_header = Parse(bytes, &sink);
  sink.EndRun();
  return script;
}

void WriteKeyLines(const Key& key, const std::u16string& display, bool include_self,
                   std::vector<std::u16string>* lines) {
  LinesOut out(lines);
  std::u16string name = display;
  TextWriter<LinesOut>(&out).KeyLines(key, name, include_self);
}

namespace {

// About what the text of `key` and its subkeys takes, or more: reserved, the text is not moved
// as it grows, and what it does not use is never touched.
std::size_t TextBound(const Key& key, std::size_t display) {
  std::size_t n = 3 * display + 8;
  // Lines kept as they stand are one view; asked once, not once a value.
  const std::size_t values = key.VerbatimLines().empty() ? key.ValueCount() : 0;
  for (std::size_t i = 0; i < values; ++i) {
    if (!key.LineAt(i).empty()) {
      n += 1;  // the line break; the line is a view
      continue;
    }
    const ValueView v = key.ValueAt(i);
    n += 6 * v.name.size() + 4 * v.data.size() + 40;
  }
  for (const auto& [folded, sub] : key.Subkeys()) {
    n += TextBound(*sub, display + 1 + sub->name.size());
  }
  return n;
}

}  // namespace

std::string HiveBytes::Joined() const {
  std::string all;
  all.reserve(size);
  for (const std::string_view p : pieces) all += p;
  return all;
}

HiveBytes HiveText(const Key& top) {
  Utf8Out out(sizeof kHeader + TextBound(top, top.name.size()));
  out.Put(kHeader);
  out.EndLine();
  out.EndLine();
  std::u16string name = top.name;
  TextWriter<Utf8Out>(&out).KeyLines(top, name, top.ValueCount() != 0);
  return out.Take();
}

std::string JoinUtf8(const std::vector<std::u16string>& lines) {
  std::size_t size = 0;
  for (const std::u16string& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size + size / 8);
  for (const std::u16string& l : lines) {
    // Hive lines are mostly ASCII: only the rest goes through the conversion.
    std::size_t ascii = 0;
    while (ascii < l.size() && l[ascii] < 0x80) ++ascii;
    for (std::size_t i = 0; i < ascii; ++i) out.push_back(static_cast<char>(l[i]));
    if (ascii < l.size()) out += ToUtf8(std::u16string_view(l).substr(ascii));
    out.push_back('\n');
  }
  return out;
}

// Begins with the UTF-16 mark that Decode looks for and ends lines with "\r\n", where JoinUtf8
// writes no mark and a bare '\n'; Parse reads both forms.
std::string JoinUtf16(const std::vector<std::u16string>& lines) {
  std::string out = "\xFF\xFE";
  for (const std::u16string& l : lines) {
    AppendUtf16Le(l, &out);
    AppendUtf16Le(u"\r\n", &out);
  }
  return out;
}

}  // namespace os::posix::reg
