// The peer identifier across runs: each BuildPeerId call is one run of the module, on a
// machine the test describes (posix) or on the Wine prefix as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "start_gate.h"
#include "os/folders.h"
#include "os/profile.h"
#include "peerid/peer_id.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#endif

namespace {

using zivedi::testing::Machine;

std::string ReadKey(const std::string& file, const char* key) {
  char buf[2048] = {};
  os::GetPrivateProfileStringA("peerid", key, "<absent>", buf, sizeof buf, file.c_str());
  return buf;
}

#ifndef _WIN32  // only the posix machine's stored records are written by hand
void WriteKey(const std::string& file, const char* key, const char* value) {
  ASSERT_TRUE(os::WritePrivateProfileStringA("peerid", key, value, file.c_str())) << key;
}
#endif

bool LooksLikeAnId(const std::string& id) {
  if (id.size() != 16) return false;
  for (int i = 0; i < 12; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(id[i])) || std::islower(id[i])) return false;
  }
  for (int i = 12; i < 15; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) return false;
  }
  return true;
}

TEST(PeerIdParts, Base36AndHexAndProductCharacters) {
  EXPECT_EQ(zivedi::Base36Code(0), "000");
  EXPECT_EQ(zivedi::Base36Code(1), "100");
  EXPECT_EQ(zivedi::Base36Code(36), "010");
  EXPECT_EQ(zivedi::Base36Code(46654), "YZZ");
  EXPECT_EQ(zivedi::Base36Code(46655), "000");
  EXPECT_LE(zivedi::TimeRandom(), 65534u);

  EXPECT_EQ(zivedi::HexDecode("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(zivedi::HexDecode("41424"), "AB");  // an odd last digit is ignored
  EXPECT_EQ(zivedi::HexDecode("41g2"), "");
  EXPECT_EQ(zivedi::HexDecode("4 42"), "");
  EXPECT_EQ(zivedi::HexEncodeByte(0xA5), "A5");

  struct Case {
    std::uint32_t flags;
    char product;
  };
  for (const Case& c : {Case{0, '1'}, Case{1, '2'}, Case{2, '3'}, Case{3, '3'}, Case{0x20, '8'}, Case{0x40, '9'},
                        Case{0x800000, 'Q'}, Case{0x7FFFFFFF, 'X'}, Case{0x80000000, 'Y'}}) {
    EXPECT_EQ(zivedi::ProductChar(c.flags), c.product) << c.flags;
  }
}

constexpr char kGoldenRecord[] = 
    "6B46B780F67B388ABBBD4CC40B6AE596988E46F9593D5918F504745EB022258DE5EF8B9B7A989DEF4146C74A7EAC1A"
    "1596A31464F48E4C7F73BE6F";

// Stored records depend on the scrambler's constants: this record must read back on every
// machine that ever wrote one.
TEST(PeerIdParts, RecordTextIsStable) {
  const zivedi::ComputerRecord record{"WD-WCC4E1234567", "001A2B3C4D5E", "MSE"};
  const std::string stored = zivedi::EncodeComputerRecord(record);
  EXPECT_EQ(stored, kGoldenRecord);
  const zivedi::ComputerRecord back = zivedi::DecodeComputerRecord(kGoldenRecord);
  EXPECT_EQ(back.serial, record.serial);
  EXPECT_EQ(back.mac, record.mac);
  EXPECT_EQ(back.hash, record.hash);
  std::string bytes = "d4:hash3:MSEe";
  zivedi::ScrambleBytes(bytes);
  EXPECT_NE(bytes, "d4:hash3:MSEe");
  zivedi::DescrambleBytes(bytes);
  EXPECT_EQ(bytes, "d4:hash3:MSEe");
}

// Under Wine the disk queries fail and the prefix's adapters and volume serial stand in.
TEST(PeerIdRuns, TwoRunsGiveTheSameIdentifier) {
  Machine machine;
#ifndef _WIN32
  machine.Describe("adapter 00:1A:2B:3C:4D:5E NIC\ndisk-serial SER1\n");
#endif
  const std::string first = zivedi::BuildPeerId();
  EXPECT_TRUE(LooksLikeAnId(first)) << first;
  EXPECT_EQ(first.back(), '1');
  EXPECT_EQ(zivedi::BuildPeerId(), first);
  EXPECT_NE(ReadKey(zivedi::GetStoreFile(), "computer"), "<absent>");
}

#ifndef _WIN32
constexpr char kAdapterA[] = "adapter 00:1A:2B:3C:4D:5E NIC\n";
constexpr char kAdapterB[] = "adapter 00:1A:2B:3C:4D:99 NIC\n";
// "SER1" folds to MSE, "SER2" to NSE.

class PeerIdMachine : public ::testing::Test {
 protected:
  std::string Run(const std::string& description) {
    machine_.Describe(description);
    return zivedi::BuildPeerId();
  }
  std::string Store() { return zivedi::GetStoreFile(); }
  zivedi::ComputerRecord Record() {
    return zivedi::DecodeComputerRecord(ReadKey(Store(), "computer"));
  }
  Machine machine_;
};

TEST_F(PeerIdMachine, FirstRunRecordsAdapterAndFoldedSerial) {
  EXPECT_FALSE(std::filesystem::exists(Store()));
  EXPECT_EQ(Run(std::string(kAdapterA) + "disk-serial SER1\n"), "001A2B3C4D5EMSE1");
  const zivedi::ComputerRecord r = Record();
  EXPECT_EQ(r.serial, "SER1");
  EXPECT_EQ(r.mac, "001A2B3C4D5E");
  EXPECT_EQ(r.hash, "MSE");
  EXPECT_EQ(ReadKey(Store(), "rand"), "<absent>");
  // The store sits in the machine-wide application-data folder.
  std::string appdata;
  ASSERT_TRUE(os::GetCommonAppDataFolderA(&appdata));
  EXPECT_EQ(Store(), appdata + "\\Korvel Network\\DownloadLib\\pub_store.dat");
}

TEST_F(PeerIdMachine, VolumeSerialStandsInForTheDisk) {
  EXPECT_EQ(Run(std::string(kAdapterA) + "volume-serial 1234ABCD\n"),
            "001A2B3C4D5E" + zivedi::MakeHashCode("CDAB34120000") + "1");
  EXPECT_EQ(Record().serial, "CDAB34120000");
}

TEST_F(PeerIdMachine, ChangesOfDiskAndAdapter) {
  const std::string first = Run(std::string(kAdapterA) + "disk-serial SER1\n");
  ASSERT_EQ(first, "001A2B3C4D5EMSE1");
  // Same disk, adapter gone: the recorded address stays.
  EXPECT_EQ(Run(std::string(kAdapterB) + "disk-serial SER1\n"), first);
  EXPECT_EQ(Record().mac, "001A2B3C4D5E");
  // New disk, recorded adapter present: same identifier, the record takes the new serial.
  EXPECT_EQ(Run(std::string(kAdapterA) + "disk-serial SER2\n"), first);
  EXPECT_EQ(Record().serial, "SER2");
  // New disk and the adapter gone: a new address, the machine code survives.
  EXPECT_EQ(Run(std::string(kAdapterB) + "disk-serial SER3\n"), "001A2B3C4D99MSE1");
  EXPECT_EQ(Record().serial, "SER3");
}

// Another account puts a FIFO or a huge file where the store goes, in a folder it may write;
// root's machine root holds a FIFO or a huge description. Each read as no file, at once and
// without reading it into memory: the identifier comes from the hardware there is. Each run
// is a child that an alarm ends after 10 s, so that a read that blocks fails the test.
TEST_F(PeerIdMachine, AFifoOrAHugeFileIsNoStoreAndNoDescription) {
  SKIP_UNLESS_ROOT();
  namespace fs = std::filesystem;
  std::string store = Store();
  std::replace(store.begin(), store.end(), '\\', '/');
  // The other account reaches the store's folder, which it may write.
  const fs::path top = machine_.sandbox().dir().path();
  for (fs::path p = fs::path(store).parent_path(); p != top.parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  ASSERT_EQ(::chmod(fs::path(store).parent_path().c_str(), 01777), 0);
  const fs::path description = machine_.sandbox().root() / "hardware.txt";
  const std::string described = std::string(kAdapterA) + "disk-serial SER1\n";
  auto run_within_10s = [&] {
    return os_test::RunInChild([&] {
      ::alarm(10);
      const std::string id = zivedi::BuildPeerId();
      if (!LooksLikeAnId(id)) return 1;
      return id == "001A2B3C4D5EMSE1" ? 10 : 11;  // the description's, or the kernel's
    });
  };
  auto huge = [](const fs::path& p, const std::string& head) {
    std::ofstream(p, std::ios::binary) << head;
    return ::truncate(p.c_str(), 300 << 20) == 0;
  };
  for (const bool fifo : {true, false}) {
    fs::remove(store);
    fs::remove(description);
    machine_.Describe(described);
    const int planted = os_test::RunInChild(
        [&] {
          if (fifo) return ::mkfifo(store.c_str(), 0666) == 0 ? 0 : 1;
          return huge(store, "[peerid]\r\nrand=ABC\r\n") ? 0 : 1;
        },
        os_test::kNobody);
    ASSERT_EQ(planted, 0) << "the other account could not plant the store";
    EXPECT_EQ(run_within_10s(), 10) << (fifo ? "a FIFO" : "a huge file") << " as the store";
    fs::remove(store);
    fs::remove(description);
    if (fifo) {
      ASSERT_EQ(::mkfifo(description.c_str(), 0644), 0);
    } else {
      ASSERT_TRUE(huge(description, described));
    }
    EXPECT_EQ(run_within_10s(), 11) << (fifo ? "a FIFO" : "a huge file") << " as the description";
  }
}

TEST_F(PeerIdMachine, NothingAvailableGivesAStoredRandomCode) {
  const std::string first = Run("");
  ASSERT_EQ(first.substr(0, 12), "FFFFFFFFFFFF");
  const std::string code = first.substr(12, 3);
  EXPECT_NE(code, "000");
  EXPECT_NE(code, "ZZZ");
  EXPECT_EQ(ReadKey(Store(), "rand"), code);
  EXPECT_EQ(Run(""), first);
  ASSERT_TRUE(os::WritePrivateProfileStringA("peerid", "computer", nullptr, Store().c_str()));
  EXPECT_EQ(Run(""), first);  // found again through "rand"
}

TEST_F(PeerIdMachine, StoredRandDecidesOnlyWhenValid) {
  struct Case {
    const char* rand;         // nullptr: absent
    const char* system_rand;  // in the system directory's store; nullptr: no file
    const char* code;
  };
  const Case cases[] = {
      {"XYZ", nullptr, "XYZ"},  // a valid "rand" wins over the serial
      {"000", nullptr, "MSE"},
      {"AB", nullptr, "MSE"},
      {"ABCD", nullptr, "MSE"},
      {"", nullptr, "ZZZ"},     // present and empty
      {nullptr, "Q7Q", "Q7Q"},
      {"000", "Q7Q", "Q7Q"},
      {"XYZ", "Q7Q", "XYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rand ? c.rand : "-") + "/" + (c.system_rand ? c.system_rand : "-"));
    Machine machine;
    machine.Describe(std::string(kAdapterA) + "disk-serial SER1\n");
    if (c.rand) WriteKey(zivedi::GetStoreFile(), "rand", c.rand);
    if (c.system_rand) {
      std::string system;
      ASSERT_TRUE(os::GetSystemDirectoryA(&system));
      std::filesystem::create_directories(system);
      WriteKey(zivedi::GetSystemStoreFile(), "rand", c.system_rand);
    }
    EXPECT_EQ(zivedi::BuildPeerId(), std::string("001A2B3C4D5E") + c.code + "1");
  }
}

std::string Scrambled(std::string plain) {
  zivedi::ScrambleBytes(plain);
  std::string hex;
  for (char c : plain) hex += zivedi::HexEncodeByte(static_cast<std::uint8_t>(c));
  return hex;
}

// Damaged records are no records: the run builds a fresh one, whatever the damage.
TEST_F(PeerIdMachine, DamagedRecordGivesAFreshOne) {
  const std::string deep(100000, 'l');
  const std::string cases[] = {
      "ABC",                                         // odd length: one byte, garbage
      "ZZ00",                                        // not hexadecimal
      "00112233445566778899",                        // descrambles to garbage
      Scrambled("d-5:hash3:XYZe"),                   // a negative key length
      Scrambled("d4:hash2000000000:XYZe"),           // a huge length
      Scrambled("d4:hash" + deep),                   // deep nesting
      Scrambled("li1ei2ee"),                         // no dictionary
  };
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored.substr(0, 40));
    Machine machine;
    machine.Describe(std::string(kAdapterA) + "disk-serial SER1\n");
    WriteKey(zivedi::GetStoreFile(), "computer", stored.c_str());
    EXPECT_EQ(zivedi::BuildPeerId(), "001A2B3C4D5EMSE1");
    const zivedi::ComputerRecord r =
        zivedi::DecodeComputerRecord(ReadKey(zivedi::GetStoreFile(), "computer"));
    EXPECT_EQ(r.serial, "SER1");
    EXPECT_EQ(r.mac, "001A2B3C4D5E");
  }
}
#endif

// One process, one build: these run against the process-wide identifier.
TEST(GetPeerId, LengthsFlagsAndArguments) {
  Machine machine;
#ifndef _WIN32
  machine.Describe("adapter 00:1A:2B:3C:4D:5E NIC\ndisk-serial SER1\n");
#endif
  char buf[20];
  std::uint32_t length = 20;
  EXPECT_EQ(zivedi::GetPeerId(nullptr, &length, 0), zivedi::kPeerIdMissingArgument);
  EXPECT_EQ(zivedi::GetPeerId(buf, nullptr, 0), zivedi::kPeerIdMissingArgument);
  std::memset(buf, 0, sizeof buf);
  length = 15;
  EXPECT_EQ(zivedi::GetPeerId(buf, &length, 0), zivedi::kPeerIdBufferTooSmall);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(buf[0], 0);
  struct Case {
    std::uint32_t flags;
    char product;
  };
  std::string first;
  for (const Case& c : {Case{0, '1'}, Case{1, '2'}, Case{0x800000, 'Q'}, Case{0x80000000, 'Y'}}) {
    std::memset(buf, 0, sizeof buf);
    length = 20;
    ASSERT_EQ(zivedi::GetPeerId(buf, &length, c.flags), 0);
    EXPECT_EQ(length, 16u);
    const std::string id(buf, 16);
    EXPECT_TRUE(LooksLikeAnId(id)) << id;
    EXPECT_EQ(id[15], c.product);
    EXPECT_EQ(buf[16], 0);  // nothing past the 16 characters
    if (first.empty()) first = id;
    EXPECT_EQ(id.substr(0, 15), first.substr(0, 15));
  }
  EXPECT_EQ(zivedi::PeerIdBuildCount(), 1u);
}

TEST(GetPeerId, ConcurrentFirstCallersShareOneBuild) {
  Machine machine;
#ifndef _WIN32
  machine.Describe("adapter 00:1A:2B:3C:4D:5E NIC\ndisk-serial SER1\n");
#endif
  constexpr int kThreads = 8;
  zivedi::testing::StartGate start(kThreads);
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (!start.ArriveAndWait()) return;
      char buf[16];
      std::uint32_t length = 16;
      if (zivedi::GetPeerId(buf, &length, 0x800000) == 0) ids[i].assign(buf, 16);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(zivedi::PeerIdBuildCount(), 1u);
  for (const std::string& id : ids) {
    EXPECT_TRUE(LooksLikeAnId(id)) << id;
    EXPECT_EQ(id, ids[0]);
  }
}

}  // namespace
