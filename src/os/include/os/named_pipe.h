#pragma once
// Named pipes, shaped like CreateNamedPipeW / ConnectNamedPipe / WaitNamedPipeW. Names are
// Windows pipe names ("\\.\pipe\NAME"). A client opens a pipe with os::CreateFile (os/file.h)
// and both ends read and write with os::ReadFile / os::WriteFile; both functions return the
// handle's owner. Blocking behaviour and error codes are Windows': opening a pipe nobody serves
// fails with 2; a served pipe with no free instance fails with 231, and WaitNamedPipe waits for
// one at most the given time; ConnectNamedPipe blocks until a client comes (535 when one came
// before the call); reads and writes block; a peer that closed its end gives 109.
#include <cstdint>
#include <string_view>

#include "os/handle.h"

#ifdef _WIN32
#undef CreateNamedPipe
#undef WaitNamedPipe
#endif

namespace os {

inline constexpr std::uint32_t kPipeAccessInbound = 0x1;
inline constexpr std::uint32_t kPipeAccessOutbound = 0x2;
inline constexpr std::uint32_t kPipeAccessDuplex = 0x3;
inline constexpr std::uint32_t kFileFlagFirstPipeInstance = 0x00080000;

inline constexpr std::uint32_t kPipeTypeByte = 0x0;
inline constexpr std::uint32_t kPipeReadmodeByte = 0x0;
inline constexpr std::uint32_t kPipeWait = 0x0;
inline constexpr std::uint32_t kPipeRejectRemoteClients = 0x8;
inline constexpr std::uint32_t kPipeUnlimitedInstances = 255;

// Flags for the client's os::CreateFile: the server may identify the client but never act
// as it.
inline constexpr std::uint32_t kSecuritySqosPresent = 0x00100000;
inline constexpr std::uint32_t kSecurityIdentification = 0x00010000;

// Who may open an instance. kDefault is the system's default; kServiceAccounts lets only the
// local system account, the built-in Administrators and the account of this process open it
// (for writing). posix has no administrators apart from root.
enum class PipeSecurity { kDefault, kServiceAccounts };

// One instance of a pipe server; one holding kInvalidHandle with the last error on failure
// (231 when all instances are in use, 5 when kFileFlagFirstPipeInstance is given and the name
// is taken).
UniqueHandle CreateNamedPipe(std::u16string_view name, std::uint32_t open_mode,
                             std::uint32_t pipe_mode, std::uint32_t max_instances,
                             std::uint32_t out_buffer_size, std::uint32_t in_buffer_size,
                             std::uint32_t default_timeout_ms,
                             PipeSecurity security = PipeSecurity::kDefault);

bool ConnectNamedPipe(RawHandle pipe);
bool DisconnectNamedPipe(RawHandle pipe);

// Waits until an instance of the pipe is free; false with 2 when nobody serves the name, 121
// when none became free in time.
bool WaitNamedPipe(std::u16string_view name, std::uint32_t timeout_ms);

// Whether the client of a connected server instance runs as the local system account, as an
// administrator (a token with the Administrators group enabled, so not a filtered one) or as
// this process's own account.
bool IsPipeClientTrusted(RawHandle pipe);

}  // namespace os
