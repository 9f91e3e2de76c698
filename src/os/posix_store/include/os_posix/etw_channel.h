#pragma once
// What the posix stand-in's trace sessions and providers exchange, and where they meet:
//   <root>/etw/sessions/<name>.sock     a session's records come in here (SOCK_SEQPACKET)
//   <root>/etw/sessions/<name>.enable   what the session has enabled, for providers to come
//   <root>/etw/providers/<GUID>/<pid>.<n>.sock   a provider's control socket (SOCK_DGRAM)
// The folders are shared by every account (sticky, like /tmp) and are opened with
// OpenSharedFolder, their files relative to them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/etw.h"
#include "os/trace_session.h"

namespace os::posix::etw {

inline constexpr std::uint32_t kControlMagic = 0x4354455A;  // "ZETC" in memory
inline constexpr std::uint16_t kControlVersion = 2;
inline constexpr std::size_t kMaxSessionName = 64;
inline constexpr std::uint32_t kMinBufferBytes = TraceSession::kMinBufferBytes;
inline constexpr std::uint32_t kMaxBufferBytes = TraceSession::kMaxBufferBytes;

// One control datagram from a session to a provider. Host byte order: both ends share the
// machine. The provider takes it only from root or its own account and checks all of it.
struct ControlMessage {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t request;          // kWmiEnableEvents or kWmiDisableEvents
  Guid guid;                      // the provider's control GUID
  std::uint32_t level;            // 0..255
  std::uint32_t buffer_bytes;     // the session's buffer size
  char session[kMaxSessionName];  // the session's name, NUL-padded unless it is 64 long
  std::uint64_t since;            // enable: its stamp, as in the enable file
};
static_assert(sizeof(ControlMessage) == 104);

// [A-Za-z0-9._-]{1,64}: safe to put into a file name.
bool ValidSessionName(std::string_view name);
// The name in a control message, if it is a valid one.
bool SessionNameOf(const ControlMessage& m, std::string* name);

// Folders below the machine root, and file names in them.
inline constexpr char kSessionsFolder[] = "etw/sessions";
std::string ProviderFolder(const Guid& guid);
std::string SessionSocketName(const std::string& session);
std::string SessionEnableName(const std::string& session);

// The largest enable file a provider reads.
inline constexpr std::size_t kMaxEnableFileBytes = 1 << 20;

// How often a provider reports the control messages it ignores: once a second, and the count
// of those in between with the next report. Tests may shorten it; a change starts anew.
void SetIgnoredReportInterval(std::chrono::milliseconds interval);
// Whether the control message just ignored is reported now, with in *since_last how many were
// not since the last report; one count for every provider of the process.
bool ReportIgnoredNow(unsigned long long* since_last);

// An enable file: "buffer N", then one "{GUID} LEVEL SINCE" line per enabled provider, SINCE
// being when it was enabled (CLOCK_MONOTONIC, ns), so that a provider can tell which of two
// sessions enabled it last.
struct EnableEntry {
  Guid guid;
  std::uint8_t level;
  std::uint64_t since;
};
std::uint64_t EnableStamp();
std::string FormatEnableFile(std::uint32_t buffer_bytes, const std::vector<EnableEntry>& entries);
// False for a file that is not one (anything another process may have left there).
bool ParseEnableFile(std::string_view text, std::uint32_t* buffer_bytes,
                     std::vector<EnableEntry>* entries);

}  // namespace os::posix::etw
