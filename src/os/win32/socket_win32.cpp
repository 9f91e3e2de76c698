#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "os/socket.h"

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
  results->clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(node, service, &hints, &list);
  if (rc != 0) return rc;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    SocketAddressIn out;
    out.port = ntohs(in->sin_port);
    std::memcpy(out.address.data(), &in->sin_addr, 4);
    results->push_back(out);
  }
  ::freeaddrinfo(list);
  return 0;
}

Socket CreateTcpSocket() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

int Connect(Socket s, const SocketAddressIn& address) {
  if (address.family != kAfInet) {
    ::WSASetLastError(WSAEAFNOSUPPORT);
    return SOCKET_ERROR;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(address.port);
  std::memcpy(&in.sin_addr, address.address.data(), 4);
  return ::connect(s, reinterpret_cast<const sockaddr*>(&in), sizeof in);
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
