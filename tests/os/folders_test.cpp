// The machine-wide folders: where they are and that the application-data one is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/folders.h"
#include "os/path.h"
#include "sandbox.h"

namespace {

TEST(Folders, SystemFoldersOfTheMachine) {
  zivedi::testing::SandboxRoot sandbox;
  std::u16string appdata, system, drive;
  ASSERT_TRUE(os::GetCommonAppDataFolder(&appdata));
  EXPECT_TRUE(os::PathIsDirectory(appdata));
  std::string narrow;
  ASSERT_TRUE(os::GetCommonAppDataFolderA(&narrow));
  EXPECT_EQ(std::u16string(narrow.begin(), narrow.end()), appdata);  // ASCII here
  ASSERT_TRUE(os::GetSystemDirectory(&system));
  ASSERT_TRUE(os::GetSystemDriveRoot(&drive));
  // The system directory and the application data live on the system drive.
  EXPECT_EQ(system.rfind(drive, 0), 0u);
  EXPECT_EQ(appdata.rfind(drive, 0), 0u);
#ifdef _WIN32
  EXPECT_EQ(drive.size(), 3u);
  EXPECT_EQ(drive.substr(1), u":\\");
#else
  EXPECT_EQ(std::filesystem::path(drive), sandbox.root() / "drive_c/");
  EXPECT_EQ(std::filesystem::path(appdata), sandbox.root() / "drive_c/ProgramData");
#endif
  const std::string made = narrow + "\\zivedi-folder-test";
  std::filesystem::remove(std::filesystem::path(made));
  EXPECT_TRUE(os::CreateDirectoryA(made.c_str()));
  EXPECT_FALSE(os::CreateDirectoryA(made.c_str()));
  EXPECT_EQ(os::GetLastError(), os::kErrorAlreadyExists);
  EXPECT_FALSE(os::CreateDirectoryA((made + "\\missing\\deeper").c_str()));
  EXPECT_EQ(os::GetLastError(), os::kErrorPathNotFound);
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(made), ec);
}

}  // namespace
