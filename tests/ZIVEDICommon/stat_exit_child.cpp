// A process that ends with statistics queued while their server stalls. It listens on port 8099
// of a free loopback address and never answers; once the worker's first request is waiting
// there, main returns. A handler that runs after the sender's destructor says how long that
// took, then lets the stalled request finish and waits for the worker to end, which it must
// do without touching what the destructor released (ASan sees it on posix).
// Prints "sender gone after N ms" and "worker ended"; exit code 0 unless a step failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "raw_socket.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "ZIVEDICommon/stat_sender.h"
#include "os/thread.h"
#include "support/text.h"

namespace {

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
  std::vector<Socket> listeners;
  const std::string address = zivedi::testing::ListenOnFreeAddress({8099}, &listeners);
  if (address.empty()) {
    std::printf("FAIL: no loopback address to listen on\n");
    std::_Exit(1);
  }
  g_listener = listeners[0];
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
