// The bencode reader on any bytes: it fails or throws std::length_error, never more; what it
// read writes out canonically and reads back equal.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "peerid/bencoding.h"
#include "peerid/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  bencoding::var v;
  std::istringstream in(bytes);
  try {
    in >> v;
  } catch (const std::length_error&) {
    return 0;
  }
  if (!in.fail()) {
    std::ostringstream out;
    out << v;
    std::istringstream again(out.str());
    bencoding::var w;
    again >> w;
    // A value written from a successful read holds no `none`, so it reads back equal.
    if (again.fail() || !(w == v)) __builtin_trap();
  }
  // The same bytes as a stored record: decoding never throws anything else.
  try {
    zivedi::DecodeComputerRecord(bytes);
  } catch (const std::length_error&) {
  }
  return 0;
}
