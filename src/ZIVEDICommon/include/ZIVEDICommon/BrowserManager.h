#pragma once
// Finds a browser's executable on this machine from its browser record and asks the filtering
// platform for its application identifier.
#include <cstdint>
#include <string>

#include "ZIVEDICommon/SubscribeContext.h"
#include "ZIVEDICommon/console_user.h"
#include "os/fwp.h"
#include "os/registry.h"

namespace zivedi {

// The executable named by a registry value, after taking it out of quotes and off an icon
// index, and looking for `proName` beside or below what it names.
bool GetAppPathByRegKey(std::u16string& path, const std::u16string& proName,
                        const std::u16string& regRoot, const std::u16string& regKey,
                        const std::u16string& regName);

// Which step of the search for a browser's executable stopped it (for people and scripts;
// the module itself only looks at the Boolean results).
enum class LocateStep {
  kFound,
  kNoRecord,        // no browser record of that name
  kEmptyKey,        // the record has no guid
  kNoLookup,        // the record's type names no way to look
  kFileMissing,     // appPath: nothing at the system drive's root + filePath
  kNoProcessName,   // appReg: the record has no proName
  kUnknownRoot,     // appReg: regRoot is none of the four roots
  kKeyMissing,      // appReg: the key could not be opened
  kValueMissing,    // appReg: the value could not be read, or was empty
  kNotFoundInTree,  // appReg: proName is neither beside nor below what the value names
  kValueFileMissing,  // appReg: the file the value leads to does not exist
  kNoAppId,         // the filtering platform gave no identifier
};
const char* LocateStepName(LocateStep step);

struct LocateReport {
  LocateStep step = LocateStep::kFound;
  std::int32_t status = 0;   // the registry's answer or the platform's code, where one failed
  std::uint32_t reason = 0;  // OpenCurrentUserRegKey's reason, when it was asked
  std::u16string detail;     // the path or value the step worked on
};

// The browser record named `appName` of the process-wide browser configuration: its guid as
// `appKey` and its executable as `path`. `report`, when given, says where it stopped.
bool GetAppPathByAppName(const char16_t* appName, std::u16string& appKey, std::u16string& path,
                         LocateReport* report = nullptr);

// As above, then the executable's filtering-platform identifier into `*appId` (null unless the
// result is true; the caller frees it with os::FwpmFreeMemory0).
bool GetApplicationIdByAppName(const char16_t* appName, std::u16string& appKey,
                               os::FwpByteBlob** appId, LocateReport* report = nullptr);

// Depth first below `dir`, in enumeration order, for a file named `fileName` (compared without
// regard to ASCII case); the first one met wins. Entries whose path would not fit in 260
// characters and links to folders are not entered.
bool GetFilePathByDir(const std::u16string& dir, const std::u16string& fileName,
                      std::u16string& filePath);

// The system drive's root with its separator ("C:\").
std::u16string GetSystemDriveRoot();

// The application-id lookup of the subscription texts over the locator: the key and the
// identifier's text, the blob released.
AppIdLookup LocatorAppIdLookup();

}  // namespace zivedi
