/*
 * Drives the pipe functions over plain temp files instead of real pipes: packet packing, writing,
 * reading, and the receive helpers built on reading. The Ipc fixture installs IoRecorder's call
 * table before each test, so a test can see each size asked for and cut writes short or fail one.
 * Most tests check three outputs side by side: the return value, the count line printed to stdout,
 * and the trace messages caught by a TraceCapture. The recorder's state is static and shared, so
 * SetUp has to clear it before any call is made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZIVEDIIPC/ipc_data.h"
#include "ZIVEDIIPC/ipc_protocol.h"
#include "os/error.h"
#include "os/file.h"
#include "temp_dir.h"
#include "trace_text.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zivedi::testing::MessagesAt;
using zivedi::testing::TraceCapture;
using Bytes = std::vector<std::uint8_t>;

// The os calls, wrapped: every size asked for is recorded, writes can be cut short and a call
// can be made to fail.
struct IoRecorder {
  static inline std::vector<std::uint32_t> reads, writes;
  static inline std::uint32_t write_cap = 0;   // 0: no cap
  static inline int fail_write_at = -1;        // index of the write call that fails
  // Looked at only when a write reaches fail_write_at, so a value left from an earlier test does
  // nothing while that index is -1.
  static inline std::uint32_t fail_after = 0;  // bytes that failing call still writes

  static bool Read(os::RawHandle h, void* b, std::uint32_t n, std::uint32_t* got) {
    reads.push_back(n);
    return os::ReadFile(h, b, n, got);
  }
  static bool Write(os::RawHandle h, const void* b, std::uint32_t n, std::uint32_t* done) {
    // Taken before the push, so the first write has index 0.
    const int index = static_cast<int>(writes.size());
    writes.push_back(n);
    if (index == fail_write_at) {
      os::WriteFile(h, b, fail_after, done);
      // Set after the partial write, because that call may itself change the last error; the code
      // under test must see the broken pipe (109).
      os::SetLastError(os::kErrorBrokenPipe);
      return false;
    }
    // A capped write still succeeds, only with fewer bytes done than asked: with a cap of 100, a
    // request for 1016 is recorded as 1016 and writes 100.
    return os::WriteFile(h, b, write_cap && n > write_cap ? write_cap : n, done);
  }
  static constexpr zivedi::PipeIoCalls kCalls = {&Read, &Write};
};

class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    IoRecorder::reads.clear();
    IoRecorder::writes.clear();
    IoRecorder::write_cap = 0;
    IoRecorder::fail_write_at = -1;
    zivedi::SetPipeIoCallsForTesting(&IoRecorder::kCalls);
  }
  void TearDown() override { zivedi::SetPipeIoCallsForTesting(nullptr); }

  // A handle that yields exactly `bytes`, then the end.
  os::UniqueHandle Source(const Bytes& bytes) {
    // The counter gives each source its own name (source0, source1), which kCreateNew needs when
    // one test makes several.
    const auto path = dir_.U16("source" + std::to_string(files_++));
    os::UniqueHandle w(os::CreateFile(path, os::kGenericWrite, 0, os::kCreateNew, 0));
    std::uint32_t n = 0;
    EXPECT_TRUE(bytes.empty() ||
                os::WriteFile(w.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), &n));
    // The writer was opened with share mode 0, so it has to be closed before the same file can be
    // opened for reading.
    w.reset();
    return os::UniqueHandle(os::CreateFile(path, os::kGenericRead, os::kFileShareRead,
                                           os::kOpenExisting, 0));
  }
  std::u16string SinkPath() { return dir_.U16("sink"); }
  // Opened without sharing, so a test must let this handle go before it calls SinkBytes.
  os::UniqueHandle Sink() {
    return os::UniqueHandle(os::CreateFile(SinkPath(), os::kGenericWrite, 0, os::kCreateAlways, 0));
  }
  Bytes SinkBytes() {
    os::UniqueHandle r(os::CreateFile(SinkPath(), os::kGenericRead, os::kFileShareRead,
                                      os::kOpenExisting, 0));
    // One read of up to 65536 bytes; a test that writes more would see its data cut here.
    Bytes out(1 << 16);
    std::uint32_t n = 0;
    os::ReadFile(r.get(), out.data(), static_cast<std::uint32_t>(out.size()), &n);
    out.resize(n);
    return out;
  }

  zivedi::testing::TempDir dir_;
  int files_ = 0;
};

// Bytes run 1, 8, 15 and so on, and repeat only after 256. Chunks of 100 or 260 do not line up
// with that period, so a chunk that is lost, repeated or misplaced shows up in a comparison.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Builds the 16 header bytes by hand, without PacketHeader, so the receive tests do not lean on
// the packing code. Each field takes four bytes in the machine's own order: low magic word, high
// magic word, length, type.
Bytes HeaderBytes(std::uint32_t low, std::uint32_t high, std::int32_t len, std::int32_t type) {
  Bytes b(16);
  std::memcpy(&b[0], &low, 4);
  std::memcpy(&b[4], &high, 4);
  std::memcpy(&b[8], &len, 4);
  std::memcpy(&b[12], &type, 4);
  return b;
}

TEST(IpcProtocol, HeaderBytesAndMissingBuffers) {
  TraceCapture capture(4);
  zivedi::PacketHeader header{};
  zivedi::PackageHeader(&header, 1000, 3);
  // Compared as raw bytes, so the layout is tested and not just the field values. The low word
  // 0xB1BFB3EF comes out as EF B3 BF B1, and the length 1000 (0x3E8) as E8 03 00 00.
  Bytes bytes(16);
  std::memcpy(bytes.data(), &header, 16);
  EXPECT_EQ(bytes, (Bytes{0xEF, 0xB3, 0xBF, 0xB1, 0x82, 0x7B, 0x00, 0x00,  //
                          0xE8, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));

  zivedi::PackageHeader(nullptr, 1, 1);
  zivedi::PackageData(nullptr, nullptr, nullptr);
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceError),
              ElementsAre("NULL == buffer!", "NULL == buffer!"));
  // Three calls, each with an enter and a leave line: the null buffers take the same way out as
  // the good one.
  EXPECT_EQ(MessagesAt(capture, zivedi::kTraceEnterLeave).size(), 6u);
}

// Bad arguments give exactly one error and no count line on stdout, unlike the read side, which
// prints a zero count for them.
TEST_F(Ipc, WriteArgumentsAreCheckedBeforeAnythingIsPrinted) {
  TraceCapture capture(4);
  os::UniqueHandle sink = Sink();
  const char data[] = "abc";
  struct Case {
    os::RawHandle h;
    const void* buffer;
    std::int32_t len;
    const char* error;
  } cases[] = {
      {os::kNullHandle, data, 3, "NULL == hPipe || INVALID_HANDLE_VALUE == hPipe!"},
      {os::kInvalidHandle, data, 3, "NULL == hPipe || INVALID_HANDLE_VALUE == hPipe!"},
      {sink.get(), nullptr, 3, "NULL == buffer || bufferLen <= 0!"},
      {sink.get(), data, 0, "NULL == buffer || bufferLen <= 0!"},
      {sink.get(), data, -5, "NULL == buffer || bufferLen <= 0!"},
  };
  for (const Case& c : cases) {
    // One capture serves all cases, so the records of the case before must go first.
    capture.system().Clear();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(zivedi::NamedPipeWriteFile(c.h, c.buffer, c.len));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(MessagesAt(capture, zivedi::kTraceError), ElementsAre(c.error));
  }
  EXPECT_THAT(IoRecorder::writes, IsEmpty());
}

TEST_F(Ipc, PartialWritesAreContinuedAndCountedOnce) {
  IoRecorder::write_cap = 100;
  const Bytes data = Pattern(1016);
  {
    os::UniqueHandle sink = Sink();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(zivedi::NamedPipeWriteFile(sink.get(), data.data(), 1016));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dwWrited:1016\n");
  }
  // Each call asks for all that remains: 1016, 916, down to 116 and 16. That is ten writes of 100
  // and a last one of 16, with the total printed once.
  EXPECT_EQ(IoRecorder::writes.size(), 11u);
  EXPECT_EQ(IoRecorder::writes.front(), 1016u);
  EXPECT_EQ(IoRecorder::writes.back(), 16u);
  EXPECT_EQ(SinkBytes(), data);
}

TEST_F(Ipc, AFailedWriteReportsWhatWentOut) {
  TraceCapture capture(4);
  IoRecorder::write_cap = 100;
  IoRecorder::fail_write_at = 2;
  IoRecorder::fail_after = 30;
  os::UniqueHandle sink = Sink();
  const Bytes data = Pattern(500);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(zivedi::NamedPipeWriteFile(sink.get(), data.data(), 500));
  // Two capped writes of 100 and the 30 bytes of the failing third make 230. Only three calls are
  // recorded, so the failure is not retried.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dwWrited:230\n");
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceDetail), ElementsAre("errorid=109"));
  EXPECT_EQ(IoRecorder::writes.size(), 3u);
}

TEST_F(Ipc, ReadsGoInChunksOfAtMost260) {
  const Bytes data = Pattern(1000);
  os::UniqueHandle source = Source(data);
  Bytes buffer(1000, 0xCC);
  std::uint32_t got = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(zivedi::NamedPipeReadFile(source.get(), buffer.data(), 1000, &got));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dwReaded:1000\n");
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(buffer, data);
  // 1000 is three full chunks of 260 and a rest of 220; the last request is cut to what the buffer
  // still needs.
  EXPECT_THAT(IoRecorder::reads, ElementsAre(260u, 260u, 260u, 220u));
}

TEST_F(Ipc, AShortReadFailsWithWhatArrived) {
  TraceCapture capture(4);
  const Bytes data = Pattern(300);
  os::UniqueHandle source = Source(data);
  // The 0xCC fill marks bytes that were never written, so the 700 after the data can be checked as
  // untouched.
  Bytes buffer(1000, 0xCC);
  std::uint32_t got = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(zivedi::NamedPipeReadFile(source.get(), buffer.data(), 1000, &got));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dwReaded:300\n");
  EXPECT_EQ(got, 300u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 300), data);
  EXPECT_EQ(Bytes(buffer.begin() + 300, buffer.end()), Bytes(700, 0xCC)) << "written past the data";
  ASSERT_EQ(MessagesAt(capture, zivedi::kTraceDetail).size(), 1u);
  // Just the prefix is compared; the error number at the end of the data is left open.
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceDetail)[0], ::testing::StartsWith("errorid="));
}

TEST_F(Ipc, ReadArgumentFailuresStillPrintTheCount) {
  TraceCapture capture(4);
  os::UniqueHandle source = Source(Pattern(10));
  char buffer[10];
  // Starts at a value no call should leave, so the zero below proves that the count is written
  // even when the arguments are refused.
  std::uint32_t got = 77;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(zivedi::NamedPipeReadFile(os::kInvalidHandle, buffer, 10, &got));
  EXPECT_FALSE(zivedi::NamedPipeReadFile(source.get(), buffer, 0, &got));
  EXPECT_FALSE(zivedi::NamedPipeReadFile(source.get(), nullptr, 10, &got));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dwReaded:0\ndwReaded:0\ndwReaded:0\n");
  EXPECT_EQ(got, 0u);
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceError),
              ElementsAre("NULL == hPipe || INVALID_HANDLE_VALUE == hPipe!",
                          "NULL == buffer || bufferLen <= 0!", "NULL == buffer || bufferLen <= 0!"));
  EXPECT_THAT(IoRecorder::reads, IsEmpty());
}

// RecvData succeeds only when the whole length arrives: 5 of 16 bytes is an error naming both
// numbers, 16 of 16 is not.
TEST_F(Ipc, RecvDataReportsTheShortfall) {
  TraceCapture capture(4);
  os::UniqueHandle source = Source(Pattern(5));
  Bytes buffer(16);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(zivedi::RecvData(source.get(), buffer.data(), 16));
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceError),
              ElementsAre("RecvData  recv bufLen = 16, dwRead = 5"));

  capture.system().Clear();
  os::UniqueHandle whole = Source(Pattern(16));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(zivedi::RecvData(whole.get(), buffer.data(), 16));
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceDetail), ElementsAre("bufLen == dwRead"));
}

// Only the magic words decide whether a header is accepted. The length is passed on as it came,
// even -3, so range checks are up to the caller. The two bad headers differ from the good one by a
// single bit, one in each word.
TEST_F(Ipc, HeadersAreAcceptedOnlyWithBothMagicWords) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::int32_t len, type;
    std::vector<std::string> errors;
  } cases[] = {
      {"valid", HeaderBytes(0xB1BFB3EF, 0x7B82, 1000, 4), true, 1000, 4, {}},
      {"negative length", HeaderBytes(0xB1BFB3EF, 0x7B82, -3, 9), true, -3, 9, {}},
      {"wrong high word", HeaderBytes(0xB1BFB3EF, 0x7B83, 10, 1), false, 0, 0,
       {"RecvHeaderData  magicnumber != HEADER_MAGIC_NUMBER"}},
      {"wrong low word", HeaderBytes(0xB1BFB3EE, 0x7B82, 10, 1), false, 0, 0,
       {"RecvHeaderData  magicnumber != HEADER_MAGIC_NUMBER"}},
      {"short", Bytes(15, 0xEF), false, 0, 0,
       {"RecvData  recv bufLen = 16, dwRead = 15", "RecvHeaderData  RecvData error!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the errors compared below belong to that case alone.
    TraceCapture capture(4);
    os::UniqueHandle source = Source(c.bytes);
    // Neither value occurs in the table, so the zeros expected after a refused header must have
    // been written by the call.
    std::int32_t len = 55, type = 66;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zivedi::RecvHeaderData(source.get(), &len, &type), c.ok);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(MessagesAt(capture, zivedi::kTraceError), c.errors);
  }
}

}  // namespace
