// Named pipes as the module uses them, on both builds: the codes, the blocking, the bytes.
#ifdef _WIN32
#include <windows.h>  // first: the os headers take back the names its macros change
#include <aclapi.h>
#include <sddl.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "os/token.h"
#include "pipe_test_util.h"

namespace {

using os_test::Async;
using os_test::ReadExactly;
using os_test::UniquePipeName;
using os_test::WriteText;

// Drives the pipe calls end to end: Serve makes a server instance, Open connects a client, and the
// checks look at both the return value and the last error that goes with it. A state such as
// "already connected" or "busy" is told by the code alone, so the error is read before another
// call can replace it. Calls that may block run on an Async thread, and what that thread writes to
// captured locals is read once Join has returned true. Handles are owned by UniqueHandle, so
// leaving a scope or calling reset is what closes an end of the pipe.
class NamedPipe : public os_test::PipeTest {};

TEST_F(NamedPipe, NobodyServingGivesFileNotFound) {
  const auto name = UniquePipeName("absent");
  os::UniqueHandle client = Open(name);
  EXPECT_FALSE(client.valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
  // The wait gives "not found" and not a timeout, although it was allowed 1000 ms: with no
  // instance at all there is nothing to wait for.
  EXPECT_FALSE(os::WaitNamedPipe(name, 1000));
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);

  // A name that was served once and is no more.
  { os::UniqueHandle gone = Serve(name); }
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
}

TEST_F(NamedPipe, ClientBeforeConnectGives535AndBytesFlowBothWays) {
  const auto name = UniquePipeName("Mixed-Case");
  os::UniqueHandle server = Serve(name);
  ASSERT_TRUE(server.valid()) << "CreateNamedPipe failed, error " << os::GetLastError();

  // The name in another case reaches the same pipe.
  std::u16string upper = name;
  // Shifts ASCII letters only, so 'x' (120) becomes 'X' (88) while digits, dashes and backslashes
  // stay. The "pipe" in the prefix is changed too.
  for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
  os::UniqueHandle client = Open(upper);
  ASSERT_TRUE(client.valid()) << "open failed, error " << os::GetLastError();
  EXPECT_EQ(os::GetLastError(), os::kErrorSuccess);

  // The client got in between creation and this call. The false return is no failure here: the
  // code says the connection stands, and the exchange below uses it.
  EXPECT_FALSE(os::ConnectNamedPipe(server.get()));
  EXPECT_EQ(os::GetLastError(), os::kErrorPipeConnected);

  ASSERT_TRUE(WriteText(client.get(), "from the client"));
  EXPECT_EQ(ReadExactly(server.get(), 15), "from the client");
  ASSERT_TRUE(WriteText(server.get(), "and back"));
  EXPECT_EQ(ReadExactly(client.get(), 8), "and back");
}

TEST_F(NamedPipe, ConnectBlocksUntilAClientComes) {
  const auto name = UniquePipeName("connect");
  os::UniqueHandle server = Serve(name);
  ASSERT_TRUE(server.valid());
  bool connected = false;
  std::string got;
  Async serving([&] {
    // The client may win the race to the instance; then the call says so.
    connected = os::ConnectNamedPipe(server.get()) || os::GetLastError() == os::kErrorPipeConnected;
    // Runs only after the connection is known, and blocks until all five bytes of "hello" are in
    // or the read fails.
    got = ReadExactly(server.get(), 5);
  });
  os::UniqueHandle client = Open(name);
  ASSERT_TRUE(client.valid()) << "open failed, error " << os::GetLastError();
  ASSERT_TRUE(WriteText(client.get(), "hello"));
  ASSERT_TRUE(serving.Join("ConnectNamedPipe and the server's read"));
  EXPECT_TRUE(connected);
  EXPECT_EQ(got, "hello");
}

TEST_F(NamedPipe, BusyPipeWaitIsBoundedAndEndsWhenAnInstanceIsFree) {
  const auto name = UniquePipeName("busy");
  os::UniqueHandle first = Serve(name);
  ASSERT_TRUE(first.valid());
  os::UniqueHandle taker = Open(name);
  ASSERT_TRUE(taker.valid());

  // The instance limit is unlimited, but only one instance exists and taker holds it. The name is
  // therefore known but busy, which is a different code from a name nobody serves.
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorPipeBusy);
  EXPECT_FALSE(os::WaitNamedPipe(name, 100));
  EXPECT_EQ(os::GetLastError(), os::kErrorSemTimeout);

  // A waiter with time to spare sees the instance that comes next.
  bool waited = false;
  os::ErrorCode wait_error = 0;
  os_test::Signal waiting;
  Async waiter([&] {
    waiting.Set();
    waited = os::WaitNamedPipe(name, os_test::kWaitMs);
    // Taken on the waiting thread, because Windows keeps the last error per thread and the main
    // thread would read its own.
    wait_error = os::GetLastError();
  });
  // The signal is set just before the wait call, so the new instance may appear before or during
  // the wait. Either order works, since a free instance stays free until someone opens it.
  ASSERT_TRUE(waiting.Wait());
  os::UniqueHandle second = Serve(name);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(waiter.Join("WaitNamedPipe"));
  EXPECT_TRUE(waited) << "error " << wait_error;
  // The wait reserves nothing; this open is what takes the second instance. From here on both
  // instances are occupied.
  os::UniqueHandle next = Open(name);
  EXPECT_TRUE(next.valid()) << "error " << os::GetLastError();

  // A disconnected instance takes a client again once it listens again.
  EXPECT_TRUE(os::DisconnectNamedPipe(first.get()));
  bool reconnected = false;
  Async relisten([&] { reconnected = os::ConnectNamedPipe(first.get()); });
  // The second instance is held by next and the first is disconnected, so this succeeds only once
  // the other thread's ConnectNamedPipe has the first one listening. The open that follows then
  // lands on it and lets that call return true.
  ASSERT_TRUE(os::WaitNamedPipe(name, os_test::kWaitMs)) << "error " << os::GetLastError();
  os::UniqueHandle again = Open(name);
  EXPECT_TRUE(again.valid()) << "error " << os::GetLastError();
  ASSERT_TRUE(relisten.Join("ConnectNamedPipe after DisconnectNamedPipe"));
  EXPECT_TRUE(reconnected);
}

// A server that makes its next instance before it lets the connected one go keeps the name
// served throughout: its clients are accepted or told it is busy, never that nobody serves it.
TEST_F(NamedPipe, ANameAlwaysServedIsNeverNotFound) {
  const auto name = UniquePipeName("handover");
  constexpr int kClients = 4, kEach = 100;
  std::atomic<bool> stop{false}, ended{false};
  os::UniqueHandle first = Serve(name);
  ASSERT_TRUE(first.valid()) << "error " << os::GetLastError();
  Async server([&] {
    // The thread takes ownership, so the last instance is closed when the loop ends and first is
    // left empty.
    os::UniqueHandle h = std::move(first);
    // The flag is looked at only between clients. A thread already inside ConnectNamedPipe does
    // not see it until one more client arrives.
    while (h.valid() && !stop) {
      // A client that came and went already counts as one (232).
      if (!os::ConnectNamedPipe(h.get()) && os::GetLastError() != os::kErrorPipeConnected &&
          os::GetLastError() != os::kErrorNoData) {
        break;
      }
      // The old instance is still held by h here, so the number of instances goes from one to two
      // and back to one. Closing first would pass through zero, and a client opening at that
      // moment would get "not found".
      os::UniqueHandle next = Serve(name);
      h = std::move(next);  // its client is gone or going: the connection ends at once
    }
    ended = true;
  });
  std::atomic<int> opened{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::unique_ptr<Async>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Async>([&] {
      for (int i = 0; i < kEach; ++i) {
        // Starting as busy makes the loop run at least once. Busy is also the only value that
        // keeps it going, up to 100 attempts for each open.
        os::ErrorCode error = os::kErrorPipeBusy;
        for (int attempt = 0; attempt < 100 && error == os::kErrorPipeBusy; ++attempt) {
          // The handle is a temporary and closes as soon as the condition is evaluated, so the
          // client may be gone before the server calls ConnectNamedPipe.
          if (Open(name).valid()) {
            error = 0;
            ++opened;
          } else if ((error = os::GetLastError()) == os::kErrorPipeBusy &&
                     !os::WaitNamedPipe(name, os_test::kWaitMs)) {
            // A timeout counts as still busy and is retried. Another code, such as "not found",
            // ends the loop and is recorded as a failure.
            error = os::GetLastError() == os::kErrorSemTimeout ? os::kErrorPipeBusy
                                                               : os::GetLastError();
          }
        }
        if (error != 0) {
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back("open " + std::to_string(i) + ": error " + std::to_string(error));
        }
      }
    }));
  }
  for (auto& c : clients) ASSERT_TRUE(c->Join("a client's opens"));
  stop = true;
  // Wakes the server's last ConnectNamedPipe.
  for (int i = 0; i < 100 && !ended; ++i) {
    // A successful open is enough to release the server, which then sees the stop flag. If the
    // instance is busy, a short wait comes before the next try.
    if (!Open(name).valid()) os::WaitNamedPipe(name, 100);
  }
  ASSERT_TRUE(server.Join("the server's hand-overs"));
  // Four clients with 100 opens each must give 400.
  EXPECT_EQ(opened, kClients * kEach);
  // The message is built only when the check fails, so failures[0] is not evaluated on an empty
  // vector. The clients have been joined, so no lock is needed.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures[0];
}

TEST_F(NamedPipe, TwoInstancesAreServedAtOnce) {
  const auto name = UniquePipeName("two");
  os::UniqueHandle a = Serve(name), b = Serve(name);
  ASSERT_TRUE(a.valid() && b.valid());
  os::UniqueHandle one = Open(name), two = Open(name);
  ASSERT_TRUE(one.valid() && two.valid()) << "error " << os::GetLastError();

  // Each server echoes what its own client says; both clients stay connected throughout.
  std::string heard[2];
  // Both words have three letters, so the same count fits whichever client this instance got.
  auto echo = [](os::RawHandle h, std::string* heard) {
    *heard = ReadExactly(h, 3);
    WriteText(h, *heard);
  };
  Async serve_a([&] { echo(a.get(), &heard[0]); });
  Async serve_b([&] { echo(b.get(), &heard[1]); });
  ASSERT_TRUE(WriteText(two.get(), "two"));
  ASSERT_TRUE(WriteText(one.get(), "one"));
  EXPECT_EQ(ReadExactly(one.get(), 3), "one");
  EXPECT_EQ(ReadExactly(two.get(), 3), "two");
  ASSERT_TRUE(serve_a.Join("the first instance's echo"));
  ASSERT_TRUE(serve_b.Join("the second instance's echo"));
  // Which client lands on which instance is left open, so both pairings pass; hearing the same
  // word twice does not.
  EXPECT_TRUE((heard[0] == "one" && heard[1] == "two") || (heard[0] == "two" && heard[1] == "one"));
}

TEST_F(NamedPipe, ReadsTakeWhatArrivedUpToTheCountInOrder) {
  const auto name = UniquePipeName("bytes");
  os::UniqueHandle server = Serve(name);
  os::UniqueHandle client = Open(name);
  ASSERT_TRUE(server.valid() && client.valid());

  std::string body(1000, '\0');
  // i * 7 alone repeats its low byte every 256 positions; adding i / 256 sets the blocks apart.
  // Index 0 gives 0, while index 256 gives 1792 + 1, whose low byte is 1, so a lost or swapped
  // block shows up.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 256);
  // More than the pipe's buffer: the writer may block until the reader has taken it.
  bool written = false;
  Async writer([&] { written = WriteText(client.get(), body); });
  std::vector<std::uint32_t> counts;
  std::string got;
  while (got.size() < body.size()) {
    char chunk[260];
    std::uint32_t n = 0;
    // Never asks for more than is still due: after three full reads 780 bytes are in, and the last
    // request is for 220.
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(260, body.size() - got.size()));
    ASSERT_TRUE(os::ReadFile(server.get(), chunk, want, &n)) << "error " << os::GetLastError();
    counts.push_back(n);
    got.append(chunk, n);
  }
  ASSERT_TRUE(writer.Join("the 1000-byte write"));
  EXPECT_TRUE(written);
  // Each read has to fill its count, even the second, which runs from byte 260 to 520 and so
  // crosses the 512-byte buffer size.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{260, 260, 260, 220}));
  EXPECT_EQ(got, body);

  // A read blocks until the peer writes.
  std::string late;
  Async reader([&] { late = ReadExactly(server.get(), 4); });
  ASSERT_TRUE(WriteText(client.get(), "late"));
  ASSERT_TRUE(reader.Join("a read that waits for the peer"));
  EXPECT_EQ(late, "late");
}

TEST_F(NamedPipe, ClosedPeerGivesBrokenPipe) {
  const auto name = UniquePipeName("peer-close");
  char buf[16];
  // A value no read here can return, so the later check for 0 proves that the failed read wrote
  // the count itself.
  std::uint32_t n = 99;
  {
    os::UniqueHandle server = Serve(name);
    os::UniqueHandle client = Open(name);
    ASSERT_TRUE(server.valid() && client.valid());
    ASSERT_TRUE(WriteText(client.get(), "last words"));
    client.reset();
    // What was written before the close is still read; then the pipe is broken.
    EXPECT_EQ(ReadExactly(server.get(), 10), "last words");
    EXPECT_FALSE(os::ReadFile(server.get(), buf, sizeof buf, &n));
    EXPECT_EQ(os::GetLastError(), os::kErrorBrokenPipe);
    EXPECT_EQ(n, 0u);
  }
  {
    os::UniqueHandle server = Serve(name);
    os::UniqueHandle client = Open(name);
    ASSERT_TRUE(server.valid() && client.valid());
    // A reader blocked at the moment the peer goes.
    bool read_ok = true;
    os::ErrorCode read_error = 0;
    Async reader([&] {
      read_ok = os::ReadFile(client.get(), buf, sizeof buf, &n);
      read_error = os::GetLastError();
    });
    server.reset();
    ASSERT_TRUE(reader.Join("a blocked read when the server closed"));
    EXPECT_FALSE(read_ok);
    EXPECT_EQ(read_error, os::kErrorBrokenPipe);
    // The same closed peer gives different codes by direction: a read reports a broken pipe, a
    // write reports no data.
    EXPECT_FALSE(WriteText(client.get(), "anyone?"));
    EXPECT_EQ(os::GetLastError(), os::kErrorNoData);
  }
}

TEST_F(NamedPipe, ServerEndReportsItsState) {
  const auto name = UniquePipeName("states");
  os::UniqueHandle server = Serve(name);
  ASSERT_TRUE(server.valid());
  char buf[4];
  std::uint32_t n = 0;
  // The instance is walked through its states in order: listening, client gone, disconnected. Each
  // step depends on the one before it.
  EXPECT_FALSE(os::ReadFile(server.get(), buf, sizeof buf, &n));
  EXPECT_EQ(os::GetLastError(), os::kErrorPipeListening);
  EXPECT_FALSE(os::DisconnectNamedPipe(server.get()));
  EXPECT_EQ(os::GetLastError(), os::kErrorPipeListening);

  os::UniqueHandle client = Open(name);
  ASSERT_TRUE(client.valid());
  client.reset();
  // Unlike a client that is still there, one that has already closed gives "no data", and the
  // instance needs a disconnect before it can be used again.
  EXPECT_FALSE(os::ConnectNamedPipe(server.get())) << "a client came and went";
  EXPECT_EQ(os::GetLastError(), os::kErrorNoData);
  EXPECT_FALSE(WriteText(server.get(), "gone"));
  EXPECT_EQ(os::GetLastError(), os::kErrorNoData);
  EXPECT_TRUE(os::DisconnectNamedPipe(server.get()));
  EXPECT_FALSE(os::ReadFile(server.get(), buf, sizeof buf, &n));
  EXPECT_EQ(os::GetLastError(), os::kErrorPipeNotConnected);
  // Until it listens again, the instance is not there for clients.
  EXPECT_FALSE(Open(name).valid());
  // Busy and not "not found", because the disconnected instance still exists and keeps the name
  // served.
  EXPECT_EQ(os::GetLastError(), os::kErrorPipeBusy);
}

TEST_F(NamedPipe, FirstInstanceFlagRefusesANameAlreadyServed) {
  const auto name = UniquePipeName("first");
  os::UniqueHandle first = Serve(name, os::kFileFlagFirstPipeInstance);
  ASSERT_TRUE(first.valid()) << "error " << os::GetLastError();
  os::UniqueHandle clash = Serve(name, os::kFileFlagFirstPipeInstance);
#ifdef _WIN32
  if (clash.valid()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
#endif
  EXPECT_FALSE(clash.valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorAccessDenied);
  os::UniqueHandle more = Serve(name);  // later instances go without the flag
  EXPECT_TRUE(more.valid()) << "error " << os::GetLastError();
  // The flag asks for a name with no instance left, so the later instance has to be closed as well
  // as the first.
  first.reset();
  more.reset();
  os::UniqueHandle anew = Serve(name, os::kFileFlagFirstPipeInstance);
  EXPECT_TRUE(anew.valid()) << "a name nobody serves any more is free; error "
                            << os::GetLastError();
}

TEST_F(NamedPipe, RestrictedPipeServesThisAccountAndTrustsIt) {
  const auto name = UniquePipeName("restricted");
  os::UniqueHandle server = Serve(name, os::kFileFlagFirstPipeInstance | 0,
                                  os::PipeSecurity::kServiceAccounts);
  ASSERT_TRUE(server.valid()) << "error " << os::GetLastError();
  EXPECT_FALSE(os::IsPipeClientTrusted(server.get())) << "no client yet";
  // Opened directly because Open passes no flags. The identification level lets the server learn
  // who the client is without being able to act as it.
  os::UniqueHandle client(os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0,
                                         os::kOpenExisting,
                                         os::kSecuritySqosPresent | os::kSecurityIdentification));
  ASSERT_TRUE(client.valid()) << "error " << os::GetLastError();
  EXPECT_FALSE(os::ConnectNamedPipe(server.get()));
  EXPECT_TRUE(os::IsPipeClientTrusted(server.get())) << "error " << os::GetLastError();
  ASSERT_TRUE(WriteText(client.get(), "ok"));
  EXPECT_EQ(ReadExactly(server.get(), 2), "ok");
}

#ifdef _WIN32
// Who may open the restricted pipe: the system account, the Administrators and this account,
// each with full access, and nobody else.
TEST_F(NamedPipe, RestrictedPipeAdmitsTheServiceAccountsOnly) {
  const auto name = UniquePipeName("acl");
  os::UniqueHandle server = Serve(name, os::kFileFlagFirstPipeInstance | 0,
                                  os::PipeSecurity::kServiceAccounts);
  ASSERT_TRUE(server.valid()) << "error " << os::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The list returned in dacl points into the descriptor sd, so sd is freed only after the loop
  // has finished with the entries.
  ASSERT_EQ(::GetSecurityInfo(reinterpret_cast<HANDLE>(server.get()), SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  os::UniqueHandle token;
  ASSERT_TRUE(os::OpenProcessToken(reinterpret_cast<os::RawHandle>(::GetCurrentProcess()),
                                   os::kTokenQuery, &token));
  // Receives the TOKEN_USER structure and the SID it points to, so self is valid only as long as
  // this buffer. A SID takes at most 68 bytes, which leaves ample room.
  BYTE user[256];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(reinterpret_cast<HANDLE>(token.get()), TokenUser, user,
                                    sizeof user, &size));
  const PSID self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  std::vector<std::string> trustees;
  // A null list would grant access to everyone; here it leaves trustees empty, and the comparison
  // at the end fails.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The type is checked before SidStart is used, as other kinds of entry may be laid out
    // differently.
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The SID is stored inside the entry itself, beginning at this field, so the field's address
    // is the SID's address.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) trustees.push_back("system");
    else if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) trustees.push_back("administrators");
    else trustees.push_back(::EqualSid(sid, self) ? "self" : "other");
  }
  ::LocalFree(sd);
  // Compares order and number too, so an extra, missing or repeated entry fails just as a foreign
  // account does.
  EXPECT_EQ(trustees, (std::vector<std::string>{"system", "administrators", "self"}));
}
#endif

TEST_F(NamedPipe, BadHandlesAndNamesFail) {
  EXPECT_FALSE(os::ConnectNamedPipe(os::kInvalidHandle));
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidHandle);
  EXPECT_FALSE(os::IsPipeClientTrusted(os::kNullHandle));
  // The prefix with no pipe name after it; only the invalid handle is required, not a particular
  // code.
  os::UniqueHandle nameless(os::CreateNamedPipe(u"\\\\.\\pipe\\", os::kPipeAccessDuplex, 0, 1,
                                                512, 512, 0));
  EXPECT_FALSE(nameless.valid());
}

}  // namespace
