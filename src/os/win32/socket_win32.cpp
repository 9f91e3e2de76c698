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
