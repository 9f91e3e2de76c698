#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ZIVEDICommon/ClientNamedPipe.h"
#include "ZIVEDIIPC/ipc_data.h"
#include "os/error.h"
#include "os/file.h"
#include "pipe_test_util.h"
#include "support/text.h"
#include "trace_text.h"

#ifndef _WIN32
#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using pipe_test::Bytes;
using pipe_test::Collector;
using pipe_test::FakeService;
using pipe_test::Header;
using pipe_test::Packet;
using pipe_test::ToBytes;
using pipe_test::UniquePipeName;
using pipe_test::WaitUntil;
using zivedi::CNamedPipeManager;
using zivedi::testing::MessagesAt;
using zivedi::testing::TraceCapture;

// A manager of its own per test. Its threads run for the life of the process, so it is never
// destroyed.
struct Rig {
  std::u16string service = UniquePipeName("service");
  std::u16string callback = UniquePipeName("callback");
  // Built from callback, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::u16string channel = pipe_test::ChannelOf(callback);
  CNamedPipeManager* manager;

  // The short default pause keeps tests with several reconnects quick, while the long busy wait
  // leaves a test time to free the pipe.
  explicit Rig(std::uint32_t reconnect_pause_ms = 10, std::uint32_t busy_wait_ms = 10000) {
    CNamedPipeManager::Settings s;
    s.serverPipeName = service;
    s.reconnectPauseMs = reconnect_pause_ms;
    s.busyWaitMs = busy_wait_ms;
    manager = new CNamedPipeManager(s);
    // Reachable to the end, past static destruction, so not reported as leaked.
    static auto* kept = new std::vector<CNamedPipeManager*>;
    kept->push_back(manager);
  }
};

// One capture for the whole program, never destroyed: the manager's threads outlive every
// test and may still be writing a record when one ends. Each test starts it empty.
TraceCapture& FreshCapture() {
  static TraceCapture* capture = new TraceCapture(4);
  // Every call empties the one shared capture, so a test should call this once, before it starts a
  // manager; a second call would drop records it still needs.
  capture->system().Clear();
  return *capture;
}

// Counts records of any level whose operation and message both match exactly. The class prefix is
// added here, so operations traced without it, such as NamedPipeWriteFile, need a loop of their
// own.
std::size_t CountOf(TraceCapture& capture, const std::string& operation,
                    const std::string& message) {
  std::size_t n = 0;
  for (const auto& l : zivedi::testing::TracedLines(capture))
    if (l.operation == "CNamedPipeManager::" + operation && l.message == message) ++n;
  return n;
}

// Each test ends once the threads it set going are back to waiting, so that none of them
// writes into the next test's records.
void WaitForReceiversToEnd(TraceCapture& capture) {
  // Compares threads that have ended with threads that have started. With none started yet 0 >= 0
  // holds at once, so call this only after a receiver is known to have run, and after its client
  // has closed.
  EXPECT_TRUE(WaitUntil([&] {
    return CountOf(capture, "RecvDataFromServerThreadFunc", "CloseHandle") >=
           CountOf(capture, "RecvDataFromServerThreadFunc", "Enter!");
  })) << "receiving threads still running";
}
// n is the total since the capture was emptied, with the connect notice and failed writes
// included: a notice and two packets make 3.
void WaitForWrites(TraceCapture& capture, std::size_t n) {
  EXPECT_TRUE(WaitUntil([&] {
    std::size_t leaves = 0;
    for (const auto& l : zivedi::testing::TracedLines(capture))
      if (l.operation == "NamedPipeWriteFile" && l.message == "Leave!") ++leaves;
    return leaves >= n;
  })) << "the sending thread still writing";
}

// Every record, for a failure message.
std::string Dump(TraceCapture& capture) {
  std::string out;
  // Takes only levels below kTraceEnterLeave, which keeps the enter and leave records out of the
  // failure text.
  for (const auto& l : zivedi::testing::TracedLines(capture))
    if (l.level < zivedi::kTraceEnterLeave) out += l.operation + ": " + l.message + "\n";
  return out;
}

// Matches the whole message at one level, whichever operation traced it; CountOf tells operations
// apart.
std::size_t Count(TraceCapture& capture, std::uint8_t level, const std::string& message) {
  auto all = MessagesAt(capture, level);
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

// times is a total since the capture was emptied, not a number of new records, so earlier matches
// count too.
bool WaitForTrace(TraceCapture& capture, std::uint8_t level, const std::string& message,
                  std::size_t times = 1) {
  return WaitUntil([&] { return Count(capture, level, message) >= times; });
}

// Encodes by hand, low byte first, so that the expected bytes do not come from the conversion used
// by the product. "A" gives 41 00 00 00.
Bytes Utf16LeWithNul(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

TEST(PipeManager, ArgumentsAreCheckedFirst) {
  TraceCapture& capture = FreshCapture();
  Rig rig;
  CNamedPipeManager& m = *rig.manager;
  EXPECT_EQ(m.SendDataToServer("x", 1, 1), 1);
  EXPECT_EQ(m.Initialize(1234, u""), 1);
  EXPECT_EQ(m.Initialize(0, rig.channel), 2);
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceError),
              ElementsAre("Is need to Initialize!", "strChannelId is strChannelId!",
                          "0 == nDataCallBackThreadId!"));
}

TEST(PipeManager, ConnectNoticeFirstThenPacketsInOrder) {
  TraceCapture& capture = FreshCapture();
  Rig rig;
  FakeService service(rig.service);
  // The service has to listen before Initialize; otherwise the manager finds no pipe and gives 7.
  ASSERT_TRUE(service.Listen());
  Collector collector;
  ASSERT_EQ(rig.manager->Initialize(collector.id(), rig.channel), 0);
  EXPECT_EQ(rig.manager->SendDataToServer("subscription", 12, 1), 0);
  EXPECT_EQ(rig.manager->SendDataToServer("filters", 7, 3), 0);
  ASSERT_TRUE(service.WaitForPackets(3)) << "connect notice and two packets";
  auto packets = service.packets();
  const Bytes notice = Utf16LeWithNul(rig.channel);
  // The notice is a packet of type 4 whose length counts bytes, including the two of the closing
  // NUL.
  Bytes expected_header = Header(static_cast<std::int32_t>(notice.size()), 4);
  EXPECT_EQ(packets[0].header, expected_header);
  EXPECT_EQ(packets[0].body, notice);
  EXPECT_EQ(packets[1].type, 1);
  EXPECT_EQ(packets[1].body, ToBytes("subscription"));
  EXPECT_EQ(packets[2].type, 3);
  EXPECT_EQ(packets[2].body, ToBytes("filters"));
  // A second Initialize starts nothing.
  EXPECT_EQ(rig.manager->Initialize(collector.id(), u"other"), 0);
  EXPECT_EQ(Count(capture, zivedi::kTraceError, "Is Already Initialized!"), 1u);
  // The callback pipe is served on a thread of its own, named after the channel.
  EXPECT_TRUE(WaitForTrace(capture, zivedi::kTraceDetail,
                           "lpszPipeName:" + zivedi::WstringToUtf8String(rig.callback)));
  // The connect notice and the two packets make three writes.
  WaitForWrites(capture, 3);
}

// The result 7 reports only the missing service. The callback pipe is served regardless, so a
// notification still gets through.
TEST(PipeManager, WithoutTheServiceInitializeGives7AndTheCallbackPipeIsServed) {
  TraceCapture& capture = FreshCapture();
  Rig rig;
  Collector collector;
  EXPECT_EQ(rig.manager->Initialize(collector.id(), rig.channel), 7);
  auto errors = MessagesAt(capture, zivedi::kTraceError);
  EXPECT_THAT(errors, Contains("CreateFile failed! error = 2"));
  EXPECT_THAT(errors, Contains("ConnectServerNamedPipe failed!"));
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceDetail), Contains("errorid=2"));

  os::UniqueHandle client = pipe_test::OpenClient(rig.callback);
  // The client sends header and body, while the collector must see the body alone.
  ASSERT_TRUE(pipe_test::WriteAll(client.get(), Packet(ToBytes("session: c\r\nhello"))));
  ASSERT_TRUE(collector.WaitFor(1)) << "the notification";
  EXPECT_THAT(collector.bodies(), ElementsAre("session: c\r\nhello"));
  // The receiver goes on reading until its peer closes, so the client has to go before the wait
  // below can succeed.
  client.reset();
  WaitForReceiversToEnd(capture);
}

TEST(PipeManager, ABusyServicePipeIsWaitedFor) {
  TraceCapture& capture = FreshCapture();
  Rig rig;
  FakeService service(rig.service);
  ASSERT_TRUE(service.Listen());
  // Takes the service's only instance as connection 1, so that the manager finds the name in
  // existence but busy, error 231, rather than absent, error 2.
  os::UniqueHandle occupant = pipe_test::OpenClient(rig.service);
  ASSERT_TRUE(service.WaitForConnections(1));
  Collector collector;
  std::int32_t result = -1;
  // Initialize blocks while the pipe is busy, so it needs a thread of its own. result is read only
  // after the join, which is what makes the plain variable sufficient.
  std::thread init([&] { result = rig.manager->Initialize(collector.id(), rig.channel); });
  // The second instance may appear only after this record; if it were there earlier, Initialize
  // would connect straight away and the wait would go untested.
  const bool waited = WaitForTrace(capture, zivedi::kTraceError, "CreateFile failed! error = 231");
  // Expected rather than asserted, so that a miss here still goes on to free the pipe and join the
  // thread.
  EXPECT_TRUE(waited) << "the module never found the pipe busy";
  ASSERT_TRUE(service.Listen());  // a free instance at last
  init.join();
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(service.WaitForPackets(1));
  EXPECT_EQ(service.packets()[0].type, 4);
  // The occupant was connection 1, so the notice must arrive on connection 2.
  EXPECT_EQ(service.packets()[0].connection, 2);
  WaitForWrites(capture, 1);
}

TEST(PipeManager, AFailedWriteReopensThePipeAndLaterPacketsFollowInOrder) {
  TraceCapture& capture = FreshCapture();
  Rig rig(/*reconnect_pause_ms=*/200);
  FakeService service(rig.service);
  service.CloseFirstConnectionAfter(1);
  ASSERT_TRUE(service.Listen());
  Collector collector;
  ASSERT_EQ(rig.manager->Initialize(collector.id(), rig.channel), 0);
  ASSERT_TRUE(service.WaitForClosed(1)) << "the service closing its first connection";
  ASSERT_TRUE(service.Listen());
  for (const char* p : {"lost", "second", "third"}) {
    EXPECT_EQ(rig.manager->SendDataToServer(p, static_cast<std::int32_t>(strlen(p)), 1), 0);
  }
  ASSERT_TRUE(service.WaitForPackets(3)) << "the notice and the two packets after the failure\n"
                                         << Dump(capture);
  auto packets = service.packets();
  EXPECT_EQ(packets[0].connection, 1);
  EXPECT_EQ(packets[1].body, ToBytes("second"));
  EXPECT_EQ(packets[1].connection, 2);
  EXPECT_EQ(packets[2].body, ToBytes("third"));
  EXPECT_EQ(Count(capture, zivedi::kTraceError, "NamedPipeWriteFile failed!"), 1u);
  // The connect notice is not repeated on the new connection.
  EXPECT_EQ(packets.size(), 3u);
  WaitForWrites(capture, 4);
}

// Each failed write leads to one try at reopening, until the retry count passes 3. Packets 1 to 4
// use up the four tries and packets 5 and 6 are refused one, which explains the six sends.
TEST(PipeManager, TheFifthReconnectIsNotAttempted) {
  TraceCapture& capture = FreshCapture();
  Rig rig;
  FakeService service(rig.service);
  service.CloseFirstConnectionAfter(1);  // and no instance after it: nobody serves the name
  ASSERT_TRUE(service.Listen());
  Collector collector;
  ASSERT_EQ(rig.manager->Initialize(collector.id(), rig.channel), 0);
  ASSERT_TRUE(service.WaitForClosed(1));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.manager->SendDataToServer("p", 1, 1), 0);
  ASSERT_TRUE(WaitForTrace(capture, zivedi::kTraceError, "m_nRetryTimes > 3!", 2)) << "two packets dropped without a reconnect\n" << Dump(capture);
  // One failed opening for each of the four tries; error 2 says that the pipe name does not exist.
  EXPECT_EQ(Count(capture, zivedi::kTraceError, "CreateFile failed! error = 2"), 4u);
  EXPECT_EQ(Count(capture, zivedi::kTraceError, "NamedPipeWriteFile failed!"), 6u);
  // unused
  EXPECT_EQ(Count(capture, zivedi::kTraceError, "NULL == hPipe || INVALID_HANDLE_VALUE == hPipe!"),
            5u);
  // The refused reconnects trace "Leave!" as well, so six of them mean that all six packets are
  // done with and the sending thread is quiet.
  EXPECT_TRUE(WaitUntil([&] { return CountOf(capture, "ReConnectServerNamedPipe", "Leave!") >= 6; }));
}

TEST(PipeManager, ACallbackNameHeldElsewhereIsTakenOnceItIsFree) {
  TraceCapture& capture = FreshCapture();
  Rig rig;
  const auto serve = [&] {
    return os::UniqueHandle(os::CreateNamedPipe(
        rig.callback, os::kPipeAccessDuplex | os::kFileFlagFirstPipeInstance, os::kPipeTypeByte,
        1, 512, 512, 0));
  };
  os::UniqueHandle holder = serve();
  ASSERT_TRUE(holder.valid()) << "error " << os::GetLastError();
  Collector collector;
  EXPECT_EQ(rig.manager->Initialize(collector.id(), rig.channel), 7);
  // Twice: the module keeps trying while the name is taken (5; Wine, which lets a first
  // instance join a name, says 231 for a holder of one instance).
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t held = 0;
    for (const auto& m : MessagesAt(capture, zivedi::kTraceError))
      if (m == "lpszPipeName is held by another process! errorid=5" ||
          m == "lpszPipeName is held by another process! errorid=231")
        ++held;
    return held >= 2;
  })) << Dump(capture);
  EXPECT_EQ(Count(capture, zivedi::kTraceError, "hPipe is  INVALID_HANDLE_VALUE!"), 0u);
  // A holder that lets the name go and takes it back, again and again: the module keeps
  // trying, or takes the name in a gap (then the holder finds it taken).
  for (int round = 0; round < 5; ++round) {
    const std::size_t before = MessagesAt(capture, zivedi::kTraceError).size();
    holder.reset();
    holder = serve();
    if (!holder.valid()) break;
    WaitUntil([&] { return MessagesAt(capture, zivedi::kTraceError).size() > before; });
  }
  holder.reset();
  os::UniqueHandle client = pipe_test::OpenClient(rig.callback);
  ASSERT_TRUE(pipe_test::WriteAll(client.get(), Packet(ToBytes("session: c\r\nafter"))));
  ASSERT_TRUE(collector.WaitFor(1)) << "the notification written once the name was free\n"
                                    << Dump(capture);
  EXPECT_THAT(collector.bodies(), ElementsAre("session: c\r\nafter"));
  client.reset();
  WaitForReceiversToEnd(capture);
}

// The receiving side, against a manager whose service is absent: its callback pipe is served
// all the same.
class Receiving : public ::testing::Test {
 protected:
  // 7 is the expected result here, as no service listens on the rig's pipe; another value ends the
  // test before its body runs.
  void SetUp() override {
    ASSERT_EQ(rig_.manager->Initialize(collector_.id(), rig_.channel), 7);
  }
  // Clients are locals of the test body and are closed by now, which lets their receivers end.
  void TearDown() override { WaitForReceiversToEnd(capture_); }
  os::UniqueHandle Client() { return pipe_test::OpenClient(rig_.callback); }

  // Declared first so that the capture is emptied before rig_ makes the manager.
  TraceCapture& capture_ = FreshCapture();
  Rig rig_;
  Collector collector_;
};

// Five headers go out in one write, but only two have a body. If a zero or negative length made
// the receiver consume bytes, the next header would be misread and "x" would not arrive.
TEST_F(Receiving, ZeroAndNegativeLengthsPostNothing) {
  os::UniqueHandle client = Client();
  Bytes bytes = Header(0);
  for (const Bytes& part : {Header(-5), Packet(ToBytes("first")), Header(0), Packet(ToBytes("x"))})
    bytes.insert(bytes.end(), part.begin(), part.end());
  ASSERT_TRUE(pipe_test::WriteAll(client.get(), bytes));
  ASSERT_TRUE(collector_.WaitFor(2));
  EXPECT_THAT(collector_.bodies(), ElementsAre("first", "x"));
}

// Stands in for the pipe reads and logs the requested and received byte counts. Everything is
// static because the seam takes plain function pointers, which cannot carry an object.
struct IoLog {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;  // asked, got
  static bool Read(os::RawHandle h, void* b, std::uint32_t n, std::uint32_t* got) {
    // The real read runs before the lock is taken, since it may block until a peer sends and would
    // otherwise hold up everyone who wants the log.
    bool ok = os::ReadFile(h, b, n, got);
    std::lock_guard<std::mutex> hold(mutex);
    reads.emplace_back(n, *got);
    return ok;
  }
  // Static storage keeps the pointer valid for receiving threads whenever they use it; writing
  // stays with the os call.
  static constexpr zivedi::PipeIoCalls kCalls = {&Read, &os::WriteFile};
};

TEST_F(Receiving, A1000ByteBodyIsReadIn260ByteChunks) {
  // Only receiving threads read through the seam; the test's own ends use the os calls.
  IoLog::reads.clear();
  // Installed before the client connects, so that the header read is logged too.
  zivedi::SetPipeIoCallsForTesting(&IoLog::kCalls);
  os::UniqueHandle client = Client();
  Bytes body(1000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>('a' + i % 26);
  ASSERT_TRUE(pipe_test::WriteAll(client.get(), Packet(body)));
  // The seam stays in place until the body has arrived, by which time its reads have gone through
  // the log.
  ASSERT_TRUE(collector_.WaitFor(1));
  zivedi::SetPipeIoCallsForTesting(nullptr);
  EXPECT_EQ(collector_.bodies()[0], std::string(body.begin(), body.end()));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  {
    std::lock_guard<std::mutex> hold(IoLog::mutex);
    // Copied under the lock, because a receiving thread may still add to the log.
    reads = IoLog::reads;
  }
  using R = std::pair<std::uint32_t, std::uint32_t>;
  // One header of 16 bytes and four chunks, as 1000 = 3 * 260 + 220. Reads after the fifth do not
  // belong to this packet and are ignored.
  ASSERT_GE(reads.size(), 5u);
  EXPECT_THAT(std::vector<R>(reads.begin(), reads.begin() + 5),
              ElementsAre(R{16, 16}, R{260, 260}, R{260, 260}, R{260, 260}, R{220, 220}));
}

TEST_F(Receiving, APeerClosingMidBodyEndsOnlyItsConnection) {
  {
    const std::size_t entered = CountOf(capture_, "RecvDataFromServerThreadFunc", "Enter!");
    os::UniqueHandle client = Client();
    Bytes partial = Header(100);
    partial.resize(16 + 40, 'z');
    ASSERT_TRUE(pipe_test::WriteAll(client.get(), partial));
    // Closed only once a receiving thread has the connection: a client gone before the server
    // looked (232) never gets one, and there would be no mid-body end to see.
    ASSERT_TRUE(WaitUntil([&] {
      return CountOf(capture_, "RecvDataFromServerThreadFunc", "Enter!") > entered;
    })) << "no receiving thread took the connection\n" << Dump(capture_);
  }
  ASSERT_TRUE(WaitForTrace(capture_, zivedi::kTraceError, "CloseHandle"));
  auto errors = MessagesAt(capture_, zivedi::kTraceError);
  EXPECT_THAT(errors, Contains("RecvData  recv bufLen = 100, dwRead = 40"));
  EXPECT_THAT(errors, Contains("RecvBodyData error"));

  os::UniqueHandle next = Client();
  ASSERT_TRUE(pipe_test::WriteAll(next.get(), Packet(ToBytes("after"))));
  ASSERT_TRUE(collector_.WaitFor(1));
  EXPECT_THAT(collector_.bodies(), ElementsAre("after"));
}

TEST_F(Receiving, AWrongMagicNumberClosesTheConnection) {
  os::UniqueHandle client = Client();
  // Apart from the magic number the packet is whole, with length 5 and five body bytes, so nothing
  // else can be the reason for the refusal.
  Bytes bytes = Header(5, 2, 0x00007B83B1BFB3EFull);
  bytes.insert(bytes.end(), {'h', 'e', 'l', 'l', 'o'});
  ASSERT_TRUE(pipe_test::WriteAll(client.get(), bytes));
  char c;
  std::uint32_t got = 0;
  // Nothing is ever sent to this client, so the read returns only once the module closes its end.
  // That also makes it the wait for the error records checked below.
  EXPECT_FALSE(os::ReadFile(client.get(), &c, 1, &got)) << "the module kept the connection";
  // Read directly after the failed call, before another os call can change it.
  EXPECT_EQ(os::GetLastError(), os::kErrorBrokenPipe);
  auto errors = MessagesAt(capture_, zivedi::kTraceError);
  EXPECT_THAT(errors, Contains("RecvHeaderData  magicnumber != HEADER_MAGIC_NUMBER"));
  EXPECT_THAT(errors, Contains("RecvHeaderData error"));
  EXPECT_THAT(collector_.bodies(), IsEmpty());
}

TEST_F(Receiving, TwoConnectionsAreServedAtOnce) {
  os::UniqueHandle first = Client();
  os::UniqueHandle second = Client();
  // Split after 20 bytes: the 16-byte header and the first four bytes of the body, "firs".
  Bytes head = Packet(ToBytes("first body"));
  // The tail must be copied before head is shortened.
  Bytes tail(head.begin() + 20, head.end());
  head.resize(20);
  ASSERT_TRUE(pipe_test::WriteAll(first.get(), head));  // its receiver now waits for the rest
  ASSERT_TRUE(pipe_test::WriteAll(second.get(), Packet(ToBytes("second body"))));
  ASSERT_TRUE(collector_.WaitFor(1)) << "the second connection while the first is mid-body";
  ASSERT_TRUE(pipe_test::WriteAll(first.get(), tail));
  ASSERT_TRUE(collector_.WaitFor(2));
  // The reverse of the order of connecting: the second body is finished while the first receiver
  // is still waiting for its rest.
  EXPECT_THAT(collector_.bodies(), ElementsAre("second body", "first body"));
}

#ifndef _WIN32
// Counts the names that do not begin with a dot, or gives 0 if the folder cannot be opened. For
// /proc/self/fd the descriptor opened here is counted too, equally before and after.
std::size_t Entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
#endif

TEST_F(Receiving, HundredsOfBadConnectionsEndOneByOneAndLeakNothing) {
  // One good exchange first, so that every lazily made object exists before the count.
  {
    os::UniqueHandle warm = Client();
    ASSERT_TRUE(pipe_test::WriteAll(warm.get(), Packet(ToBytes("warm"))));
    ASSERT_TRUE(collector_.WaitFor(1));
  }
  ASSERT_TRUE(WaitForTrace(capture_, zivedi::kTraceError, "CloseHandle", 1));
#ifndef _WIN32
  const std::size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
#endif
  const std::vector<Bytes> bad = {
      Header(5, 2, 0x1234),                        // wrong magic
      Header(0x7FFFFFFF),                          // huge length, then the close
      Header(-1),                                  // no body, then the close
      Bytes{0xEF, 0xB3, 0xBF},                     // a header cut short
      Bytes(300, 0xFF),                            // garbage
      Bytes(),                                     // nothing at all
  };
  constexpr int kConnections = 300;
  for (int i = 0; i < kConnections; ++i) {
    os::UniqueHandle client = Client();
    ASSERT_TRUE(client.valid()) << Dump(capture_);
    const Bytes& bytes = bad[i % bad.size()];
    if (!bytes.empty()) pipe_test::WriteAll(client.get(), bytes);
  }
  // Each connection either had a receiving thread, or was gone before the server looked.
  EXPECT_TRUE(WaitUntil([&] {
    return CountOf(capture_, "RecvDataFromServerThreadFunc", "Enter!") +
               CountOf(capture_, "CreateServerNamedPipe", "errorid=232") >=
           kConnections + 1;
  })) << "not every bad connection reached the server\n" << Dump(capture_);
  WaitForReceiversToEnd(capture_);
  os::UniqueHandle good = Client();
  ASSERT_TRUE(pipe_test::WriteAll(good.get(), Packet(ToBytes("still served"))));
  ASSERT_TRUE(collector_.WaitFor(2));
  EXPECT_EQ(collector_.bodies()[1], "still served");
  good.reset();
  WaitForReceiversToEnd(capture_);
#ifndef _WIN32
  // Slack for the listening instance and a receiving thread about to end at the first count.
  EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/task") <= threads + 1; }))
      << Entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/fd") <= fds + 2; }))
      << Entries("/proc/self/fd") << " descriptors, " << fds << " before";
#endif
}

#ifndef _WIN32
// Connects to `name` as another account: this thread alone takes uid 65534 as its effective
// id (raw system calls change only the calling thread) and keeps the right to pass the
// owner-only folder, as a local attacker with a way in would.
os::UniqueHandle OpenAsOtherAccount(const std::u16string& name, os::ErrorCode* error) {
  os::UniqueHandle h;
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &head, data);
    data[0].effective |= 1u << CAP_DAC_OVERRIDE;
    syscall(SYS_capset, &head, data);
    // The server makes its first instance on its own thread, maybe not yet.
    WaitUntil([&] {
      h = os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting, 0);
      *error = os::GetLastError();
      return h.valid();
    });
    syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return h;
}

// The stranger's connection must be closed without its packet being posted, and the server must
// then go on to serve a client of the own account.
TEST_F(Receiving, APeerOfAnotherAccountIsClosedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  os::ErrorCode error = 0;
  os::UniqueHandle stranger = OpenAsOtherAccount(rig_.callback, &error);
  ASSERT_TRUE(stranger.valid()) << "could not connect as another account, error " << error;
  // May already fail: the module closes such a connection as soon as it has it.
  pipe_test::WriteAll(stranger.get(), Packet(ToBytes("forged")));
  ASSERT_TRUE(WaitForTrace(capture_, zivedi::kTraceError, "IsPipeClientTrusted failed!"));
  os::UniqueHandle friendly = Client();  // the server goes on with the next instance
  ASSERT_TRUE(pipe_test::WriteAll(friendly.get(), Packet(ToBytes("genuine"))));
  ASSERT_TRUE(collector_.WaitFor(1));
  EXPECT_THAT(collector_.bodies(), ElementsAre("genuine"));
  char c;
  std::uint32_t got = 0;
  // Either a failed read or one that gives no bytes counts as closed; only received data would
  // fail the test.
  EXPECT_FALSE(os::ReadFile(stranger.get(), &c, 1, &got) && got > 0);
}
#endif

}  // namespace
