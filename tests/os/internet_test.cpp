// The fire-and-forget GET against a loopback listener of the test's own (an ephemeral port,
// so parallel runs never collide). Proxies are cleared in the test's environment.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/internet.h"
#include "raw_socket.h"

namespace {

using zivedi::testing::CloseSocket;
using zivedi::testing::kNoSocket;
using zivedi::testing::Readable;
using zivedi::testing::Socket;

struct SocketsStarted {
  SocketsStarted() { zivedi::testing::StartSockets(); }
} sockets_started;

class Listener {
 public:
  Listener() {
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (s_ == kNoSocket || ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s_, 4) != 0 || ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (s_ != kNoSocket) CloseSocket(s_);
    s_ = kNoSocket;
  }
  int port() const { return port_; }

  // Accepts one connection (within 10 s), reads the request up to its blank line, answers
  // `reply` and closes. The request as read, or "<no connection>".
  std::string ServeOne(const std::string& reply) {
    if (!Readable(s_, 10)) return "<no connection>";
    Socket c = ::accept(s_, nullptr, nullptr);
    if (c == kNoSocket) return "<no connection>";
    const std::string request = zivedi::testing::ReadRequestHead(c);
    ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
    CloseSocket(c);
    return request;
  }

 private:
  Socket s_ = kNoSocket;
  int port_ = 0;
};

TEST(Internet, GetSendsTheRequestAndReturnsOnTheResponse) {
  Listener listener;
  std::string request;
  std::thread server([&] {
    request = listener.ServeOne(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  const std::string text =
      "http://127.0.0.1:" + std::to_string(listener.port()) + "/?vexbtid=1&value1=a%20b";
  const std::u16string url(text.begin(), text.end());
  os::UniqueInternet internet =
      os::InternetOpen(u"ZIVEDI", os::kInternetOpenTypePreconfig, nullptr, nullptr, 0);
  ASSERT_TRUE(internet) << os::GetLastError();
  os::UniqueInternet page =
      os::InternetOpenUrl(internet, url.c_str(), nullptr, 0, os::kInternetFlagReload, 0);
  const os::ErrorCode error = os::GetLastError();
  server.join();
  EXPECT_TRUE(page) << error;
  EXPECT_EQ(request.rfind("GET /?vexbtid=1&value1=a%20b HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: ZIVEDI\r\n"), std::string::npos) << request;
}

TEST(Internet, NobodyListeningFailsWithCannotConnect) {
  int port;
  {
    Listener gone;
    port = gone.port();
  }
  os::UniqueInternet internet =
      os::InternetOpen(u"ZIVEDI", os::kInternetOpenTypePreconfig, nullptr, nullptr, 0);
  ASSERT_TRUE(internet);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::u16string wide(url.begin(), url.end());
  os::UniqueInternet page =
      os::InternetOpenUrl(internet, wide.c_str(), nullptr, 0, os::kInternetFlagReload, 0);
  EXPECT_FALSE(page);
  EXPECT_EQ(os::GetLastError(), os::kErrorInternetCannotConnect);
}

// A server that closes without a word is no response. (Wine's WinINet hands out a handle for
// it, so this runs on posix only.)
#ifndef _WIN32
TEST(Internet, ServerThatHangsUpGivesNoHandle) {
  Listener listener;
  std::thread server([&] { listener.ServeOne(""); });
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  const std::u16string wide(url.begin(), url.end());
  os::UniqueInternet internet =
      os::InternetOpen(u"ZIVEDI", os::kInternetOpenTypePreconfig, nullptr, nullptr, 0);
  ASSERT_TRUE(internet);
  os::UniqueInternet page =
      os::InternetOpenUrl(internet, wide.c_str(), nullptr, 0, os::kInternetFlagReload, 0);
  server.join();
  EXPECT_FALSE(page);
}
#endif

}  // namespace
