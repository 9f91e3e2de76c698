/*
 * Renders a printf-like UTF-16 format against type-erased arguments. Run is the single parser: it
 * copies plain text, takes one argument per recognised conversion and sends the result through
 * Padded or Number to an Output. Because Output counts past its capacity, the same pass can
 * measure with a null buffer or write into a real one. VFormat runs it twice, while VFormatTo runs
 * it once and reports a cut message as -1.
 */
#include "support/format.h"

#include <climits>
#include <exception>

namespace zivedi {
namespace {

constexpr std::size_t kMaxWidth = 4096;

// Counts every character and stores those that fit.
class Output {
 public:
  Output(char16_t* buf, std::size_t cap) : buf_(buf), cap_(cap) {}

  void Put(char16_t c) {
    if (n_ < cap_) buf_[n_] = c;
    ++n_;
  }
  void Put(const char16_t* s, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) Put(s[i]);
  }
  void Fill(char16_t c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Put(c);
  }
  std::size_t size() const { return n_; }

 private:
  char16_t* buf_;
  std::size_t cap_;
  std::size_t n_ = 0;
};

struct Directive {
  bool left = false;
  bool zero = false;
  std::size_t width = 0;
  char16_t conv = 0;
};

// Left-justifying wins over zero padding. Zeros go between sign and digits, spaces before the
// sign: -42 at width 6 gives "-00042" or "   -42".
void Padded(Output& out, const Directive& dir, const char16_t* body, std::size_t len,
            const char16_t* sign, std::size_t sign_len, bool numeric) {
  const std::size_t total = len + sign_len;
  const std::size_t pad = dir.width > total ? dir.width - total : 0;
  if (dir.left) {
    out.Put(sign, sign_len);
    out.Put(body, len);
    out.Fill(u' ', pad);
  } else if (dir.zero && numeric) {
    out.Put(sign, sign_len);
    out.Fill(u'0', pad);
    out.Put(body, len);
  } else {
    out.Fill(u' ', pad);
    out.Put(sign, sign_len);
    out.Put(body, len);
  }
}

// Digits come out lowest first and are then reversed; the do-while makes 0 print as "0". 32 bits
// need at most 10 decimal digits, so 16 slots suffice.
void Number(Output& out, const Directive& dir, std::uint32_t bits) {
  char16_t digits[16];
  std::size_t n = 0;
  bool negative = false;
  std::uint32_t v = bits;
  unsigned base = 10;
  const char* set = "0123456789abcdef";
  if (dir.conv == u'd' || dir.conv == u'i') {
    const auto s = static_cast<std::int32_t>(bits);
    negative = s < 0;
    // Unsigned negation is exact for INT_MIN too.
    v = negative ? 0u - bits : bits;
  } else if (dir.conv == u'x') {
    base = 16;
  } else if (dir.conv == u'X') {
    base = 16;
    set = "0123456789ABCDEF";
  }
  do {
    digits[n++] = static_cast<char16_t>(set[v % base]);
    v /= base;
  } while (v != 0);
  char16_t body[16];
  for (std::size_t i = 0; i < n; ++i) body[i] = digits[n - 1 - i];
  const char16_t minus = u'-';
  Padded(out, dir, body, n, &minus, negative ? 1 : 0, true);
}

// Must agree with detail::ConversionAccepts in the header, or a format that compiles could print
// its conversions literally. Run lets only known conversions get here, so default means the
// numeric ones.
bool Accepts(char16_t conv, FormatArg::Kind k) {
  switch (conv) {
    case u's': return k == FormatArg::Kind::kString;
    case u'c': return k == FormatArg::Kind::kChar;
    default: return k == FormatArg::Kind::kInteger || k == FormatArg::Kind::kChar;
  }
}

std::size_t Run(std::u16string_view f, std::span<const FormatArg> args, char16_t* buf,
                std::size_t cap) {
  Output out(buf, cap);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != u'%') {
      out.Put(f[i++]);
      continue;
    }
    const std::size_t start = i++;
    if (i < f.size() && f[i] == u'%') {
      out.Put(u'%');
      ++i;
      continue;
    }
    Directive dir;
    // Leading zeros are flags, later ones width digits: "%08x" pads with zeros to 8, while "%10d"
    // pads with spaces to 10.
    for (; i < f.size() && (f[i] == u'-' || f[i] == u'0'); ++i) {
      if (f[i] == u'-') dir.left = true;
      else dir.zero = true;
    }
    for (; i < f.size() && f[i] >= u'0' && f[i] <= u'9'; ++i) {
      dir.width = dir.width * 10 + (f[i] - u'0');
      // Clamping after each digit keeps the width at 40969 or less before the clamp, so a long run
      // of digits cannot overflow.
      if (dir.width > kMaxWidth) dir.width = kMaxWidth;
    }
    if (i < f.size() && f[i] == u'l') ++i;
    bool known = false;
    if (i < f.size()) {
      dir.conv = f[i];
      switch (dir.conv) {
        case u's': case u'c': case u'd': case u'i': case u'u': case u'x': case u'X':
          known = true;
          ++i;
          break;
        // The unknown character is not consumed: "%5q" writes "%5" below, and the next round
        // copies the q as plain text.
        default:
          break;
      }
    }
    const FormatArg* arg = nullptr;
    if (known && next < args.size()) arg = &args[next++];
    if (!arg || !Accepts(dir.conv, arg->kind)) {
      // Unknown, missing or mismatched: the conversion as written.
      out.Put(f.data() + start, i - start);
      continue;
    }
    if (dir.conv == u's') {
      static constexpr char16_t kNull[] = u"(null)";
      if (arg->str)
        Padded(out, dir, arg->str, arg->len, nullptr, 0, false);
      else
        Padded(out, dir, kNull, 6, nullptr, 0, false);
    } else if (dir.conv == u'c') {
      const char16_t c = static_cast<char16_t>(arg->bits);
      Padded(out, dir, &c, 1, nullptr, 0, false);
    } else {
      Number(out, dir, arg->bits);
    }
  }
  return out.size();
}

}  // namespace

std::size_t VFormatCount(std::u16string_view fmt, std::span<const FormatArg> args) {
  return Run(fmt, args, nullptr, 0);
}

int VFormatTo(char16_t* buf, std::size_t capacity, std::u16string_view fmt,
              std::span<const FormatArg> args) {
  if (!buf || capacity == 0) return -1;
  const std::size_t room = capacity - 1;
  const std::size_t needed = Run(fmt, args, buf, room);
  // One slot is kept for the NUL: "abcde" with capacity 4 needs 5 but has room for 3, leaving
  // "abc" and returning -1.
  if (needed > room || needed > static_cast<std::size_t>(INT_MAX)) {
    buf[room] = u'\0';
    return -1;
  }
  buf[needed] = u'\0';
  return static_cast<int>(needed);
}

std::u16string VFormat(std::u16string_view fmt, std::span<const FormatArg> args) {
  try {
    std::u16string s(Run(fmt, args, nullptr, 0), u'\0');
    Run(fmt, args, s.data(), s.size());
    return s;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace zivedi
