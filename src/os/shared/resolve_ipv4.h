#pragma once
// The resolver call of both backends; the system's getaddrinfo headers come first.
#include <cstring>
#include <vector>

#include "os/socket.h"

namespace os::shared {

// getaddrinfo for IPv4 TCP: its IPv4 answers in the resolver's order, or the resolver's own
// code (0 on success), with the system's error state as the resolver left it.
inline int ResolveIpv4Tcp(const char* node, const char* service,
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

}  // namespace os::shared
