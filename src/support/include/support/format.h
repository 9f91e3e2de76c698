#pragma once
// A printf-style formatter for UTF-16 messages, in the Windows wide conventions:
//   %s   a wide string: const char16_t* (null prints "(null)"), std::u16string, std::u16string_view
//   %d %i  a signed 32-bit integer;  %u  unsigned;  %x %X  unsigned in hex
//        (any integral type or char16_t, converted like a 32-bit printf argument)
//   %c   a char16_t;  %%  a percent sign
// Flags '-' (left-justify) and '0' (zero padding, numbers only), a decimal width, and an
// ignored 'l' length ("%lu", "%ls") are accepted; a width above 4096 counts as 4096.
//
// With a literal format, arguments that do not match it in number or kind fail to compile, as do
// narrow strings for "%s". A format known only at run time goes through RuntimeFormat(fmt): there
// a conversion without an argument of its kind (missing or of another kind) and any conversion
// this formatter does not know is written literally, as it stands in the format; an argument of
// the wrong kind is still used up, and surplus arguments are ignored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zivedi {

// One argument, type-erased; built by MakeFormatArgs.
struct FormatArg {
  enum class Kind : std::uint8_t { kNone, kInteger, kChar, kString };
  Kind kind = Kind::kNone;
  std::uint32_t bits = 0;          // kInteger, kChar
  const char16_t* str = nullptr;   // kString; null prints "(null)"
  std::size_t len = 0;
};

namespace detail {

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
constexpr FormatArg::Kind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, char16_t>) {
    return FormatArg::Kind::kChar;
  } else if constexpr (std::is_array_v<U>) {
    return std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char16_t>
               ? FormatArg::Kind::kString
               : FormatArg::Kind::kNone;
  } else if constexpr (std::is_pointer_v<U>) {
    return std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char16_t>
               ? FormatArg::Kind::kString
               : FormatArg::Kind::kNone;
  } else if constexpr (std::is_same_v<U, std::u16string> ||
                       std::is_same_v<U, std::u16string_view>) {
    return FormatArg::Kind::kString;
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool> && !kIsCharType<U>) {
    return FormatArg::Kind::kInteger;
  } else {
    return FormatArg::Kind::kNone;
  }
}

// Reached only from the constant evaluation of a literal format: the name of the function in
// the compiler's message says what is wrong.
void FormatArgumentMissingForConversion();
void FormatArgumentOfWrongKind();
void FormatHasMoreArgumentsThanConversions();
void FormatConversionUnsupported();

consteval bool ConversionAccepts(char16_t conv, FormatArg::Kind k) {
  switch (conv) {
    case u's': return k == FormatArg::Kind::kString;
    case u'c': return k == FormatArg::Kind::kChar;
    default: return k == FormatArg::Kind::kInteger || k == FormatArg::Kind::kChar;
  }
}

template <class... Args>
consteval void CheckFormat(std::u16string_view f) {
  constexpr FormatArg::Kind kinds[] = {KindOf<Args>()..., FormatArg::Kind::kNone};
  std::size_t arg = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != u'%') continue;
    if (++i == f.size()) FormatConversionUnsupported();
    if (f[i] == u'%') continue;
    bool zero = false;
    for (; i < f.size() && (f[i] == u'-' || f[i] == u'0'); ++i) zero = zero || f[i] == u'0';
    while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') ++i;
    if (i < f.size() && f[i] == u'l') ++i;
    if (i == f.size()) FormatConversionUnsupported();
    const char16_t conv = f[i];
    switch (conv) {
      case u's':
      case u'c':
        if (zero) FormatConversionUnsupported();
        break;
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
        break;
      default:
        FormatConversionUnsupported();
    }
    if (arg >= sizeof...(Args)) FormatArgumentMissingForConversion();
    if (!ConversionAccepts(conv, kinds[arg])) FormatArgumentOfWrongKind();
    ++arg;
  }
  if (arg != sizeof...(Args)) FormatHasMoreArgumentsThanConversions();
}

template <class T>
FormatArg MakeArg(const T& v) {
  constexpr FormatArg::Kind kind = KindOf<T>();
  static_assert(kind != FormatArg::Kind::kNone,
                "not a formatter argument: use a wide string, an integer or a char16_t");
  FormatArg a;
  a.kind = kind;
  using U = std::remove_cvref_t<T>;
  if constexpr (kind == FormatArg::Kind::kInteger || kind == FormatArg::Kind::kChar) {
    a.bits = static_cast<std::uint32_t>(v);
  } else if constexpr (std::is_same_v<U, std::u16string> ||
                       std::is_same_v<U, std::u16string_view>) {
    a.str = v.data();
    a.len = v.size();
  } else {
    const char16_t* p = v;
    a.str = p;
    a.len = p ? std::char_traits<char16_t>::length(p) : 0;
  }
  return a;
}

}  // namespace detail

// A format known only at run time; see the header comment for what a mismatch prints.
struct RuntimeFormatString {
  std::u16string_view fmt;
};
inline RuntimeFormatString RuntimeFormat(const char16_t* fmt) {
  return {fmt ? std::u16string_view(fmt) : std::u16string_view()};
}
inline RuntimeFormatString RuntimeFormat(std::u16string_view fmt) { return {fmt}; }

// A format checked against its arguments' types when it is a literal.
template <class... Args>
class FormatString {
 public:
  template <std::size_t N>
  consteval FormatString(const char16_t (&fmt)[N]) : fmt_(fmt) {
    detail::CheckFormat<Args...>(fmt_);
  }
  FormatString(RuntimeFormatString r) : fmt_(r.fmt) {}

  constexpr std::u16string_view get() const { return fmt_; }

 private:
  std::u16string_view fmt_;
};

template <class... Args>
using FormatStringFor = FormatString<std::type_identity_t<Args>...>;

template <class... Args>
std::array<FormatArg, sizeof...(Args)> MakeFormatArgs(const Args&... args) {
  return {detail::MakeArg(args)...};
}

// The type-erased core, for wrappers that forward their own arguments (a trace call, say).
std::size_t VFormatCount(std::u16string_view fmt, std::span<const FormatArg> args);
int VFormatTo(char16_t* buf, std::size_t capacity, std::u16string_view fmt,
              std::span<const FormatArg> args);
std::u16string VFormat(std::u16string_view fmt, std::span<const FormatArg> args);

// Characters the message needs, without the NUL.
template <class... Args>
std::size_t FormatCount(FormatStringFor<Args...> fmt, const Args&... args) {
  return VFormatCount(fmt.get(), MakeFormatArgs(args...));
}

// Writes at most capacity - 1 characters and a NUL. Returns the characters written, or -1 when
// the message did not fit (the part that fits is there, terminated) or capacity is 0.
template <class... Args>
int FormatTo(char16_t* buf, std::size_t capacity, FormatStringFor<Args...> fmt,
             const Args&... args) {
  return VFormatTo(buf, capacity, fmt.get(), MakeFormatArgs(args...));
}

// The message; empty if memory runs out.
template <class... Args>
std::u16string Format(FormatStringFor<Args...> fmt, const Args&... args) {
  return VFormat(fmt.get(), MakeFormatArgs(args...));
}

}  // namespace zivedi
