#pragma once
// The persistent peer identifier: the MAC text of a real adapter (12 characters), a machine
// code (3), and a product character chosen by the caller's flags. Its parts are kept in
// "pub_store.dat" in the machine-wide application-data folder, so every run finds them again.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zivedi {

inline constexpr std::size_t kPeerIdLength = 16;
inline constexpr std::int32_t kPeerIdMissingArgument = -11;
inline constexpr std::int32_t kPeerIdBufferTooSmall = -4;
inline constexpr std::int32_t kPeerIdFailed = -20;

// Copies the identifier (16 characters, no NUL) and sets *length to 16; the sixteenth is the
// product character of `flags`. -11 without buffer or length, -4 when *length is below 16,
// -20 when building it failed. Built once per process; later calls only copy.
std::int32_t GetPeerId(char* buffer, std::uint32_t* length, std::uint32_t flags);

// How many times this process built the identifier (for its tests and tools).
std::uint32_t PeerIdBuildCount();

// One build: reads the store, settles MAC text and machine code, rewrites the record.
// Ends with "1" in place of the product character.
std::string BuildPeerId();

// The product character: "12345689ABCDEFGHIJKLMNOPQRSTUVWXYZ" at the number of significant
// bits of `flags`.
char ProductChar(std::uint32_t flags);

// The 3-character machine code: a stored "rand", else the serial folded, else a random code
// that is then stored as "rand"; "ZZZ" when none can be settled.
std::string MakeHashCode(const std::string& serial);

// Writes "computer": the bencoded record, scrambled, in hexadecimal. A failed write is lost.
void SaveComputerRecord(const std::string& serial, const std::string& mac,
                        const std::string& code);

// The store folder "<common application data>\Korvel Network\DownloadLib" (narrow), each
// level created when `create` is set.
std::string GetStoreDir(bool create);
std::string GetStoreFile();
// "pub_store.dat" of the system directory, consulted read-only for "rand".
std::string GetSystemStoreFile();

struct ComputerRecord {
  std::string serial;
  std::string mac;
  std::string hash;
};
// The members of a stored "computer" text; empty members when it holds none. Throws
// std::length_error for a record whose bencoded text announces a negative key length.
ComputerRecord DecodeComputerRecord(const std::string& stored);
std::string EncodeComputerRecord(const ComputerRecord& record);

std::string Base36Code(std::uint32_t x);
std::uint32_t TimeRandom();

// Pairs of hexadecimal digits; an odd last digit is ignored, any other character empties
// the whole result.
std::string HexDecode(const std::string& text);
std::string HexEncodeByte(std::uint8_t byte);

// The record scrambler; both start afresh for every record.
void ScrambleBytes(std::string& bytes);
void DescrambleBytes(std::string& bytes);

}  // namespace zivedi
