#pragma once
// Error codes are Win32 numbers on both backends. The last error is per thread, like
// GetLastError: every failing call of the os layer sets it right where it fails.
#include <cstdint>
#include <string>

namespace os {

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kErrorSuccess = 0;
inline constexpr ErrorCode kErrorFileNotFound = 2;
inline constexpr ErrorCode kErrorPathNotFound = 3;
inline constexpr ErrorCode kErrorAccessDenied = 5;
inline constexpr ErrorCode kErrorInvalidHandle = 6;
inline constexpr ErrorCode kErrorNotEnoughMemory = 8;
inline constexpr ErrorCode kErrorNotSameDevice = 17;
inline constexpr ErrorCode kErrorNoMoreFiles = 18;
inline constexpr ErrorCode kErrorSharingViolation = 32;
inline constexpr ErrorCode kErrorInvalidParameter = 87;
inline constexpr ErrorCode kErrorBrokenPipe = 109;
inline constexpr ErrorCode kErrorDiskFull = 112;
inline constexpr ErrorCode kErrorSemTimeout = 121;
inline constexpr ErrorCode kErrorInsufficientBuffer = 122;
inline constexpr ErrorCode kErrorInvalidName = 123;
inline constexpr ErrorCode kErrorModNotFound = 126;
inline constexpr ErrorCode kErrorProcNotFound = 127;
inline constexpr ErrorCode kErrorBadPathname = 161;
inline constexpr ErrorCode kErrorAlreadyExists = 183;
inline constexpr ErrorCode kErrorFilenameExcedRange = 206;
inline constexpr ErrorCode kErrorFileTooLarge = 223;
inline constexpr ErrorCode kErrorDirectory = 267;  // the directory name is invalid
inline constexpr ErrorCode kErrorPipeBusy = 231;
inline constexpr ErrorCode kErrorNoData = 232;  // the pipe is being closed
inline constexpr ErrorCode kErrorPipeNotConnected = 233;
inline constexpr ErrorCode kErrorMoreData = 234;
inline constexpr ErrorCode kErrorNoMoreItems = 259;
inline constexpr ErrorCode kErrorPipeConnected = 535;
inline constexpr ErrorCode kErrorPipeListening = 536;
inline constexpr ErrorCode kErrorNoUnicodeTranslation = 1113;
inline constexpr ErrorCode kErrorPrivilegeNotHeld = 1314;
inline constexpr ErrorCode kErrorInvalidWindowHandle = 1400;
inline constexpr ErrorCode kErrorInvalidThreadId = 1444;
inline constexpr ErrorCode kErrorTimeout = 1460;
inline constexpr ErrorCode kErrorNotEnoughQuota = 1816;

ErrorCode GetLastError();
void SetLastError(ErrorCode code);

// Maps an errno value to the Win32 code the module expects (posix backend only; the win32
// backend never needs it, GetLastError already holds Win32 codes there).
ErrorCode ErrorFromErrno(int err);

// The code with its meaning, for messages people read: "error 3 (TEXT)". TEXT is the system's
// message on win32 and our own words for the codes this layer uses on posix; a code without
// a text gives "error N" alone.
std::string ErrorText(ErrorCode code);

}  // namespace os
