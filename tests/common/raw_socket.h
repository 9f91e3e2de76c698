#pragma once
// Plain sockets for the peers tests play (listening and accepting, which the OS layer has no
// calls for), the same on both builds.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zivedi::testing {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void StartSockets() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
}
inline bool AddressInUse() { return ::WSAGetLastError() == WSAEADDRINUSE; }
inline void CloseSocket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void StartSockets() {}
inline bool AddressInUse() { return errno == EADDRINUSE; }
inline void CloseSocket(Socket s) { ::close(s); }
#endif

// Whether `s` has something to read (or a connection to accept) within `seconds`.
inline bool Readable(Socket s, int seconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{seconds, 0};
  return ::select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

// Listeners on each of `ports` (in that order, into `listeners`) of one random loopback address
// 127.1.X.Y that no other run holds: the address, or "" with nothing listening.
inline std::string ListenOnFreeAddress(const std::vector<int>& ports,
                                       std::vector<Socket>* listeners) {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string address =
        "127.1." + std::to_string(octet(pick)) + "." + std::to_string(octet(pick));
    bool in_use = false;
    for (int port : ports) {
      const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
      if (s == kNoSocket) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<unsigned short>(port));
      a.sin_addr.s_addr = ::inet_addr(address.c_str());
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) {
        in_use = AddressInUse();
        CloseSocket(s);
        break;
      }
      listeners->push_back(s);
    }
    if (listeners->size() == ports.size()) return address;
    for (Socket s : *listeners) CloseSocket(s);
    listeners->clear();
    if (!in_use) return "";
  }
  return "";
}

// A request read from `c` up to its blank line, each part waited for at most 10 s; what
// came when the peer stopped or the time ran out.
inline std::string ReadRequestHead(Socket c) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && Readable(c, 10)) {
    const int n = static_cast<int>(::recv(c, buf, sizeof buf, 0));
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace zivedi::testing
