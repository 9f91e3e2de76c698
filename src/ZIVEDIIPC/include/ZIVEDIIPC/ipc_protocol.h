#pragma once
// One packet on either pipe: a 16-byte little-endian header (magic number, body length, type)
// followed by exactly body-length bytes.
#include <bit>
#include <cstdint>
#include <memory>

namespace zivedi {

inline constexpr std::uint64_t HEADER_MAGIC_NUMBER = 0x00007B82B1BFB3EFull;
inline constexpr std::uint32_t kHeaderMagicLow = 0xB1BFB3EFu;
inline constexpr std::uint32_t kHeaderMagicHigh = 0x00007B82u;

// What a body is. The receiver never looks at it.
inline constexpr std::int32_t kPacketSubscription = 1;
inline constexpr std::int32_t kPacketSubUrlFilter = 3;
inline constexpr std::int32_t kPacketConnectNotice = 4;

// The header's wire layout; both builds run on little-endian machines, so its bytes are the
// wire bytes.
struct PacketHeader {
  std::uint64_t magicNumber;
  std::int32_t bodyLen;  // signed on purpose: a receiver sees negative lengths as "no body"
  std::int32_t type;
};
static_assert(sizeof(PacketHeader) == 16);
static_assert(std::endian::native == std::endian::little);
inline constexpr std::int32_t kHeaderSize = sizeof(PacketHeader);

// A packet waiting for the sending thread; it owns its header and body.
struct PacketData {
  std::unique_ptr<PacketHeader> pHeader;
  std::unique_ptr<std::uint8_t[]> pBody;
};

void PackageHeader(PacketHeader* header, std::int32_t bodyLen, std::int32_t type);
void PackageData(PacketData* packet, std::unique_ptr<PacketHeader> header,
                 std::unique_ptr<std::uint8_t[]> body);

}  // namespace zivedi
