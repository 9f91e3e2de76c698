// The hardware identifiers: the adapter choice, the drive queries in their order and the
// decoding of what drives answer. On posix the machine is a hardware description; under Wine
// only what needs no description runs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "machine.h"
#include "peerid/hardware_id.h"

namespace {

using zivedi::testing::Machine;

// 512 IDENTIFY bytes whose serial field (words 10-19) holds `serial` in the drive's order:
// each word's first character in its high byte.
std::array<std::uint8_t, 512> Identify(const std::string& serial) {
  std::array<std::uint8_t, 512> id{};
  for (std::size_t i = 0; i < serial.size() && i < 20; ++i) {
    id[20 + (i ^ 1)] = static_cast<std::uint8_t>(serial[i]);
  }
  id[54] = 'M';  // a model number
  return id;
}

TEST(MacFilter, TableDecidesWhichAddressesCount) {
  std::vector<std::string> filters;
  filters.push_back("stale");
  zivedi::BuildMacFilters(filters);
  ASSERT_EQ(filters.size(), 20u);
  EXPECT_EQ(filters.front(), "000000000000");
  EXPECT_EQ(filters.back(), "FF075D0C0000");
  struct Case {
    const char* mac;
    bool filtered;
  };
  const Case cases[] = {
      {"005056C00008", true},  // 005056C0NNNN
      {"001A2B3C4D5E", false},
      {"00FFFFFF1234", true},  // NNFFFFFFNNNN
      {"00FFFFFE1234", false},
      {"000000000042", true},  // 0000000000NN
      {"0800AB00000C", true},  // 0800NN00000N
      {"005056c00008", false},  // letter case counts
      {"02004C4F4F50", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zivedi::MatchMacFilter(c.mac, filters), c.filtered) << c.mac;
  }
}

TEST(VolumeSerial, BytesFromTheLeastSignificant) {
  EXPECT_EQ(zivedi::VolumeSerialText(0x1234ABCD), "CDAB34120000");
  EXPECT_EQ(zivedi::VolumeSerialText(0), "000000000000");
}

TEST(DriveAnswers, IdentifySerialSwapsEachWordAndEndsAtZero) {
  EXPECT_EQ(zivedi::IdentifySerial(Identify("WD-WCC4 E1234567").data()), "WD-WCC4 E1234567");
  auto padded = Identify("  S3Z9NB0K 123   ");
  EXPECT_EQ(zivedi::IdentifySerial(padded.data()), "  S3Z9NB0K 123   ");
  // Raw words as stored: "BA" "DC" is read "AB" "CD".
  std::array<std::uint8_t, 512> raw{};
  std::memcpy(raw.data() + 20, "BADC\0E", 6);
  EXPECT_EQ(zivedi::IdentifySerial(raw.data()), "ABCDE");  // a zero low byte ends after its word's high byte
  std::memcpy(raw.data() + 20, "BAC\0", 4);
  EXPECT_EQ(zivedi::IdentifySerial(raw.data()), "AB");  // a zero high byte ends before it
}

TEST(DriveAnswers, DecodeSerialText) {
  struct Case {
    const char* text;
    bool flip;
    const char* decoded;
  };
  const Case cases[] = {
      {"5a49564544", false, "ZIVED"},       // hexadecimal
      {"5A49564544", false, "ZIVED"},       // either case
      {"2020415a3132", false, "AZ12"},      // hex spaces trimmed
      {"  415a", false, ""},                // a blank counts as a 0 digit: "00" ends the text
      {"415a5", false, "AZ"},               // a pending digit is dropped
      {"415a01", false, "415a01"},          // 0x01 is not printable: read as it is
      {"S3Z9 NB0K", false, "S3Z9 NB0K"},    // no hexadecimal: as it is
      {"  S3Z9NB0K  ", false, "S3Z9NB0K"},
      {"3S9ZBNK0", true, "S3Z9NB0K"},       // pairs exchanged
      {"3S9ZB", true, "S3Z9"},              // an odd last character goes
      {"33533939", true, "S399"},           // hexadecimal "3S99", then flipped
      {"ab\x01" "cd", false, ""},           // a control byte empties the plain text
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("xxxx") + c.text;
    const std::vector<std::uint8_t> bytes(text.c_str(), text.c_str() + text.size() + 1);
    EXPECT_EQ(zivedi::DecodeSerialText(bytes.data(), bytes.size(), 4, c.flip), c.decoded)
        << c.text;
  }
  const std::uint8_t text[] = "xABCD";
  EXPECT_EQ(zivedi::DecodeSerialText(text, sizeof text, 0, false), "");
  EXPECT_EQ(zivedi::DecodeSerialText(text, sizeof text, -1, false), "");
  EXPECT_EQ(zivedi::DecodeSerialText(text, sizeof text, 99, false), "");
  // Without a terminator the end of the bytes ends the text.
  EXPECT_EQ(zivedi::DecodeSerialText(text, 4, 1, false), "ABC");
}

TEST(DriveAnswers, StorageDescriptorSerial) {
  std::vector<std::uint8_t> d(100, 0);
  std::string serial = "kept";
  EXPECT_FALSE(zivedi::StorageDescriptorSerial(d.data(), d.size(), &serial));  // offset 0
  EXPECT_EQ(serial, "kept");
  d[24] = 40;
  std::memcpy(d.data() + 40, "3S9ZBNK0", 8);
  ASSERT_TRUE(zivedi::StorageDescriptorSerial(d.data(), d.size(), &serial));
  EXPECT_EQ(serial, "S3Z9NB0K");
  std::memcpy(d.data() + 40, "-_-_", 5);
  EXPECT_FALSE(zivedi::StorageDescriptorSerial(d.data(), d.size(), &serial));
  EXPECT_FALSE(zivedi::StorageDescriptorSerial(d.data(), 20, &serial));  // no room for a header
}

#ifndef _WIN32
TEST(Adapters, FirstAdapterThatNeitherTableNorDescriptionRulesOut) {
  struct Case {
    const char* description;
    const char* chosen;  // "" when none
  };
  const Case cases[] = {
      {"adapter 00:50:56:C0:00:08 Ethernet\nadapter 00:1A:2B:3C:4D:5E Ethernet\n",
       "001A2B3C4D5E"},
      {"adapter 00:1A:2B:3C:4D:5E Hyper-V Virtual Ethernet Adapter\n"
       "adapter 00-1A-2B-3C-4D-5F Intel virtual switch\n",
       "001A2B3C4D5F"},  // "Virtual" rules out, "virtual" does not
      {"adapter 00:1A:2B:3C:4D:01 WAN Miniport (PPP)\n"
       "adapter 00:1A:2B:3C:4D:02 VMare Network Adapter\n"
       "adapter 00:1A:2B:3C:4D:03 SLIP line\n"
       "adapter 00:1A:2B:3C:4D:04 P.P.P link\n"
       "adapter 00:1A:2B:3C:4D:05 Realtek\n",
       "001A2B3C4D05"},
      {"adapter 00:50:56:C0:00:08 Ethernet\nadapter 00:1A:2B:3C:4D:5E Virtual\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Machine machine;
    machine.Describe(c.description);
    std::string mac = "previous";
    EXPECT_EQ(zivedi::GetMacAddress(mac), *c.chosen != '\0');
    EXPECT_EQ(mac, c.chosen);
  }
}

TEST(Adapters, MoreThanTheBufferHoldsIsNoList) {
  Machine machine;
  std::string text;
  for (int i = 0; i < 17; ++i) text += "adapter 00:1A:2B:3C:4D:" + std::to_string(10 + i) + " NIC\n";
  machine.Describe(text);
  std::string mac;
  EXPECT_FALSE(zivedi::GetMacAddress(mac));
  EXPECT_FALSE(zivedi::IsMacOnThisMachine("001A2B3C4D10"));
}

TEST(Adapters, IsMacOnThisMachine) {
  Machine machine;
  machine.Describe(
      "adapter 00:1A:2B:3C:4D:01 VMare Network Adapter\n"
      "adapter 00:50:56:C0:00:08 Ethernet\n"
      "adapter 00:1A:2B:3C:4D:03 Ethernet\n");
  EXPECT_TRUE(zivedi::IsMacOnThisMachine("001A2B3C4D01"));  // descriptions are not consulted
  EXPECT_TRUE(zivedi::IsMacOnThisMachine("001A2B3C4D03"));  // the third adapter
  EXPECT_FALSE(zivedi::IsMacOnThisMachine("005056C00008"));  // filtered, though present
  EXPECT_FALSE(zivedi::IsMacOnThisMachine("001A2B3C4D04"));
}

TEST(Volume, SerialFromTheDescription) {
  Machine machine;
  machine.Describe("volume-serial 1234ABCD\n");
  std::string text;
  ASSERT_TRUE(zivedi::GetVolumeSerialText(text));
  EXPECT_EQ(text, "CDAB34120000");
  machine.Describe("# no volume\n");
  text = "previous";
  EXPECT_FALSE(zivedi::GetVolumeSerialText(text));
  EXPECT_EQ(text, "");
}

std::string Hex(const std::array<std::uint8_t, 512>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Which query answers tells the order: methods 1 and 4 read IDENTIFY through SMART (1 only
// with a device map), 2 through the SCSI port, 3 the storage descriptor's own serial text.
TEST(Drive, QueriesAnswerInTheirOrder) {
  const std::string identify = "identify " + Hex(Identify("  WD-12 34  ")) + "\n";
  struct Case {
    std::string description;
    const char* serial;  // "" when none answers
  };
  const Case cases[] = {
      {identify + "storage-serial 3S9ZBNK0\n", "WD-1234"},                   // 1
      {identify + "smart-device-map 0\nscsi-port on\nstorage-serial X\n", "WD-1234"},  // 2
      {identify + "smart-device-map 0\nstorage-serial 3S9ZBNK0\n", "S3Z9NB0K"},        // 3
      {identify + "smart-device-map 0\n", "WD-1234"},  // 3 has no serial (offset 0): 4
      {identify + "smart off\nstorage-serial 3S9ZBNK0\n", "S3Z9NB0K"},
      {identify + "smart off\n", ""},
      {"identify " + Hex(Identify("    ")) + "\n", ""},  // only spaces: no serial
      {"disk-serial  Z1 X2 \n", "Z1X2"},
      {"volume-serial 1234ABCD\n", ""},  // no drive 0 at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Machine machine;
    machine.Describe(c.description);
    std::string serial;
    EXPECT_EQ(zivedi::GetDiskSerial(serial), *c.serial != '\0');
    if (*c.serial) {
      EXPECT_EQ(serial, c.serial);
    }
  }
}
#endif

// Under Wine the drive queries fail for real and the volume serial is the prefix's.
TEST(Drive, RealQueriesNeverYieldAnEmptySerial) {
  std::string serial;
  if (zivedi::GetDiskSerial(serial)) {
    EXPECT_FALSE(serial.empty());
  }
  std::string volume;
  if (zivedi::GetVolumeSerialText(volume)) {
    EXPECT_EQ(volume.size(), 12u);
  }
}

}  // namespace
