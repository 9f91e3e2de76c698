/*
 * Turns the bytes of one trace record into a Record, and a Record into a line of text. Decode
 * checks that the record's own Size equals the given length, reads the fields at fixed offsets
 * through the small readers, and then takes the text, whose place and limits depend on the record
 * type. ReadText applies the same text rules to both types. A caller passes the result of a
 * successful Decode to FormatLine; no state is kept between calls.
 */
#include "trace_record.h"

#include <cstdio>

#include "support/text.h"

namespace zivedi::trace_record {
namespace {

constexpr std::size_t kHeaderBytes = 48;
// The header, a 16-byte GUID and 16 bytes of local time: 48 + 16 + 16 = 80.
constexpr std::size_t kTextOffset = 80;
constexpr std::size_t kFixedTextCapacity = 1024;  // characters, with the NUL

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: 34 12
// gives 0x1234.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) { return U16(p) | static_cast<std::uint32_t>(U16(p + 2)) << 16; }
std::uint64_t U64(const std::uint8_t* p) { return U32(p) | static_cast<std::uint64_t>(U32(p + 4)) << 32; }

// The first three fields are little-endian; the last eight bytes are copied in order.
os::Guid GuidAt(const std::uint8_t* p) {
  os::Guid g{U32(p), U16(p + 4), U16(p + 6), {}};
  for (int i = 0; i < 8; ++i) g.data4[i] = p[8 + i];
  return g;
}

// UTF-16LE text of `bytes` bytes ending in its NUL, with no NUL before it.
bool ReadText(const std::uint8_t* p, std::size_t bytes, std::u16string* text, std::string* error) {
  if (bytes < 2 || bytes % 2) {
    *error = "text of " + std::to_string(bytes) + " bytes is not a whole NUL-terminated UTF-16 text";
    return false;
  }
  // Six bytes are two characters and the NUL: 6 / 2 - 1 = 2.
  const std::size_t chars = bytes / 2 - 1;
  text->resize(chars);
  for (std::size_t i = 0; i < chars; ++i) {
    (*text)[i] = static_cast<char16_t>(U16(p + 2 * i));
    if ((*text)[i] == 0) {
      *error = "text has a NUL at character " + std::to_string(i) + " of " + std::to_string(chars);
      return false;
    }
  }
  if (U16(p + 2 * chars) != 0) {
    *error = "text does not end in a NUL";
    return false;
  }
  return true;
}

}  // namespace

// Fills a local Record and moves it to *out at the end, so a failure leaves *out as it was.
bool Decode(const std::uint8_t* bytes, std::size_t length, Record* out, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  if (!bytes || length < 2) {
    *error = "shorter than a Size field";
    return false;
  }
  Record r;
  r.size = U16(bytes);
  if (r.size != length) {
    *error = "Size says " + std::to_string(r.size) + " bytes, the record has " + std::to_string(length);
    return false;
  }
  // From here on the fixed fields and the two bytes at offset 80 can be read for either type.
  if (length < kTextOffset + 2) {
    *error = "Size " + std::to_string(length) + " is below the 82 bytes of an empty line";
    return false;
  }
  r.header_type = bytes[2];
  r.marker_flags = bytes[3];
  r.type = bytes[4];
  r.level = bytes[5];
  r.version = U16(bytes + 6);
  r.thread_id = U32(bytes + 8);
  r.process_id = U32(bytes + 12);
  r.timestamp = U64(bytes + 16);
  r.event_class = GuidAt(bytes + 24);
  r.client_context = U32(bytes + 40);
  r.flags = U32(bytes + 44);
  r.provider = GuidAt(bytes + kHeaderBytes);
  const std::uint8_t* t = bytes + 64;
  r.local_time = {U16(t), U16(t + 2), U16(t + 4), U16(t + 6), U16(t + 8), U16(t + 10), U16(t + 12),
                  U16(t + 14)};
  if (r.type == kTypeFixed) {
    const std::size_t text_bytes = length - kTextOffset;
    if (text_bytes > 2 * kFixedTextCapacity) {
      *error = "fixed record with " + std::to_string(text_bytes) + " text bytes, above 2048";
      return false;
    }
    if (!ReadText(bytes + kTextOffset, text_bytes, &r.text, error)) return false;
  } else if (r.type == kTypeVariable) {
    r.text_bytes = U16(bytes + kTextOffset);
    // For example, 6 text bytes need a Size of 82 + 6 = 88.
    if (kTextOffset + 2 + r.text_bytes != length) {
      *error = "variable record: Size " + std::to_string(length) + " is not 82 + its " +
               std::to_string(r.text_bytes) + " text bytes";
      return false;
    }
    if (!ReadText(bytes + kTextOffset + 2, r.text_bytes, &r.text, error)) return false;
  } else {
    *error = "record type " + std::to_string(r.type) + " is neither 20 (fixed) nor 21 (variable)";
    return false;
  }
  *out = std::move(r);
  return true;
}

std::string FormatLine(const Record& record) {
  const SystemTime& t = record.local_time;
  // Large enough for values out of range too: with five digits in each time field the stamp takes
  // 46 characters.
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u %u ", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.milliseconds, record.level);
  return stamp + WstringToUtf8String(record.text);
}

}  // namespace zivedi::trace_record
