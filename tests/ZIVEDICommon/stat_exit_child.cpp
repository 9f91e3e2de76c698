// A process that ends with statistics queued while their server stalls. It listens on port 8099
// of a free loopback address and never answers; once the worker's first request is waiting
// there, main returns. A handler that runs after the sender's destructor says how long that
// took, then lets the stalled request finish and waits for the worker to end, which it must
// do without touching what the destructor released (ASan sees it on posix).
// Prints "sender gone after N ms" and "worker ended"; exit code 0 unless a step failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "raw_socket.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "ZIVEDICommon/stat_sender.h"
#include "os/thread.h"
#include "support/text.h"

namespace {

using zivedi::testing::AddressInUse;
using zivedi::testing::CloseSocket;
using zivedi::testing::kNoSocket;
using zivedi::testing::Readable;
using zivedi::testing::Socket;

#ifdef _WIN32
void SetStatHost(const std::string& host) {
  const std::u16string wide = zivedi::Utf8StringToWstring(host);
  ::SetEnvironmentVariableW(L"ZIVEDI_STAT_HOST", reinterpret_cast<LPCWSTR>(wide.c_str()));
}
#else
void SetStatHost(const std::string& host) { ::setenv("ZIVEDI_STAT_HOST", host.c_str(), 1); }
#endif

using Clock = std::chrono::steady_clock;

Socket g_listener = kNoSocket;
Clock::time_point g_main_returned;

// Port 8099 on a random loopback address that no other run holds; the address, or "".
std::string ListenOnFreeAddress() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string address = "127.1." + std::to_string(octet(pick)) + "." +
                                std::to_string(octet(pick));
    const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8099);
    a.sin_addr.s_addr = ::inet_addr(address.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 8) == 0) {
      g_listener = s;
      return address;
    }
    const bool in_use = AddressInUse();
    CloseSocket(s);
    if (!in_use) return "";
  }
  return "";
}

void AfterSenderIsGone() {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - g_main_returned);
  std::printf("sender gone after %lld ms\n", static_cast<long long>(waited.count()));
  std::fflush(stdout);
  // Answer the stalled request and wait until the worker has closed it.
  const Socket c = ::accept(g_listener, nullptr, nullptr);
  if (c == kNoSocket) {
    std::printf("FAIL: the stalled request is gone\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  zivedi::testing::ReadRequestHead(c);
  char buf[4096];
  const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(c, reply, sizeof reply - 1, 0);
  while (Readable(c, 10) && ::recv(c, buf, sizeof buf, 0) > 0) {
  }
  CloseSocket(c);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (zivedi::StatWorkersRunning() != 0 && Clock::now() < deadline) os::Sleep(10);
  std::printf(zivedi::StatWorkersRunning() == 0 ? "worker ended\n"
                                                : "FAIL: the worker still runs\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Registered before the sender exists, so it runs after the sender's destructor.
  std::atexit(AfterSenderIsGone);
  zivedi::testing::StartSockets();
  const std::string address = ListenOnFreeAddress();
  if (address.empty()) {
    std::printf("FAIL: no loopback address to listen on\n");
    std::_Exit(1);
  }
  SetStatHost(address);
  for (int i = 0; i < 5; ++i) {
    std::u16string url;
    zivedi::GetStatSender()->PostStatUrl(zivedi::BuildStatUrl(url, u"3", u"&value1=exit-%d", i));
  }
  if (!Readable(g_listener, 20)) {
    std::printf("FAIL: no request reached the stalled server on %s\n", address.c_str());
    std::_Exit(1);
  }
  std::printf("exiting with statistics queued, the server on %s stalled\n", address.c_str());
  std::fflush(stdout);
  g_main_returned = Clock::now();
  return 0;
}
