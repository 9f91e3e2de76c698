// The registry on both builds: the real one of the Wine prefix, and the posix hives in a
// machine root of the test's own. Every test works below a key of its own and deletes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "os/registry.h"
#include "sandbox.h"

namespace {

using zivedi::testing::SandboxRoot;

// Holds the registry calls to the result codes, sizes and name rules of Win32. The fixture opens a
// key with full access before each test and removes its tree afterwards, and the tests build
// subkeys and values below it. Several of them write through one handle and read through another
// or under another spelling, so that the answer has to come from the stored data. Query does the
// usual pair of calls, first for the size and then for the data, and the byte helper here builds
// the expected UTF-16 contents.
std::vector<std::uint8_t> Utf16Bytes(const std::u16string& s, bool with_nul = true) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

// Widens byte by byte, which is right for ASCII only; test names and digits are all it gets.
std::u16string Ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The order of the members matters. The sandbox is made first, before a registry call can run, and
// is destroyed last, after the key handle has been closed.
class RegistryTest : public ::testing::Test {
 protected:
  // The random number keeps runs apart that share one Wine prefix, where a key left by a broken
  // run would otherwise be found again. If the key cannot be made, the fatal check keeps the test
  // body from running.
  void SetUp() override {
    std::random_device rd;
    path_ = u"Software\\ZivediTests\\" +
            Ascii16(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"-" +
            Ascii16(std::to_string(rd()));
    ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, path_.c_str(), os::kKeyAllAccess, &key_),
              0u);
  }
  // The test's own handle is closed before its key is deleted. The results are ignored, since the
  // user's tree exists only when a test has made it.
  void TearDown() override {
    key_.reset();
    os::RegDeleteTree(os::kHkeyLocalMachine, path_.c_str());
    os::RegDeleteTree(os::kHkeyCurrentUser, path_.c_str());
  }

  std::vector<std::uint8_t> Query(os::RegKey key, const char16_t* name, std::uint32_t* type,
                                  os::ErrorCode* rc) {
    std::uint32_t size = 0;
    *rc = os::RegQueryValueEx(key, name, type, nullptr, &size);
    if (*rc != 0) return {};
    // Eight bytes more than needed, so the size that comes back must be the length of the value
    // and not that of the buffer. It also gives an empty value a buffer that is not null, which
    // keeps the second call a read and not another measurement.
    std::vector<std::uint8_t> data(size + 8, 0xCC);
    std::uint32_t got = static_cast<std::uint32_t>(data.size());
    *rc = os::RegQueryValueEx(key, name, type, data.data(), &got);
    EXPECT_EQ(got, size);
    data.resize(got);
    return data;
  }

  SandboxRoot sandbox_;
  std::u16string path_;
  os::UniqueRegKey key_;
};

TEST_F(RegistryTest, EveryTypeComesBackAsStored) {
  struct Case {
    const char16_t* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // The data goes in and out as raw bytes, whatever the type says: text may lack its NUL, and an
  // unknown type number is kept. The multi string brings its own NULs, 6 characters with the
  // closing one, so none is added. The dword bytes are 0x12345678 with the low byte first.
  const std::vector<Case> cases = {
      {u"sz", os::kRegSz, Utf16Bytes(u"C:\\Program Files\\Korvel \"quoted\"")},
      {u"sz without NUL", os::kRegSz, Utf16Bytes(u"abc", false)},
      {u"sz with line break", os::kRegSz, Utf16Bytes(u"one\r\ntwo")},
      {u"expand", os::kRegExpandSz, Utf16Bytes(u"%ProgramFiles%\\x")},
      {u"dword", os::kRegDword, {0x78, 0x56, 0x34, 0x12}},
      {u"binary", os::kRegBinary, std::vector<std::uint8_t>(300, 0xAB)},
      {u"empty binary", os::kRegBinary, {}},
      {u"multi", os::kRegMultiSz, Utf16Bytes(std::u16string(u"a\0bc\0\0", 6), false)},
      {u"qword", os::kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"none", os::kRegNone, {9}},
      {u"odd type", 0x1234, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(os::RegSetValueEx(key_.get(), c.name, c.type, c.data.data(),
                                static_cast<std::uint32_t>(c.data.size())),
              0u)
        << "set type " << c.type;
  }
  os::UniqueRegKey read;
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, path_.c_str(), os::kKeyRead, &read), 0u);
  for (const Case& c : cases) {
    // Not a type used in the table, so a call that leaves it untouched is noticed.
    std::uint32_t type = 0xFFFF;
    os::ErrorCode rc;
    EXPECT_EQ(Query(read.get(), c.name, &type, &rc), c.data) << "value " << c.type;
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(type, c.type);
  }
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCase) {
  os::UniqueRegKey sub;
  ASSERT_EQ(os::RegCreateKeyEx(key_.get(), u"Korvel Network\\KorvelOem", os::kKeyAllAccess, &sub),
            0u);
  ASSERT_EQ(os::RegSetStringValue(sub.get(), u"LowPath", u"D:\\a"), 0u);
  // The same value through other spellings of every name.
  os::UniqueRegKey again;
  ASSERT_EQ(os::RegOpenKeyEx(key_.get(), u"KORVEL NETWORK\\korveloem", os::kKeyAllAccess, &again),
            0u);
  std::uint32_t type;
  os::ErrorCode rc;
  EXPECT_EQ(Query(again.get(), u"LOWPATH", &type, &rc), Utf16Bytes(u"D:\\a"));
  // Replacing under another spelling keeps the first one.
  ASSERT_EQ(os::RegSetStringValue(again.get(), u"lowpath", u"E:\\b"), 0u);
  std::u16string name;
  ASSERT_EQ(os::RegEnumValue(sub.get(), 0, &name, &type, nullptr), 0u);
  EXPECT_EQ(name, u"LowPath");
  // Nothing at index 1: the second spelling replaced the value and did not add another.
  EXPECT_EQ(os::RegEnumValue(sub.get(), 1, &name, &type, nullptr), os::kErrorNoMoreItems);
  // Starts as true, so the false below must have been written by the call.
  bool created = true;
  os::UniqueRegKey third;
  ASSERT_EQ(os::RegCreateKeyEx(key_.get(), u"korvel network", os::kKeyRead, &third, &created), 0u);
  EXPECT_FALSE(created);
  ASSERT_EQ(os::RegEnumKey(key_.get(), 0, &name), 0u);
  EXPECT_EQ(name, u"Korvel Network");
}

TEST_F(RegistryTest, MissingKeyAndMissingValueAreBothNotFound) {
  os::UniqueRegKey k;
  EXPECT_EQ(os::RegOpenKeyEx(key_.get(), u"absent", os::kKeyRead, &k), os::kErrorFileNotFound);
  EXPECT_FALSE(k);
  // A missing parent gives the same code as a missing last key, so a caller cannot tell them
  // apart.
  EXPECT_EQ(os::RegOpenKeyEx(key_.get(), u"absent\\deeper", os::kKeyRead, &k),
            os::kErrorFileNotFound);
  std::uint32_t size = 0;
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), u"absent", nullptr, nullptr, &size),
            os::kErrorFileNotFound);
  EXPECT_EQ(os::SHGetValue(key_.get(), u"absent", u"v", nullptr, nullptr, &size),
            os::kErrorFileNotFound);
  EXPECT_EQ(os::SHGetValue(key_.get(), nullptr, u"absent", nullptr, nullptr, &size),
            os::kErrorFileNotFound);
  // The registry's results leave the thread's last error alone.
  os::SetLastError(1234);
  EXPECT_EQ(os::RegOpenKeyEx(key_.get(), u"absent", os::kKeyRead, &k), os::kErrorFileNotFound);
  // The failed open reports through its return value alone, so the number set before is still
  // there.
  EXPECT_EQ(os::GetLastError(), 1234u);
}

TEST_F(RegistryTest, BufferSizesFollowTheWin32Rules) {
  const std::vector<std::uint8_t> text = Utf16Bytes(u"0123456789");  // 22 bytes
  ASSERT_EQ(os::RegSetValueEx(key_.get(), u"v", os::kRegSz, text.data(), 22), 0u);
  std::uint32_t type = 0, size = 0;
  // Measuring.
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), u"v", &type, nullptr, &size), 0u);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(type, os::kRegSz);
  // One byte short: 234 and the size needed.
  std::uint8_t buf[64] = {};
  // The size is both input and output, so it is set again before each read. Here 21 goes in, too
  // little for ten characters and a NUL, and 22 comes out, which a caller can use to try again.
  size = 21;
  type = 0;
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), u"v", &type, buf, &size), os::kErrorMoreData);
  EXPECT_EQ(size, 22u);
  // Exactly enough.
  size = 22;
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), u"v", nullptr, buf, &size), 0u);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(std::memcmp(buf, text.data(), 22), 0);
  // Larger: the size read comes back.
  size = sizeof buf;
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), u"v", nullptr, buf, &size), 0u);
  EXPECT_EQ(size, 22u);
  // Whether a value exists, without size or data.
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), u"v", nullptr, nullptr, nullptr), 0u);
  // The shell's reader has the same rule.
  size = 10;
  EXPECT_EQ(os::SHGetValue(key_.get(), nullptr, u"v", &type, buf, &size), os::kErrorMoreData);
  EXPECT_EQ(size, 22u);
}

TEST_F(RegistryTest, DefaultValueIsTheEmptyName) {
  std::uint32_t size = 0;
  // A new key has no default value, so reading it fails until one is set.
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), nullptr, nullptr, nullptr, &size),
            os::kErrorFileNotFound);
  ASSERT_EQ(os::RegSetStringValue(key_.get(), nullptr, u"default"), 0u);
  std::uint32_t type;
  os::ErrorCode rc;
  // Set through a null name and read through an empty one, then the other way round below: both
  // mean the same value.
  EXPECT_EQ(Query(key_.get(), u"", &type, &rc), Utf16Bytes(u"default"));
  EXPECT_EQ(rc, 0u);
  ASSERT_EQ(os::RegSetStringValue(key_.get(), u"", u"again"), 0u);
  EXPECT_EQ(Query(key_.get(), nullptr, &type, &rc), Utf16Bytes(u"again"));
  std::u16string name = u"x";
  ASSERT_EQ(os::RegEnumValue(key_.get(), 0, &name, &type, nullptr), 0u);
  EXPECT_EQ(name, u"");
  EXPECT_EQ(os::RegDeleteValue(key_.get(), nullptr), 0u);
  EXPECT_EQ(os::RegQueryValueEx(key_.get(), u"", nullptr, nullptr, &size), os::kErrorFileNotFound);
}

TEST_F(RegistryTest, AKeyDoesOnlyWhatItWasOpenedFor) {
  os::UniqueRegKey query, set;
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, path_.c_str(), os::kKeyQueryValue, &query), 0u);
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, path_.c_str(), os::kKeySetValue, &set), 0u);
  EXPECT_EQ(os::RegSetDwordValue(query.get(), u"v", 1), os::kErrorAccessDenied);
  EXPECT_EQ(os::RegSetDwordValue(set.get(), u"v", 1), 0u);
  std::uint32_t size = 0;
  // The right to set a value does not include reading it, and even asking for the size is refused.
  EXPECT_EQ(os::RegQueryValueEx(set.get(), u"v", nullptr, nullptr, &size), os::kErrorAccessDenied);
  EXPECT_EQ(os::RegQueryValueEx(query.get(), u"v", nullptr, nullptr, &size), 0u);
  EXPECT_EQ(size, 4u);
  std::u16string name;
  // Listing subkeys needs a right of its own, which the right to query values does not bring.
  EXPECT_EQ(os::RegEnumKey(query.get(), 0, &name), os::kErrorAccessDenied);
}

TEST_F(RegistryTest, DeletingKeysAndValues) {
  os::UniqueRegKey a, b;
  ASSERT_EQ(os::RegCreateKeyEx(key_.get(), u"a\\b", os::kKeyAllAccess, &b), 0u);
  ASSERT_EQ(os::RegSetDwordValue(b.get(), u"v", 7), 0u);
  // A key with subkeys is not deleted alone.
  EXPECT_EQ(os::RegDeleteKey(key_.get(), u"a"), os::kErrorAccessDenied);
  EXPECT_EQ(os::RegDeleteValue(b.get(), u"absent"), os::kErrorFileNotFound);
  EXPECT_EQ(os::RegDeleteKey(key_.get(), u"absent"), os::kErrorFileNotFound);
  ASSERT_EQ(os::RegDeleteTree(key_.get(), u"a"), 0u);
  EXPECT_EQ(os::RegOpenKeyEx(key_.get(), u"a", os::kKeyRead, &a), os::kErrorFileNotFound);
  // A handle of a deleted key says so.
  std::uint32_t size = 0;
  // This handle was opened before its key went away with the tree. It gets a code of its own,
  // different from the one for a name that was never there.
  EXPECT_EQ(os::RegQueryValueEx(b.get(), u"v", nullptr, nullptr, &size), os::kErrorKeyDeleted);
  // A leaf goes with RegDeleteKey; RegDeleteTree without a subkey empties the key.
  ASSERT_EQ(os::RegCreateKeyEx(key_.get(), u"leaf", os::kKeyAllAccess, &a), 0u);
  ASSERT_EQ(os::RegSetDwordValue(key_.get(), u"top", 1), 0u);
  EXPECT_EQ(os::RegDeleteKey(key_.get(), u"LEAF"), 0u);
  ASSERT_EQ(os::RegCreateKeyEx(key_.get(), u"leaf2", os::kKeyAllAccess, &a), 0u);
  // Without a subkey the contents go but the key stays. The two listings below therefore end with
  // no more items, and do not report a deleted key through the same handle.
  EXPECT_EQ(os::RegDeleteTree(key_.get(), nullptr), 0u);
  std::u16string name;
  EXPECT_EQ(os::RegEnumKey(key_.get(), 0, &name), os::kErrorNoMoreItems);
  EXPECT_EQ(os::RegEnumValue(key_.get(), 0, &name, nullptr, nullptr), os::kErrorNoMoreItems);
}

// Values come in no order that both builds share (Wine sorts them, Windows and the posix
// registry keep the order they were made in).
TEST_F(RegistryTest, SubkeysComeInNameOrder) {
  // Made out of order, so a listing in the order of creation would begin with beta and fail.
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma"}) {
    os::UniqueRegKey k;
    ASSERT_EQ(os::RegCreateKeyEx(key_.get(), n, os::kKeyAllAccess, &k), 0u);
  }
  std::vector<std::u16string> keys;
  std::u16string name;
  for (std::uint32_t i = 0; os::RegEnumKey(key_.get(), i, &name) == 0; ++i) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
}

TEST_F(RegistryTest, ShellReaderExpandsAndReadsAnyType) {
#ifdef _WIN32
  _putenv("ZIVEDI_REG_TEST=expanded");
#else
  ::setenv("ZIVEDI_REG_TEST", "expanded", 1);
#endif
  os::UniqueRegKey sub;
  ASSERT_EQ(os::RegCreateKeyEx(key_.get(), u"sub", os::kKeyAllAccess, &sub), 0u);
  // The stored text keeps the variable's name, and the shell's reader replaces it when the value
  // is read. The result therefore comes back as a plain string type, and the variable must be set
  // before the read.
  ASSERT_EQ(os::RegSetStringValue(sub.get(), u"exp", u"%ZIVEDI_REG_TEST%\\bin", os::kRegExpandSz),
            0u);
  ASSERT_EQ(os::RegSetDwordValue(sub.get(), u"dw", 0x41), 0u);
  const std::u16string sub_path = path_ + u"\\sub";
  char16_t buf[256] = {};
  std::uint32_t type = 0, size = sizeof buf;
  ASSERT_EQ(os::SHGetValue(os::kHkeyLocalMachine, sub_path.c_str(), u"exp", &type, buf, &size), 0u);
  EXPECT_EQ(std::u16string(buf), u"expanded\\bin");
  EXPECT_EQ(type, os::kRegSz);
  EXPECT_GE(size, sizeof(u"expanded\\bin"));
  size = sizeof buf;
  // Cleared so that the expanded text of the last read cannot pass for this one. The dword arrives
  // as the bytes 41 00 00 00, which as UTF-16 is the letter A and a NUL.
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(os::SHGetValue(os::kHkeyLocalMachine, sub_path.c_str(), u"dw", &type, buf, &size), 0u);
  EXPECT_EQ(type, os::kRegDword);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::u16string(buf), u"A");
}

TEST_F(RegistryTest, ClassesRootIsTheMachineClassesKey) {
  const std::u16string classes = u"Software\\Classes\\" + path_;
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, classes.c_str(), os::kKeyAllAccess, &k), 0u);
  ASSERT_EQ(os::RegSetStringValue(k.get(), nullptr, u"shell"), 0u);
  char16_t buf[32] = {};
  std::uint32_t size = sizeof buf;
  EXPECT_EQ(os::SHGetValue(os::kHkeyClassesRoot, path_.c_str(), nullptr, nullptr, buf, &size), 0u);
  EXPECT_EQ(std::u16string(buf), u"shell");
  k.reset();
  // The teardown deletes only the test's path directly below the machine and user roots, so the
  // copy below Classes has to be removed here, after its handle is closed.
  os::RegDeleteTree(os::kHkeyLocalMachine, u"Software\\Classes\\Software\\ZivediTests");
}

TEST_F(RegistryTest, CurrentUserKeysAreTheirOwn) {
  os::UniqueRegKey user;
  ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyCurrentUser, path_.c_str(), os::kKeyAllAccess, &user), 0u);
  ASSERT_EQ(os::RegSetStringValue(user.get(), u"Path", u"user"), 0u);
  // The machine's value is written last, so if both roots led to one key the read below would give
  // "machine".
  ASSERT_EQ(os::RegSetStringValue(key_.get(), u"Path", u"machine"), 0u);
  char16_t buf[32] = {};
  std::uint32_t size = sizeof buf;
  ASSERT_EQ(os::SHGetValue(os::kHkeyCurrentUser, path_.c_str(), u"Path", nullptr, buf, &size), 0u);
  EXPECT_EQ(std::u16string(buf), u"user");
  // The root itself always opens.
  os::UniqueRegKey root;
  // A null subkey stands for the root itself.
  EXPECT_EQ(os::RegOpenKeyEx(os::kHkeyCurrentUser, nullptr, os::kKeyRead, &root), 0u);
}

TEST_F(RegistryTest, BadHandlesAndPathsAreRefused) {
  os::UniqueRegKey k;
  std::uint32_t size = 0;
  EXPECT_EQ(os::RegQueryValueEx(0x7777770, u"v", nullptr, nullptr, &size), os::kErrorInvalidHandle);
  EXPECT_EQ(os::RegOpenKeyEx(0x7777770, u"v", os::kKeyRead, &k), os::kErrorInvalidHandle);
  // A leading separator is refused; doubled and trailing ones are passed over.
  EXPECT_EQ(os::RegCreateKeyEx(key_.get(), u"\\a", os::kKeyAllAccess, &k), 161u);
  EXPECT_EQ(os::RegOpenKeyEx(key_.get(), u"\\a", os::kKeyRead, &k), 161u);
  ASSERT_EQ(os::RegCreateKeyEx(key_.get(), u"a\\\\b", os::kKeyAllAccess, &k), 0u);
  // The key made with a doubled separator is found under the plain spelling, so no level with an
  // empty name was created in between.
  EXPECT_EQ(os::RegOpenKeyEx(key_.get(), u"a\\b\\", os::kKeyRead, &k), 0u);
}

}  // namespace
