#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "os/socket.h"
#include "resolve_ipv4.h"

namespace os {

static_assert(sizeof(SOCKET) == sizeof(Socket));

int WSAStartup(std::uint16_t version) {
  WSADATA data;
  return ::WSAStartup(version, &data);
}

int WSACleanup() { return ::WSACleanup(); }

int WSAGetLastError() { return ::WSAGetLastError(); }

int GetAddrInfoIpv4Tcp(const char* node, const char* service,
                       std::vector<SocketAddressIn>* results) {
  return shared::ResolveIpv4Tcp(node, service, results);
}

UniqueSocket CreateTcpSocket() {
  return UniqueSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

int Connect(Socket s, const SocketAddressIn& address, std::uint32_t timeout_ms) {
  if (address.family != kAfInet) {
    ::WSASetLastError(WSAEAFNOSUPPORT);
    return SOCKET_ERROR;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(address.port);
  std::memcpy(&in.sin_addr, address.address.data(), 4);
  if (timeout_ms == 0) return ::connect(s, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  // Bounded: started without blocking, then waited for until the time is up.
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return SOCKET_ERROR;
  int err = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0)
    err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) {
      err = ::WSAGetLastError();
    } else if (n == 0) {
      err = WSAETIMEDOUT;
    } else if (FD_ISSET(s, &failed)) {
      int len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        err = ::WSAGetLastError();
      if (err == 0) err = WSAECONNREFUSED;  // failed without saying why
    } else {
      err = 0;
    }
  }
  u_long blocking = 0;
  if (::ioctlsocket(s, FIONBIO, &blocking) != 0 && err == 0) err = ::WSAGetLastError();
  if (err == 0) return 0;
  ::WSASetLastError(err);
  return SOCKET_ERROR;
}

int Send(Socket s, const char* data, int length) { return ::send(s, data, length, 0); }

int Recv(Socket s, char* buffer, int length) { return ::recv(s, buffer, length, 0); }

int SetSocketTimeout(Socket s, int option, std::uint32_t milliseconds) {
  const DWORD value = milliseconds;
  return ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                      sizeof value);
}

int CloseSocket(Socket s) { return ::closesocket(s); }

}  // namespace os
