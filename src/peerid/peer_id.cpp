#include "peerid/peer_id.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "os/folders.h"
#include "os/profile.h"
#include "peerid/bencoding.h"
#include "peerid/hardware_id.h"

namespace zivedi {
namespace {

constexpr char kSection[] = "peerid";
constexpr char kProductChars[] = "12345689ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kNoMac[] = "FFFFFFFFFFFF";
constexpr char kNoCode[] = "ZZZ";
constexpr char kUnsetCode[] = "000";
constexpr std::uint32_t kValueBuffer = 2048;

// The scrambler's constants. Stored records can only be read back with these: never change
// them.
constexpr std::uint32_t kScrambleSeed = 0x9E3779B9u;
constexpr std::uint32_t kScrambleMultiplier = 0x0019660Du;
constexpr std::uint32_t kScrambleAddend = 0x3C6EF35Fu;

// The C runtime's generator of the Windows build (seed, then 15-bit draws), in our own hands
// so that both builds draw alike and the process's own generator is left alone.
class TimeSeededRandom {
 public:
  TimeSeededRandom() : state_(static_cast<std::uint32_t>(std::time(nullptr))) {}
  std::uint32_t Draw() {
    state_ = state_ * 214013u + 2531011u;
    return (state_ >> 16) & 0x7FFF;
  }

 private:
  std::uint32_t state_;
};

std::string ReadStore(const std::string& file, const char* key, const char* fallback,
                      std::uint32_t* count = nullptr) {
  std::string buf(kValueBuffer, '\0');
  const std::uint32_t n = os::GetPrivateProfileStringA(kSection, key, fallback, buf.data(),
                                                       kValueBuffer, file.c_str());
  if (count) *count = n;
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

bool Valid(const std::string& code) { return code.size() == 3 && code != kUnsetCode; }

std::string NewMac() {
  std::string mac;
  if (GetMacAddress(mac) || GetVolumeSerialText(mac)) return mac;
  return kNoMac;
}

int FoldDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 13;
}

void Scramble(std::string& bytes, bool forward) {
  std::uint32_t state = kScrambleSeed, counter = 0;
  for (char& ch : bytes) {
    const std::uint8_t k = static_cast<std::uint8_t>(state + (state >> 8) + (state >> 16) +
                                                     (state >> 24));
    const auto in = static_cast<std::uint8_t>(ch);
    const std::uint8_t plain = forward ? in : static_cast<std::uint8_t>(in - k);
    ch = static_cast<char>(forward ? static_cast<std::uint8_t>(in + k) : plain);
    state = state * kScrambleMultiplier + plain + counter + kScrambleAddend;
    ++counter;
  }
}

// The one identifier of the process: concurrent first callers wait for the one build; a build
// that throws leaves nothing behind, and the next caller builds again.
class CPeerId {
 public:
  static CPeerId& GetInstance() {
    static CPeerId instance;
    return instance;
  }

  const std::string& Get() {
    if (!built_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!built_.load(std::memory_order_relaxed)) {
        std::string id = BuildPeerId();
        builds_.fetch_add(1, std::memory_order_relaxed);
        id_ = std::move(id);
        built_.store(true, std::memory_order_release);
      }
    }
    return id_;
  }

  std::uint32_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> built_{false};
  std::atomic<std::uint32_t> builds_{0};
  std::string id_;
};

}  // namespace

char ProductChar(std::uint32_t flags) { return kProductChars[std::bit_width(flags)]; }

std::int32_t GetPeerId(char* buffer, std::uint32_t* length, std::uint32_t flags) {
  if (!buffer || !length) return kPeerIdMissingArgument;
  try {
    const std::string& id = CPeerId::GetInstance().Get();
    if (id.size() > *length) return kPeerIdBufferTooSmall;
    *length = static_cast<std::uint32_t>(kPeerIdLength);
    std::memcpy(buffer, id.data(), kPeerIdLength);
    buffer[kPeerIdLength - 1] = ProductChar(flags);
    return 0;
  } catch (...) {
    return kPeerIdFailed;
  }
}

std::uint32_t PeerIdBuildCount() { return CPeerId::GetInstance().builds(); }

std::string GetStoreDir(bool create) {
  std::string dir;
  if (!os::GetCommonAppDataFolderA(&dir)) dir = "c:\\windows\\temp";
  if (create) os::CreateDirectoryA(dir.c_str());
  for (const char* level : {"\\Korvel Network", "\\DownloadLib"}) {
    dir += level;
    if (create) os::CreateDirectoryA(dir.c_str());
  }
  return dir;
}

std::string GetStoreFile() { return GetStoreDir(true) + "\\pub_store.dat"; }

std::string GetSystemStoreFile() {
  std::string dir;
  if (!os::GetSystemDirectoryA(&dir)) return std::string();
  return dir + "\\pub_store.dat";
}

std::string Base36Code(std::uint32_t x) {
  constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  x %= 46655;
  std::string out(3, '0');
  for (char& c : out) {
    c = kDigits[x % 36];
    x /= 36;
  }
  return out;
}

std::uint32_t TimeRandom() {
  TimeSeededRandom random;
  const std::uint32_t first = random.Draw();
  return first + random.Draw();
}

std::string MakeHashCode(const std::string& serial) {
  const std::string store = GetStoreFile();
  std::uint32_t count = 0;
  std::string value = ReadStore(store, "rand", kUnsetCode, &count);
  if (count == 0) return kNoCode;
  if (!Valid(value)) {
    const std::string system = GetSystemStoreFile();
    if (!system.empty()) {
      const std::string found = ReadStore(system, "rand", kUnsetCode);
      if (!found.empty()) value = found;
    }
  }
  if (!Valid(value) && !serial.empty()) {
    std::uint32_t h = 0;
    for (char c : serial) h = (h * 36 + FoldDigit(static_cast<unsigned char>(c))) % 46654;
    value = Base36Code(h + 1);
  }
  if (!Valid(value)) {
    // Draws go on from one seed: reseeding within the same second would repeat the draw.
    TimeSeededRandom random;
    do {
      const std::uint32_t first = random.Draw();
      value = Base36Code(first + random.Draw());
    } while (value == kUnsetCode);
    if (!os::WritePrivateProfileStringA(kSection, "rand", value.c_str(), store.c_str())) {
      return kNoCode;
    }
  }
  return value;
}

std::string HexEncodeByte(std::uint8_t byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[byte >> 4], kHex[byte & 0xF]};
}

std::string HexDecode(const std::string& text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::string();
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

void ScrambleBytes(std::string& bytes) { Scramble(bytes, true); }
void DescrambleBytes(std::string& bytes) { Scramble(bytes, false); }

std::string EncodeComputerRecord(const ComputerRecord& record) {
  bencoding::var v;
  v["serial"] = record.serial;
  v["mac"] = record.mac;
  v["hash"] = record.hash;
  std::ostringstream text;
  text << v;
  std::string bytes = text.str();
  ScrambleBytes(bytes);
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) hex += HexEncodeByte(static_cast<std::uint8_t>(c));
  return hex;
}

ComputerRecord DecodeComputerRecord(const std::string& stored) {
  std::string bytes = HexDecode(stored);
  DescrambleBytes(bytes);
  std::istringstream text(bytes);
  bencoding::var v;
  text >> v;
  return {v["serial"].as_string(), v["mac"].as_string(), v["hash"].as_string()};
}

void SaveComputerRecord(const std::string& serial, const std::string& mac,
                        const std::string& code) {
  os::WritePrivateProfileStringA(kSection, "computer",
                                 EncodeComputerRecord({serial, mac, code}).c_str(),
                                 GetStoreFile().c_str());
}

std::string BuildPeerId() {
  std::string serial;
  if (!GetDiskSerial(serial) && !GetVolumeSerialText(serial)) serial.clear();

  std::string mac, code;
  const std::string stored = ReadStore(GetStoreFile(), "computer", "");
  if (!HexDecode(stored).empty()) {
    ComputerRecord record;
    try {
      record = DecodeComputerRecord(stored);
    } catch (const std::length_error&) {
      // A damaged record is no record: it is rebuilt below instead of failing every run.
    }
    mac = record.mac;
    code = record.hash;
    if (mac.size() != 12) mac = NewMac();
    if (code.size() != 3) code = MakeHashCode(serial);
    if (!record.serial.empty() && record.serial == serial) {
      SaveComputerRecord(record.serial, mac, code);
      return mac + code + "1";
    }
    if (IsMacOnThisMachine(mac)) {
      SaveComputerRecord(serial, mac, code);
      return mac + code + "1";
    }
  }
  mac = NewMac();
  if (code.size() != 3) code = MakeHashCode(serial);
  SaveComputerRecord(serial, mac, code);
  return mac + code + "1";
}

}  // namespace zivedi
