/*
 * Moves whole buffers through a pipe in three layers: NamedPipeReadFile and NamedPipeWriteFile
 * loop over partial transfers, RecvData reduces a read to success or failure, and RecvHeaderData
 * decodes a packet header on top of it. A receiver calls RecvHeaderData first and then reads as
 * many body bytes as it announced, since nothing else marks where a packet ends. The system calls
 * are reached through one process-wide table pointer.
 */
#include "ZIVEDIIPC/ipc_data.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ZIVEDIIPC/ipc_protocol.h"
#include "os/error.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDIIPC\\ipc_data";

constexpr PipeIoCalls kOsCalls = {&os::ReadFile, &os::WriteFile};
// Holds a pointer, not a copy, so a table installed by a test must stay alive until it is
// replaced.
std::atomic<const PipeIoCalls*> g_calls{&kOsCalls};

// The acquire load pairs with the release store in the setter, so a thread that sees a new table
// also sees its contents. It runs again for each chunk.
const PipeIoCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

// Both values need testing because the os layer reports failure in two ways: CreateEvent gives the
// null handle, CreateFile the invalid one.
bool IsUsableHandle(os::RawHandle h) { return h != os::kNullHandle && h != os::kInvalidHandle; }

}  // namespace

void SetPipeIoCallsForTesting(const PipeIoCalls* calls) {
  g_calls.store(calls ? calls : &kOsCalls, std::memory_order_release);
}

bool NamedPipeWriteFile(os::RawHandle hPipe, const void* buffer, std::int32_t bufferLen) {
  constexpr const char16_t* kOp = u"NamedPipeWriteFile";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!IsUsableHandle(hPipe)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == hPipe || INVALID_HANDLE_VALUE == hPipe!");
    return false;
  }
  // A zero length counts as an error, not as a write with nothing to do.
  if (!buffer || bufferLen <= 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == buffer || bufferLen <= 0!");
    return false;
  }
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  // Converting to unsigned is sound only after the check above has ruled out negative lengths.
  const auto total = static_cast<std::uint32_t>(bufferLen);
  std::uint32_t done = 0;
  while (done < total) {
    std::uint32_t written = 0;
    // Resumes behind the bytes already sent: if 40 of 100 went out, the next call gets p + 40 and
    // a count of 60.
    if (!Calls().write_file(hPipe, p + done, total - done, &written)) {
      // Saved first, before another call can overwrite the thread's last error.
      const os::ErrorCode error = os::GetLastError();
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", error);
      // What a failing write got out before it failed still counts.
      done += written;
      std::printf("dwWrited:%d\n", static_cast<int>(done));
      return false;
    }
    done += written;
  }
  std::printf("dwWrited:%d\n", static_cast<int>(done));
  return true;
}

bool NamedPipeReadFile(os::RawHandle hPipe, void* buffer, std::int32_t bufferLen,
                       std::uint32_t* dwRead) {
  constexpr const char16_t* kOp = u"NamedPipeReadFile";
  TraceScope scope(kUnit, kOp, __LINE__);
  std::uint32_t ignored = 0;
  // Redirects a null output to a local, so the code below can write through dwRead without testing
  // it again.
  if (!dwRead) dwRead = &ignored;
  *dwRead = 0;
  bool ok = false;
  if (!IsUsableHandle(hPipe)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == hPipe || INVALID_HANDLE_VALUE == hPipe!");
  } else if (!buffer || bufferLen <= 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == buffer || bufferLen <= 0!");
  } else {
    const auto total = static_cast<std::uint32_t>(bufferLen);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint8_t chunk[kPipeReadChunk];
    std::uint32_t gathered = 0;
    ok = true;
    while (gathered < total) {
      // Asks for no more than is still missing, so bytes of the next packet stay in the pipe. A
      // 600-byte read asks for at most 260, 260 and then 80 when each request is filled.
      const std::uint32_t want = total - gathered < kPipeReadChunk ? total - gathered
                                                                   : kPipeReadChunk;
      std::uint32_t got = 0;
      // A pipe may hand over fewer bytes than asked, never more; a misbehaving call that
      // claims more is cut to what fits.
      if (!Calls().read_file(hPipe, chunk, want, &got) || got == 0) {
        TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
        ok = false;
        break;
      }
      // Without this cut the copy could run past both chunk and the caller's buffer.
      if (got > want) got = want;
      std::memcpy(out + gathered, chunk, got);
      gathered += got;
    }
    // The buffer is not zeroed first: a peer that announces a huge body and then closes would
    // make that cost its whole size in memory. Every caller drops the buffer after a failure.
    *dwRead = gathered;
  }
  std::printf("dwReaded:%d\n", static_cast<int>(*dwRead));
  return ok;
}

bool RecvData(os::RawHandle hPipe, void* buffer, std::int32_t bufLen) {
  constexpr const char16_t* kOp = u"RecvData";
  TraceScope scope(kUnit, kOp, __LINE__);
  std::uint32_t dwRead = 0;
  // A short read is a failure here, even though some bytes have already been taken from the pipe
  // and cannot be read again.
  if (!NamedPipeReadFile(hPipe, buffer, bufLen, &dwRead) || dwRead == 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"RecvData  recv bufLen = %d, dwRead = %d",
             bufLen, dwRead);
    return false;
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"bufLen == dwRead");
  return true;
}

bool RecvHeaderData(os::RawHandle hPipe, std::int32_t* bodyLen, std::int32_t* type) {
  constexpr const char16_t* kOp = u"RecvHeaderData";
  TraceScope scope(kUnit, kOp, __LINE__);
  std::int32_t ignored_len = 0, ignored_type = 0;
  if (!bodyLen) bodyLen = &ignored_len;
  if (!type) type = &ignored_type;
  *bodyLen = 0;
  *type = 0;
  // Received as raw bytes and copied into the struct afterwards, so the caller's outputs stay 0
  // until the magic number has been checked.
  std::uint8_t bytes[kHeaderSize];
  if (!RecvData(hPipe, bytes, kHeaderSize)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"RecvHeaderData  RecvData error!");
    return false;
  }
  PacketHeader header;
  std::memcpy(&header, bytes, sizeof header);
  // The cast keeps the lower 32 bits, 0xB1BFB3EF for a valid header, and the shift below yields
  // the upper half, 0x7B82.
  const auto low = static_cast<std::uint32_t>(header.magicNumber);
  const auto high = static_cast<std::uint32_t>(header.magicNumber >> 32);
  if (low != kHeaderMagicLow || high != kHeaderMagicHigh) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__,
             u"RecvHeaderData  magicnumber != HEADER_MAGIC_NUMBER");
    return false;
  }
  *bodyLen = header.bodyLen;
  *type = header.type;
  // The body length is handed over as sent and may be zero or negative. A caller must test it
  // before reading a body, because RecvData returns false for such lengths.
  return true;
}

}  // namespace zivedi
