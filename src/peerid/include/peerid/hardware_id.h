#pragma once
// The machine's hardware identifiers as narrow texts: the MAC text of a real network adapter,
// the serial of the first physical disk and the serial of volume C:. Synchronous queries
// without state; they never log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zivedi {

// The 20 patterns of placeholder, virtual and dial-up addresses ('N' matches any character).
void BuildMacFilters(std::vector<std::string>& filters);
bool MatchMacFilter(const std::string& mac, const std::vector<std::string>& filters);

// Six address bytes as 12 upper-case hexadecimal digits.
std::string MacText(const std::uint8_t* address);

// The first of at most 16 adapters that neither the table nor its description rules out.
// The text is emptied first.
bool GetMacAddress(std::string& mac);

// True when `mac` passes the table and is the address of one of the first 16 adapters.
bool IsMacOnThisMachine(const std::string& mac);

// The serial of volume C: as 12 digits: its bytes from the least significant, then "0000".
bool GetVolumeSerialText(std::string& text);
std::string VolumeSerialText(std::uint32_t serial);

// The serial of physical drive 0, spaces removed, from the first of the drive queries that
// gives one.
bool GetDiskSerial(std::string& serial);

// The pieces of the drive queries that read the drives' answers, apart from the devices.
inline constexpr std::size_t kIdentifySize = 512;
// Words 10 to 19 of IDENTIFY data, each high byte first, up to the first zero byte.
std::string IdentifySerial(const std::uint8_t* identify);
// The serial of a storage device descriptor of `size` bytes, decoded with flipping; false
// when its offset is 0 or the text starts (or, from 20 characters on, goes on at its
// twentieth) with neither a letter nor a digit.
bool StorageDescriptorSerial(const std::uint8_t* descriptor, std::size_t size,
                             std::string* serial);

// The zero-terminated text at `offset` of `bytes` (the end of the bytes also ends it), read
// as hexadecimal when it is, else as it is; with `flip` each pair of characters exchanged;
// white space trimmed at both ends. Empty when the offset is below 1 or past the bytes.
std::string DecodeSerialText(const std::uint8_t* bytes, std::size_t size, std::int64_t offset,
                             bool flip);

}  // namespace zivedi
