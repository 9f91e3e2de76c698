#pragma once
// Code page 936's double bytes, generated at build time (gen/gbk_table_gen.cpp).
// Row: lead byte 0x81..0xFE; column: trail byte 0x40..0xFE. 0 marks a cell that is no
// character (trail 0x7F).
namespace os::detail {

inline constexpr unsigned kGbkLeadFirst = 0x81;
inline constexpr unsigned kGbkLeadLast = 0xFE;
inline constexpr unsigned kGbkTrailFirst = 0x40;
inline constexpr unsigned kGbkTrailLast = 0xFE;
inline constexpr unsigned kGbkColumns = kGbkTrailLast - kGbkTrailFirst + 1;
inline constexpr unsigned kGbkRows = kGbkLeadLast - kGbkLeadFirst + 1;

extern const char16_t kGbkDoubleByte[kGbkRows][kGbkColumns];

}  // namespace os::detail
