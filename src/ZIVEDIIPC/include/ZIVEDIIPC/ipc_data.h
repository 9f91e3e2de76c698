#pragma once
// Blocking reads and writes of whole buffers on a pipe. Each call prints its byte count on
// standard output ("dwWrited:N" / "dwReaded:N") and traces failures.
#include <cstdint>

#include "os/file.h"
#include "os/handle.h"

namespace zivedi {

// Reads go through a chunk buffer of this size on the stack.
inline constexpr std::uint32_t kPipeReadChunk = 260;

// True when every byte was written; a partial write is continued with the rest.
bool NamedPipeWriteFile(os::RawHandle hPipe, const void* buffer, std::int32_t bufferLen);

// True when the buffer was filled completely; *dwRead is what arrived either way (the bytes
// behind it are then left as they were).
bool NamedPipeReadFile(os::RawHandle hPipe, void* buffer, std::int32_t bufferLen,
                       std::uint32_t* dwRead);

// True when exactly bufLen bytes were read.
bool RecvData(os::RawHandle hPipe, void* buffer, std::int32_t bufLen);

// True when a header with the right magic number was read; the outputs are 0 otherwise.
bool RecvHeaderData(os::RawHandle hPipe, std::int32_t* bodyLen, std::int32_t* type);

// The system calls behind the reads and writes; tests wrap the os ones to count or cut them.
struct PipeIoCalls {
  bool (*read_file)(os::RawHandle, void*, std::uint32_t, std::uint32_t*);
  bool (*write_file)(os::RawHandle, const void*, std::uint32_t, std::uint32_t*);
};
// Null restores the os calls. Not for use while a read or write is running.
void SetPipeIoCallsForTesting(const PipeIoCalls* calls);

}  // namespace zivedi
