#include "ZIVEDICommon/BrowserManager.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "ZIVEDICommon/browser_config.h"
#include "os/file.h"
#include "os/find_file.h"
#include "os/folders.h"
#include "os/handle.h"
#include "os/path.h"
#include "os/wow64.h"
#include "support/ascii.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\BrowserManager";

// A registry value's folders end at '\' and at the native separator. On win32 that is all: an
// unquoted command line's "/" starts a switch ("uninst.exe /S"), never a folder.
constexpr char16_t kValueSeparators[] = {u'\\', os::kNativePathSeparator, u'\0'};

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

void Report(LocateReport* report, LocateStep step, std::u16string detail = {},
            std::int32_t status = 0, std::uint32_t reason = 0) {
  if (!report) return;
  report->step = step;
  report->detail = std::move(detail);
  report->status = status;
  report->reason = reason;
}

// The value's text: what was read, up to its first NUL; a value stored without one ends with
// the bytes returned.
std::u16string ValueText(const char16_t* buffer, std::uint32_t bytes, std::size_t capacity) {
  const std::size_t chars = std::min<std::size_t>(bytes / sizeof(char16_t), capacity);
  const char16_t* end = std::find(buffer, buffer + chars, u'\0');
  return std::u16string(buffer, end);
}

// A quoted command line keeps what stands between the quotes; an icon reference loses its
// index.
void CleanValue(std::u16string& text) {
  std::size_t quote = text.find(u'"');
  if (quote != std::u16string::npos) text.erase(0, quote + 1);
  quote = text.find(u'"');
  if (quote != std::u16string::npos) text.erase(quote);
  const std::size_t comma = text.find(u',');
  if (comma != std::u16string::npos) text.erase(comma);
}

bool AppPathByRegKey(std::u16string& path, const std::u16string& proName,
                     const std::u16string& regRoot, const std::u16string& regKey,
                     const std::u16string& regName, LocateReport* report) {
  constexpr const char16_t* kOp = u"GetAppPathByRegKey";
  TraceScope scope(kUnit, kOp, __LINE__);
  path.clear();
  if (proName.empty()) {
    Report(report, LocateStep::kNoProcessName);
    return false;
  }
  os::RegKey root;
  if (regRoot == u"HKEY_CURRENT_USER") {
    root = os::kHkeyCurrentUser;
  } else if (regRoot == u"HKEY_CLASSES_ROOT") {
    root = os::kHkeyClassesRoot;
  } else if (regRoot == u"HKEY_LOCAL_MACHINE") {
    root = os::kHkeyLocalMachine;
  } else if (regRoot == u"HKEY_USERS") {
    root = os::kHkeyUsers;
  } else {
    Report(report, LocateStep::kUnknownRoot, regRoot);
    return false;
  }

  os::UniqueRegKey key;
  const os::ErrorCode opened = os::RegOpenKeyEx(root, regKey.c_str(), os::kKeyQueryValue, &key);
  if (opened != 0) {
    if (root != os::kHkeyCurrentUser) {
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
               u"GetAppPathByRegKey RegOpenKeyEx fail lRet = %d ;name:%s", opened, proName);
      Report(report, LocateStep::kKeyMissing, regRoot + u"\\" + regKey,
             static_cast<std::int32_t>(opened));
      return false;
    }
    // The host may run as another account than the user whose hive holds the key.
    std::uint32_t reason = 0;
    const std::int32_t status = OpenCurrentUserRegKey(regKey.c_str(), &reason, &key);
    if (status != 0 || reason != 0 || !key) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__,
               u"GetAppPathByRegKey OpenCurrentUserRegKey lRet = %d ;dRet = %d ; name = %s",
               status, reason, proName);
      Report(report, LocateStep::kKeyMissing, regRoot + u"\\" + regKey,
             status != 0 ? status : static_cast<std::int32_t>(opened), reason);
      return false;
    }
  }

  constexpr std::size_t kValueChars = 512;
  char16_t buffer[kValueChars] = {};
  std::uint32_t type = 0;
  std::uint32_t bytes = sizeof(buffer);
  const os::ErrorCode queried = os::RegQueryValueEx(
      key.get(), regName.empty() ? nullptr : regName.c_str(), &type, buffer, &bytes);
  key.reset();
  if (queried != 0 || bytes == 0) {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
             u"GetAppPathByRegKey RegQueryValueEx fail lRet = %d ;name:%s", queried, proName);
    Report(report, LocateStep::kValueMissing, regName, static_cast<std::int32_t>(queried));
    return false;
  }
  std::u16string text = ValueText(buffer, bytes, kValueChars);
  if (text.empty()) {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"GetAppPathByRegKey filePath is empty!;name:%s",
             proName);
    Report(report, LocateStep::kValueMissing, regName);
    return false;
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
           u"GetAppPathByRegKey  RegQueryValueEx Succ exp: %s;name:%s", text, proName);

  CleanValue(text);
  const std::size_t last = text.find_last_of(kValueSeparators);
  if (last != std::u16string::npos && !EqualsAsciiNoCase(text.substr(last + 1), proName)) {
    // Another program (an uninstaller, say) or the folder itself: look beside it, then below.
    std::u16string dir = text;
    if (text.find(u".exe", last + 1) != std::u16string::npos) {
      dir = text.substr(0, last);
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
               u"GetAppPathByRegKey exe file is exists! subStr: %s;name:%s", dir, proName);
    }
    std::u16string beside;
    if (os::PathCombine(&beside, dir, proName) && os::PathFileExists(beside)) {
      text = beside;
    } else {
      std::u16string found;
      if (!GetFilePathByDir(dir, proName, found)) {
        Report(report, LocateStep::kNotFoundInTree, dir);
        return false;
      }
      text = found;
    }
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
             u"GetAppPathByRegKey get file path succ! szFullPath: %s;name:%s", text, proName);
  }
  if (!os::PathFileExists(text)) {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
             u"GetAppPathByRegKey file is not exists! path: %s;name:%s", text, proName);
    Report(report, LocateStep::kValueFileMissing, text);
    return false;
  }
  path = text;
  Report(report, LocateStep::kFound, text);
  return true;
}

// Switches the file-system redirection of a 32-bit process off for the calling thread for the
// guard's life.
class RedirectionOff {
 public:
  RedirectionOff() : off_(os::Wow64DisableWow64FsRedirection(&old_)) {}
  ~RedirectionOff() {
    if (off_) os::Wow64RevertWow64FsRedirection(old_);
  }
  RedirectionOff(const RedirectionOff&) = delete;
  RedirectionOff& operator=(const RedirectionOff&) = delete;

 private:
  std::uintptr_t old_ = 0;
  bool off_;
};

}  // namespace

const char* LocateStepName(LocateStep step) {
  switch (step) {
    case LocateStep::kFound: return "found";
    case LocateStep::kNoRecord: return "record missing";
    case LocateStep::kEmptyKey: return "empty key";
    case LocateStep::kNoLookup: return "type without lookup";
    case LocateStep::kFileMissing: return "file not found";
    case LocateStep::kNoProcessName: return "process name empty";
    case LocateStep::kUnknownRoot: return "registry root unknown";
    case LocateStep::kKeyMissing: return "registry key missing";
    case LocateStep::kValueMissing: return "registry value missing";
    case LocateStep::kNotFoundInTree: return "not found in tree";
    case LocateStep::kValueFileMissing: return "file not found";
    case LocateStep::kNoAppId: return "no application id";
  }
  return "unknown";
}

bool GetAppPathByRegKey(std::u16string& path, const std::u16string& proName,
                        const std::u16string& regRoot, const std::u16string& regKey,
                        const std::u16string& regName) {
  return AppPathByRegKey(path, proName, regRoot, regKey, regName, nullptr);
}

bool GetAppPathByAppName(const char16_t* appName, std::u16string& appKey, std::u16string& path,
                         LocateReport* report) {
  constexpr const char16_t* kOp = u"GetAppPathByAppName";
  TraceScope scope(kUnit, kOp, __LINE__);
  path.clear();
  BrowserCfgData data;
  if (!appName || !CBroserConfig::GetInstance().GetConfigDataByName(appName, data)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetConfigDataByName failed!");
    Report(report, LocateStep::kNoRecord);
    return false;
  }
  appKey = data.guid;
  if (appKey.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"appKey is empty!");
    Report(report, LocateStep::kEmptyKey);
    return false;
  }
  if (data.type == 1) {
    RedirectionOff native_view;
    // Below the drive's root also when written "\Program Files\..." (as the shell combines
    // it); a record without a path names no file, not the root itself.
    std::u16string relative = data.filePath;
    relative.erase(0, relative.find_first_not_of(u"\\/"));
    std::u16string full;
    if (!relative.empty() && os::PathCombine(&full, GetSystemDriveRoot(), relative) &&
        os::PathFileExists(full)) {
      path = full;
      Report(report, LocateStep::kFound, full);
      return true;
    }
    if (full.empty()) full = GetSystemDriveRoot() + data.filePath;
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"PathFile NOT Exists szFullPath: %s", full);
    Report(report, LocateStep::kFileMissing, full);
    return false;
  }
  if (data.type == 0) {
    return AppPathByRegKey(path, data.proName, data.reg.regRoot, data.reg.regKey,
                           data.reg.regName, report);
  }
  Report(report, LocateStep::kNoLookup);
  return false;
}

bool GetApplicationIdByAppName(const char16_t* appName, std::u16string& appKey,
                               os::FwpByteBlob** appId, LocateReport* report) {
  constexpr const char16_t* kOp = u"GetApplicationIdByAppName";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!appId) return false;
  *appId = nullptr;
  std::u16string path;
  const bool found = GetAppPathByAppName(appName, appKey, path, report);
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"GetApplicationIdByAppName appPath = %s", path);
  if (!found) return false;
  const std::uint32_t rc = os::FwpmGetAppIdFromFileName0(path.c_str(), appId);
  if (rc != 0 || !*appId) {
    if (*appId) os::FwpmFreeMemory0(appId);
    *appId = nullptr;
    Report(report, LocateStep::kNoAppId, path, static_cast<std::int32_t>(rc));
    return false;
  }
  return true;
}

namespace {

// `listed`: the folder was just enumerated in its parent, so it is known to exist (should it
// go away meanwhile, its enumeration fails the same way). `linked`: it was reached through a
// link (a junction, a mount point, a synced folder). `entered` holds every folder searched so
// far: a link back up the tree, or a second way to one folder, finds it there.
bool SearchDir(const std::u16string& dir, const std::u16string& fileName, std::u16string& filePath,
               bool listed, bool linked, std::set<os::FileIdentity>& entered) {
  constexpr const char16_t* kOp = u"GetFilePathByDir";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (dir.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetFilePathByDir dir is  empty!");
    return false;
  }
  if (!listed && !os::PathFileExists(dir)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetFilePathByDir dir is not exist! dir %s", dir);
    return false;
  }
  os::FileIdentity identity;
  if (os::GetFileIdentity(dir, &identity)) {
    if (!entered.insert(identity).second) return false;
  } else if (linked) {
    return false;  // a link whose target cannot be told apart could go round for ever
  }
  std::u16string pattern = dir;
  if (!IsSeparator(pattern.back())) pattern += os::kNativePathSeparator;
  pattern += u"*.*";
  os::FindData entry;
  const os::FindHandle find = os::FindFirstFile(pattern, &entry, os::FindFields::kKinds);
  if (!find) return false;
  do {
    const std::u16string& name = entry.file_name;
    if (name == u"." || name == u"..") {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetFilePathByDir cFileName %s", name);
      continue;
    }
    const bool is_dir = (entry.attributes & os::kFileAttributeDirectory) != 0;
    if (!is_dir && !EqualsAsciiNoCase(name, fileName)) continue;
    std::u16string full;
    // Deeper than a path can go: that part of the tree is left out, not cut off.
    if (!os::PathCombine(&full, dir, name)) continue;
    if (is_dir) {
      const bool is_link = (entry.attributes & os::kFileAttributeReparsePoint) != 0;
      if (SearchDir(full, fileName, filePath, true, is_link, entered)) {
        TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetFilePathByDir fullPath; filePath %s",
                 full);
        return true;
      }
    } else {
      filePath = full;
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetFilePathByDir find file filePath %s",
               filePath);
      return true;
    }
  } while (os::FindNextFile(find, &entry));
  return false;
}

}  // namespace

bool GetFilePathByDir(const std::u16string& dir, const std::u16string& fileName,
                      std::u16string& filePath) {
  std::set<os::FileIdentity> entered;
  return SearchDir(dir, fileName, filePath, false, false, entered);
}

std::u16string GetSystemDriveRoot() {
  std::u16string root;
  if (!os::GetSystemDriveRoot(&root)) return {};
  return root;
}

AppIdLookup LocatorAppIdLookup() {
  return [](const std::u16string& appName, std::u16string& appKey, std::u16string& appId) {
    os::FwpByteBlob* blob = nullptr;
    if (!GetApplicationIdByAppName(appName.c_str(), appKey, &blob)) return false;
    const std::size_t chars = blob->data ? blob->size / sizeof(char16_t) : 0;
    std::u16string text(chars, u'\0');
    if (chars) std::memcpy(text.data(), blob->data, chars * sizeof(char16_t));
    text.erase(std::find(text.begin(), text.end(), u'\0'), text.end());
    os::FwpmFreeMemory0(&blob);
    appId = std::move(text);
    return true;
  };
}

}  // namespace zivedi
