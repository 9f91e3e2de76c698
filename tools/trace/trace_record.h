#pragma once
// Reads the records of the module's trace provider back, byte by byte and on its own (it shares
// nothing with the code that writes them, so tests can hold one against the other).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/etw.h"

namespace zivedi::trace_record {

inline constexpr os::Guid kModuleControlGuid = {
    0x1687E9A7, 0x6C57, 0x4020, {0xB4, 0x18, 0x0D, 0x91, 0x3C, 0xAE, 0xE6, 0x89}};
inline constexpr os::Guid kModuleEventClassGuid = {
    0x6E5E5CBC, 0x8ACF, 0x4FA6, {0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B}};

inline constexpr std::uint8_t kTypeFixed = 20;
inline constexpr std::uint8_t kTypeVariable = 21;

struct SystemTime {
  std::uint16_t year, month, day_of_week, day, hour, minute, second, milliseconds;
};

struct Record {
  std::uint16_t size = 0;
  std::uint8_t header_type = 0, marker_flags = 0, type = 0, level = 0;
  std::uint16_t version = 0;
  std::uint32_t thread_id = 0, process_id = 0;
  std::uint64_t timestamp = 0;
  os::Guid event_class{};
  std::uint32_t client_context = 0, flags = 0;
  os::Guid provider{};
  SystemTime local_time{};
  std::uint16_t text_bytes = 0;  // the length field of a variable record; 0 for a fixed one
  std::u16string text;           // without its NUL
};

// Decodes one whole record: `length` must be exactly its Size. False, with *error saying what
// is wrong, for anything that is not a well-formed fixed or variable record.
bool Decode(const std::uint8_t* bytes, std::size_t length, Record* out, std::string* error);

// "2026-12-22 18:30:01.123 4 [unit - operation - line] message", in UTF-8.
std::string FormatLine(const Record& record);


}  // namespace zivedi::trace_record
