// Sockets report Winsock's error numbers on both builds. The listening side is the platform's
// own API (the layer has none): it plays the peer.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/socket.h"

namespace {

#ifdef _WIN32
using Native = SOCKET;
void CloseNative(Native s) { ::closesocket(s); }
#else
using Native = int;
void CloseNative(Native s) { ::close(s); }
#endif

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(os::WSAStartup(0x0202), 0); }
  void TearDown() override {
    if (listener_ != Native(-1)) CloseNative(listener_);
    os::WSACleanup();
  }

  // A listener on 127.0.0.1 at a port the system picks.
  os::SocketAddressIn Listen(int backlog = 4) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(listener_, backlog), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &len), 0);
    os::SocketAddressIn a;
    a.port = ntohs(in.sin_port);
    a.address = {127, 0, 0, 1};
    return a;
  }

  Native listener_ = Native(-1);
};

TEST_F(SocketTest, ExchangeTimeOutAndClose) {
  const os::SocketAddressIn a = Listen();
  os::UniqueSocket s(os::CreateTcpSocket());
  ASSERT_TRUE(s);
  ASSERT_EQ(os::Connect(s.get(), a), 0) << os::WSAGetLastError();

  // Connected but not yet accepted: nothing comes within the time-out.
  ASSERT_EQ(os::SetSocketTimeout(s.get(), os::kSoRcvTimeo, 200), 0);
  ASSERT_EQ(os::SetSocketTimeout(s.get(), os::kSoSndTimeo, 200), 0);
  char buf[8];
  EXPECT_EQ(os::Recv(s.get(), buf, sizeof buf), os::kSocketError);
  EXPECT_EQ(os::WSAGetLastError(), static_cast<int>(os::kWsaeTimedOut));

  const Native peer = ::accept(listener_, nullptr, nullptr);
  ASSERT_EQ(os::Send(s.get(), "abc", 3), 3);
  char got[3] = {};
  EXPECT_EQ(::recv(peer, got, 3, 0), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  ASSERT_EQ(::send(peer, "xy", 2, 0), 2);
  CloseNative(peer);
  EXPECT_EQ(os::Recv(s.get(), buf, sizeof buf), 2);
  EXPECT_EQ(os::Recv(s.get(), buf, sizeof buf), 0);  // the peer closed
}

TEST_F(SocketTest, RefusedAndUnresolvable) {
  const os::SocketAddressIn a = Listen();
  CloseNative(listener_);  // nothing listens at that port any more
  listener_ = Native(-1);
  for (std::uint32_t timeout_ms : {0u, 5000u}) {
    os::UniqueSocket s(os::CreateTcpSocket());
    ASSERT_TRUE(s);
    EXPECT_EQ(os::Connect(s.get(), a, timeout_ms), os::kSocketError) << timeout_ms;
    EXPECT_EQ(os::WSAGetLastError(), static_cast<int>(os::kWsaeConnRefused)) << timeout_ms;
  }

  std::vector<os::SocketAddressIn> found;
  EXPECT_EQ(os::GetAddrInfoIpv4Tcp("127.0.0.1:80", "80", &found),
            static_cast<int>(os::kWsaHostNotFound));
  ASSERT_EQ(os::GetAddrInfoIpv4Tcp("127.0.3.4", "80", &found), 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Dotted(), "127.0.3.4");
  EXPECT_EQ(found[0].port, 80);

  EXPECT_EQ(os::Send(os::kInvalidSocket, "a", 1), os::kSocketError);
  EXPECT_EQ(os::WSAGetLastError(), static_cast<int>(os::kWsaeNotSock));
}

// A listener that never accepts: once its queue is full the system answers no more
// connections, and a bounded connect gives up with 10060 after its time; the socket works as
// a blocking one again afterwards.
TEST_F(SocketTest, BoundedConnectToAPeerThatNeverAccepts) {
  const os::SocketAddressIn a = Listen(0);
  std::vector<os::UniqueSocket> queued;
  bool timed_out = false;
  while (!timed_out && queued.size() < 64) {
    os::UniqueSocket s(os::CreateTcpSocket());
    ASSERT_TRUE(s);
    const auto start = std::chrono::steady_clock::now();
    if (os::Connect(s.get(), a, 300) == 0) {
      if (queued.empty()) {  // blocking again: a receive waits for its time-out
        ASSERT_EQ(os::SetSocketTimeout(s.get(), os::kSoRcvTimeo, 100), 0);
        const auto before = std::chrono::steady_clock::now();
        char c;
        EXPECT_EQ(os::Recv(s.get(), &c, 1), os::kSocketError);
        EXPECT_EQ(os::WSAGetLastError(), static_cast<int>(os::kWsaeTimedOut));
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(80));
      }
      queued.push_back(std::move(s));
      continue;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(os::WSAGetLastError(), static_cast<int>(os::kWsaeTimedOut));
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
    timed_out = true;
  }
  EXPECT_TRUE(timed_out) << "the listener's queue took " << queued.size() << " connections";
}

TEST_F(SocketTest, ClosingKeepsTheLastError) {
  os::UniqueSocket s(os::CreateTcpSocket());
  ASSERT_TRUE(s);
  os::SetLastError(10061);
  s.reset();
  EXPECT_FALSE(s);
  EXPECT_EQ(os::GetLastError(), 10061u);
}

}  // namespace
