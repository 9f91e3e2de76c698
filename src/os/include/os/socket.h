#pragma once
// IPv4 TCP sockets, shaped like Winsock 2. A socket is an opaque number (kInvalidSocket: none);
// calls that fail return kSocketError (or kInvalidSocket) and leave a Winsock error number in
// the thread's last error, which WSAGetLastError reads, on both backends.
//
// posix: WSAStartup and WSACleanup only count (a process needs no start-up), so a socket call
// before WSAStartup works instead of failing with 10093. errno and EAI_* values are mapped to
// Winsock's numbers at the call; send never raises SIGPIPE (a broken connection is 10054, as
// on Windows). Sockets are not inherited by programs the process starts.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/handle.h"

namespace os {

using Socket = std::uintptr_t;
inline constexpr Socket kInvalidSocket = ~Socket{0};
inline constexpr int kSocketError = -1;

// Winsock error numbers.
inline constexpr ErrorCode kWsaeIntr = 10004;
inline constexpr ErrorCode kWsaeBadf = 10009;
inline constexpr ErrorCode kWsaeAcces = 10013;
inline constexpr ErrorCode kWsaeFault = 10014;
inline constexpr ErrorCode kWsaeInval = 10022;
inline constexpr ErrorCode kWsaeMfile = 10024;
inline constexpr ErrorCode kWsaeWouldBlock = 10035;
inline constexpr ErrorCode kWsaeInProgress = 10036;
inline constexpr ErrorCode kWsaeAlready = 10037;
inline constexpr ErrorCode kWsaeNotSock = 10038;
inline constexpr ErrorCode kWsaeMsgSize = 10040;
inline constexpr ErrorCode kWsaeNoProtoOpt = 10042;
inline constexpr ErrorCode kWsaeProtoNoSupport = 10043;
inline constexpr ErrorCode kWsaeSocktNoSupport = 10044;
inline constexpr ErrorCode kWsaeOpNotSupp = 10045;
inline constexpr ErrorCode kWsaeAfNoSupport = 10047;
inline constexpr ErrorCode kWsaeAddrInUse = 10048;
inline constexpr ErrorCode kWsaeAddrNotAvail = 10049;
inline constexpr ErrorCode kWsaeNetDown = 10050;
inline constexpr ErrorCode kWsaeNetUnreach = 10051;
inline constexpr ErrorCode kWsaeNetReset = 10052;
inline constexpr ErrorCode kWsaeConnAborted = 10053;
inline constexpr ErrorCode kWsaeConnReset = 10054;
inline constexpr ErrorCode kWsaeNoBufs = 10055;
inline constexpr ErrorCode kWsaeIsConn = 10056;
inline constexpr ErrorCode kWsaeNotConn = 10057;
inline constexpr ErrorCode kWsaeShutdown = 10058;
inline constexpr ErrorCode kWsaeTimedOut = 10060;
inline constexpr ErrorCode kWsaeConnRefused = 10061;
inline constexpr ErrorCode kWsaeNameTooLong = 10063;
inline constexpr ErrorCode kWsaeHostUnreach = 10065;
inline constexpr ErrorCode kWsaNotInitialised = 10093;
inline constexpr ErrorCode kWsaTypeNotFound = 10109;
inline constexpr ErrorCode kWsaSysCallFailure = 10107;
inline constexpr ErrorCode kWsaHostNotFound = 11001;
inline constexpr ErrorCode kWsaTryAgain = 11002;
inline constexpr ErrorCode kWsaNoRecovery = 11003;
inline constexpr ErrorCode kWsaNoData = 11004;

// Socket options of level SOL_SOCKET, with Winsock's numbers.
inline constexpr int kSoSndTimeo = 0x1005;
inline constexpr int kSoRcvTimeo = 0x1006;

inline constexpr std::uint16_t kAfInet = 2;

// An IPv4 socket address: port in host order, address bytes in network order.
struct SocketAddressIn {
  std::uint16_t family = kAfInet;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> address{};

  std::string Dotted() const {  // "127.0.0.1"
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]);
  }
};

// Starts the socket library at `version` (0x0202 for 2.2). Returns 0 or a Winsock error, like
// WSAStartup (the last error is not set).
int WSAStartup(std::uint16_t version);
int WSACleanup();
int WSAGetLastError();

// getaddrinfo for IPv4 stream sockets over TCP, no flags: every address of `node` at
// `service`, in the resolver's order. Returns 0 or a Winsock error (11001 host not found ...).
int GetAddrInfoIpv4Tcp(const char* node, const char* service,
                       std::vector<SocketAddressIn>* results);

// Connects, waiting at most `timeout_ms` for the peer (0: as long as the system lets a blocking
// connect wait); 0 or kSocketError (10061 refused, 10060 timed out, 10065 unreachable). The
// socket is blocking again afterwards.
int Connect(Socket s, const SocketAddressIn& address, std::uint32_t timeout_ms = 0);

// send / recv with flags 0: the count of bytes moved (recv: 0 when the peer closed), or
// kSocketError (10060 when the time-out ran out, 10054 reset).
int Send(Socket s, const char* data, int length);
int Recv(Socket s, char* buffer, int length);

// setsockopt of SO_SNDTIMEO or SO_RCVTIMEO in milliseconds (0: wait for ever); 0 or
// kSocketError.
int SetSocketTimeout(Socket s, int option, std::uint32_t milliseconds);

// 0 or kSocketError.
int CloseSocket(Socket s);

using UniqueSocket = UniqueAny<HandleTraits<Socket, &CloseSocket, kInvalidSocket>>;

// An IPv4 TCP stream socket, or an empty one (kInvalidSocket) with the Winsock error.
UniqueSocket CreateTcpSocket();

}  // namespace os
