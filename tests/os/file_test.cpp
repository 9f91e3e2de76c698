#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/error.h"
#include "os/file.h"
#include "temp_dir.h"

namespace {

using zivedi::testing::TempDir;

// A failed open is reported but does not stop the test; the loop then ends at the first failing
// read and the result is empty.
std::string ReadAll(const std::u16string& path) {
  os::UniqueHandle h(os::CreateFile(path, os::kGenericRead, os::kFileShareRead, os::kOpenExisting,
                                    os::kFileAttributeNormal));
  EXPECT_TRUE(h.valid()) << "open for reading failed, error " << os::GetLastError();
  std::string out;
  char buf[7];  // small on purpose: several reads, then the end of the file
  std::uint32_t n = 0;
  while (os::ReadFile(h.get(), buf, sizeof buf, &n) && n > 0) out.append(buf, n);
  return out;
}

// Opens with no sharing, so no other handle to the path may be open. A failed ASSERT leaves this
// helper, not the calling test.
void WriteAll(const std::u16string& path, std::uint32_t disposition, const std::string& text) {
  os::UniqueHandle h(os::CreateFile(path, os::kGenericWrite, 0, disposition,
                                    os::kFileAttributeNormal));
  ASSERT_TRUE(h.valid()) << "create failed, error " << os::GetLastError();
  std::uint32_t n = 0;
  ASSERT_TRUE(os::WriteFile(h.get(), text.data(), static_cast<std::uint32_t>(text.size()), &n));
  EXPECT_EQ(n, text.size());
}

TEST(File, WriteReadSizeDelete) {
  TempDir dir;
  auto path = dir.U16("a.txt");
  WriteAll(path, os::kCreateNew, "first line\r\nsecond line");
  EXPECT_EQ(ReadAll(path), "first line\r\nsecond line");

  WriteAll(path, os::kCreateAlways, "short");  // truncates
  EXPECT_EQ(ReadAll(path), "short");

  os::UniqueHandle h(os::CreateFile(path, os::kGenericRead, os::kFileShareRead,
                                    os::kOpenExisting, 0));
  std::uint64_t size = 0;
  ASSERT_TRUE(os::GetFileSize(h.get(), &size));
  EXPECT_EQ(size, 5u);
  // Close before deleting: the handle shares reading alone, and Windows refuses to delete a file
  // that is open without delete sharing.
  h.reset();

  EXPECT_TRUE(os::DeleteFile(path));
  EXPECT_FALSE(os::DeleteFile(path));
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
}

TEST(File, ErrorCodesAndExistingFileReports) {
  TempDir dir;
  auto existing = dir.U16("here.bin");
  WriteAll(existing, os::kCreateNew, "x");

  struct Case {
    const char* what;
    std::u16string path;
    std::uint32_t access, disposition;
    bool opens;
    // Checked for successful opens too: kErrorAlreadyExists beside a valid handle tells that the
    // file was there before.
    os::ErrorCode error;
  } cases[] = {
      {"missing file", dir.U16("none.txt"), os::kGenericRead, os::kOpenExisting, false,
       os::kErrorFileNotFound},
      {"missing folder on the way", dir.U16("no-dir/none.txt"), os::kGenericRead,
       os::kOpenExisting, false, os::kErrorPathNotFound},
      {"create new over existing", existing, os::kGenericWrite, os::kCreateNew, false,
       os::kErrorFileExists},
      {"a folder", dir.U16(), os::kGenericRead, os::kOpenExisting, false, os::kErrorAccessDenied},
      {"open existing", existing, os::kGenericRead, os::kOpenExisting, true, os::kErrorSuccess},
      {"open always, existing", existing, os::kGenericRead, os::kOpenAlways, true,
       os::kErrorAlreadyExists},
      {"create always, existing", existing, os::kGenericWrite, os::kCreateAlways, true,
       os::kErrorAlreadyExists},
      {"open always, new", dir.U16("new.txt"), os::kGenericWrite, os::kOpenAlways, true,
       os::kErrorSuccess},
  };
  for (const auto& c : cases) {
    // A marker no case expects, so an open that leaves the code untouched fails, even where
    // kErrorSuccess is due.
    os::SetLastError(12345);
    os::UniqueHandle h(os::CreateFile(c.path, c.access, os::kFileShareRead, c.disposition,
                                      os::kFileAttributeNormal));
    // Read at once, before another call can replace the code.
    os::ErrorCode error = os::GetLastError();
    EXPECT_EQ(h.valid(), c.opens) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST(File, IdentityTellsFilesAndFoldersApartWhateverThePath) {
  TempDir dir;
  WriteAll(dir.U16("a.txt"), os::kCreateNew, "a");
  WriteAll(dir.U16("b.txt"), os::kCreateNew, "b");
  os::FileIdentity a, again, b, folder;
  ASSERT_TRUE(os::GetFileIdentity(dir.U16("a.txt"), &a)) << "error " << os::GetLastError();
  // Another spelling of the same path leads to the same file.
#ifdef _WIN32
  ASSERT_TRUE(os::GetFileIdentity(dir.U16() + u"\\.\\A.TXT", &again));
#else
  ASSERT_TRUE(os::GetFileIdentity(dir.U16() + u"/./a.txt", &again));
#endif
  ASSERT_TRUE(os::GetFileIdentity(dir.U16("b.txt"), &b));
  ASSERT_TRUE(os::GetFileIdentity(dir.U16(), &folder)) << "a folder, error " << os::GetLastError();
  EXPECT_EQ(a, again);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == folder);
  EXPECT_FALSE(os::GetFileIdentity(dir.U16("missing"), &b));
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
  EXPECT_FALSE(os::GetFileIdentity(dir.U16("gone/missing"), &b));
  EXPECT_EQ(os::GetLastError(), os::kErrorPathNotFound);
}

TEST(File, BadHandlesFail) {
  char buf[4];
  // Starts nonzero to show that a failed read still sets the count to 0.
  std::uint32_t n = 99;
  EXPECT_FALSE(os::ReadFile(os::kInvalidHandle, buf, sizeof buf, &n));
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidHandle);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(os::WriteFile(os::kNullHandle, buf, sizeof buf, &n));
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidHandle);
}

}  // namespace
