#include "ZIVEDICommon/console_user.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "os/error.h"
#include "os/path.h"
#include "os/session.h"
#include "os/sid.h"
#include "os/token.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

// The unit the locator's traces have always named for this operation too.
constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\BrowserManager";

}  // namespace

std::int32_t OpenCurrentUserRegKey(const char16_t* subKey, std::uint32_t* reason,
                                   os::UniqueRegKey* key) {
  constexpr const char16_t* kOp = u"OpenCurrentUserRegKey";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (reason) *reason = kCurrentUserKeyOk;
  auto fail = [&](std::uint32_t code, os::ErrorCode error) -> std::int32_t {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", error);
    if (reason) *reason = code;
    return 0;
  };

  const std::uint32_t session = os::WTSGetActiveConsoleSessionId();
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"OpenCurrentUserRegKey  cursessionid = %d",
           session);
  os::UniqueHandle token;
  if (!os::WTSQueryUserToken(session, &token)) {
    return fail(kCurrentUserKeyNoToken, os::GetLastError());
  }
  if (!os::ImpersonateLoggedOnUser(token.get())) {
    return fail(kCurrentUserKeyImpersonate, os::GetLastError());
  }
  char16_t name[os::kMaxPath] = {};
  std::uint32_t name_size = os::kMaxPath;
  const bool named = os::GetUserName(name, &name_size);
  const os::ErrorCode name_error = os::GetLastError();
  name[os::kMaxPath - 1] = u'\0';
  if (!named) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"GetUserName failed! szUsername = %s",
             static_cast<const char16_t*>(name));
    // The thread stops acting as the user before anything else happens; a failure to do so
    // is this step's too.
    os::RevertToSelf();
    return fail(kCurrentUserKeyUserName, name_error);
  }
  if (!os::RevertToSelf()) return fail(kCurrentUserKeyRevert, os::GetLastError());

  std::uint32_t sid_size = 0, domain_size = 0, use = 0;
  if (os::LookupAccountName(nullptr, name, nullptr, &sid_size, nullptr, &domain_size, &use)) {
    return fail(kCurrentUserKeyLookupSid, os::GetLastError());
  }
  const os::ErrorCode sizing = os::GetLastError();
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", sizing);
  // Only "buffer too small" tells the sizes; anything else (an unknown name) would leave them
  // at 0 and the buffers below too short for even the empty SID.
  if (sizing != os::kErrorInsufficientBuffer || sid_size == 0) {
    return fail(kCurrentUserKeyLookupSid, sizing);
  }
  sid_size = std::max(sid_size, os::GetSidLengthRequired(2));
  std::unique_ptr<std::uint8_t[]> sid(new (std::nothrow) std::uint8_t[sid_size]);
  std::unique_ptr<char16_t[]> domain(new (std::nothrow) char16_t[std::max(domain_size, 1u)]);
  if (!sid || !domain) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"OpenCurrentUserRegKey malloc memery is failed!");
    return fail(kCurrentUserKeyAlloc, os::kErrorNotEnoughMemory);
  }
  std::memset(sid.get(), 0, sid_size);
  domain_size = std::max(domain_size, 1u);
  if (!os::InitializeSid(sid.get(), os::kSecurityNtAuthority, 2)) {
    return fail(kCurrentUserKeyInitSid, os::GetLastError());
  }
  if (!os::LookupAccountName(nullptr, name, sid.get(), &sid_size, domain.get(), &domain_size,
                             &use)) {
    return fail(kCurrentUserKeyLookupSid, os::GetLastError());
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"OpenCurrentUserRegKey LookupAccountName succ");

  std::u16string sid_text;
  const bool converted = os::ConvertSidToStringSid(sid.get(), &sid_text);
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__,
           u"OpenCurrentUserRegKey ConvertSidToStringSid strsid = %d",
           converted ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(sid_text.c_str()))
                     : 0u);
  if (!converted || sid_text.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"OpenCurrentUserRegKey strsid  is NULL!");
    return 0;
  }
  std::u16string path = sid_text;
  if (subKey && *subKey) {
    path += u"\\";
    path += subKey;
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"OpenCurrentUserRegKey regedit  = %s", path);
  // Every caller only reads values: reading is all the host needs of another account's hive.
  os::UniqueRegKey opened;
  const os::ErrorCode status = os::RegOpenKeyEx(os::kHkeyUsers, path.c_str(), os::kKeyRead, &opened);
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"OpenCurrentUserRegKey RegOpenKeyExW lRet  = %d",
           status);
  if (status == 0 && key) *key = std::move(opened);
  return static_cast<std::int32_t>(status);
}

}  // namespace zivedi
