#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "os/socket.h"
#include "resolve_ipv4.h"

namespace os {
namespace {

std::atomic<int> g_startups{0};

ErrorCode WsaFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case EINTR: return kWsaeIntr;
    case EBADF: return kWsaeNotSock;
    case EACCES:
    case EPERM: return kWsaeAcces;
    case EFAULT: return kWsaeFault;
    case EINVAL: return kWsaeInval;
    case EMFILE:
    case ENFILE: return kWsaeMfile;
    // A receive or send time-out: Windows reports the time-out itself.
    case EAGAIN: return kWsaeTimedOut;
    case EINPROGRESS: return kWsaeInProgress;
    case EALREADY: return kWsaeAlready;
    case ENOTSOCK: return kWsaeNotSock;
    case EMSGSIZE: return kWsaeMsgSize;
    case ENOPROTOOPT: return kWsaeNoProtoOpt;
    case EPROTONOSUPPORT: return kWsaeProtoNoSupport;
    case ESOCKTNOSUPPORT: return kWsaeSocktNoSupport;
    case EOPNOTSUPP: return kWsaeOpNotSupp;
    case EAFNOSUPPORT: return kWsaeAfNoSupport;
    case EADDRINUSE: return kWsaeAddrInUse;
    case EADDRNOTAVAIL: return kWsaeAddrNotAvail;
    case ENETDOWN: return kWsaeNetDown;
    case ENETUNREACH: return kWsaeNetUnreach;
    case ENETRESET: return kWsaeNetReset;
    case ECONNABORTED: return kWsaeConnAborted;
    case ECONNRESET:
    case EPIPE: return kWsaeConnReset;
    case ENOBUFS:
    case ENOMEM: return kWsaeNoBufs;
    case EISCONN: return kWsaeIsConn;
    case ENOTCONN: return kWsaeNotConn;
    case ESHUTDOWN: return kWsaeShutdown;
    case ETIMEDOUT: return kWsaeTimedOut;
    case ECONNREFUSED: return kWsaeConnRefused;
    case ENAMETOOLONG: return kWsaeNameTooLong;
    case EHOSTDOWN:
    case EHOSTUNREACH: return kWsaeHostUnreach;
    default: return kWsaSysCallFailure;
  }
}

int Fail(int err) {
  SetLastError(WsaFromErrno(err));
  return kSocketError;
}

// The descriptor behind a socket, or -1 with 10038 for a value that cannot be one.
int Fd(Socket s) {
  if (s > static_cast<Socket>(INT_MAX)) {
    SetLastError(kWsaeNotSock);
    return -1;
  }
  return static_cast<int>(s);
}

int WsaFromEai(int eai, int err) {
  switch (eai) {
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_BADFLAGS: return kWsaeInval;
    case EAI_FAIL: return kWsaNoRecovery;
    case EAI_FAMILY: return kWsaeAfNoSupport;
    case EAI_MEMORY: return kErrorNotEnoughMemory;
    case EAI_NONAME: return kWsaHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return kWsaNoData;
    case EAI_SERVICE: return kWsaTypeNotFound;
    case EAI_SOCKTYPE: return kWsaeSocktNoSupport;
    case EAI_SYSTEM: return static_cast<int>(WsaFromErrno(err));
    default: return kWsaNoRecovery;
  }
}

// send or recv (`io` on the descriptor and the length), again after an interruption.
template <class Io>
int Transfer(Socket s, int length, Io io) {
  const int fd = Fd(s);
  if (fd < 0) return kSocketError;
  if (length < 0) {
    SetLastError(kWsaeInval);
    return kSocketError;
  }
  for (;;) {
    const ssize_t n = io(fd, static_cast<size_t>(length));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return Fail(errno);
  }
}

}  // namespace

int WSAStartup(std::uint16_t version) {
  if ((version & 0xFF) < 2) return 10092;  // WSAVERNOTSUPPORTED
  ++g_startups;
  return 0;
}

int WSACleanup() {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n > 0) return 0;
  SetLastError(kWsaNotInitialised);
  return kSocketError;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

int GetAddrInfoIpv4Tcp(const char* node, const char* service,
                       std::vector<SocketAddressIn>* results) {
  const int rc = shared::ResolveIpv4Tcp(node, service, results);
  return rc == 0 ? 0 : WsaFromEai(rc, errno);
}

UniqueSocket CreateTcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(errno);
    return UniqueSocket();
  }
  return UniqueSocket(static_cast<Socket>(fd));
}

int Connect(Socket s, const SocketAddressIn& address, std::uint32_t timeout_ms) {
  const int fd = Fd(s);
  if (fd < 0) return kSocketError;
  if (address.family != kAfInet) {
    SetLastError(kWsaeAfNoSupport);
    return kSocketError;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(address.port);
  std::memcpy(&in.sin_addr, address.address.data(), 4);
  if (timeout_ms == 0) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) return 0;
    return Fail(errno);
  }
  // Bounded: started without blocking, then waited for until the time is up.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(errno);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) err = errno;
  if (err == EINPROGRESS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
      } else if (n == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      break;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) < 0 && err == 0) err = errno;
  return err == 0 ? 0 : Fail(err);
}

int Send(Socket s, const char* data, int length) {
  return Transfer(s, length,
                  [data](int fd, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL); });
}

int Recv(Socket s, char* buffer, int length) {
  return Transfer(s, length, [buffer](int fd, size_t n) { return ::recv(fd, buffer, n, 0); });
}

int SetSocketTimeout(Socket s, int option, std::uint32_t milliseconds) {
  const int fd = Fd(s);
  if (fd < 0) return kSocketError;
  int name;
  if (option == kSoSndTimeo) {
    name = SO_SNDTIMEO;
  } else if (option == kSoRcvTimeo) {
    name = SO_RCVTIMEO;
  } else {
    SetLastError(kWsaeNoProtoOpt);
    return kSocketError;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0) return 0;
  return Fail(errno);
}

int CloseSocket(Socket s) {
  const int fd = Fd(s);
  if (fd < 0) return kSocketError;
  // After EINTR the descriptor is gone all the same on Linux.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return Fail(errno);
}

}  // namespace os
