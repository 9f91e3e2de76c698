// zivedi-server: a loopback configuration and statistics server for tests and the demo.
//
// Serves the files of a folder as /config/NAME on port 80 and answers statistics requests on
// ports 8099 and 8080 of one loopback address, printing one line per request. It can be told
// to misbehave (see Usage). A posix-only test program: it calls the sockets directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool.h"

namespace {

constexpr int kConfigPort = 80;
constexpr int kStatPorts[] = {8099, 8080};

struct Options {
  std::string address = "auto";
  std::string root = ".";
  std::string status = "HTTP/1.1 200 OK";
  std::string length_header = "Content-Length: ";
  std::vector<std::string> headers;
  bool no_length = false;
  bool chunked = false;
  long long short_by = 0;
  long long length = -1;
  long long duplicate_length = -1;
  std::size_t pad_to = 0;
  std::size_t split = 0;
  int split_delay_ms = 2;
  int stall_ms = 0;
  bool close_at_accept = false;  // --close: before the request is read
  bool never_accept = false;     // --never-accept
  bool close = false;            // ?close: after it
  bool reset = false;
  std::string raw;  // a file whose bytes are the whole response
};

bool TakesValue(const std::string& key) {
  static const char* const kWithValue[] = {"address", "root",  "status", "short",
                                           "length",  "duplicate-length", "length-header",
                                           "header",  "pad",   "split",  "split-delay",
                                           "stall",   "raw"};
  for (const char* k : kWithValue) {
    if (key == k) return true;
  }
  return false;
}

bool ParseNumber(const std::string& text, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || !end || *end || text.empty() || v < 0) return false;
  *out = v;
  return true;
}

// One misbehaviour, from the command line (--KEY VALUE) or a request's query (KEY=VALUE).
bool ApplyOption(Options* o, const std::string& key, const std::string& value,
                 std::string* error) {
  long long n = 0;
  if (TakesValue(key) && key != "status" && key != "length-header" && key != "header" &&
      key != "raw" && key != "address" && key != "root" && !ParseNumber(value, &n)) {
    *error = key + " takes a number, not " + value;
    return false;
  }
  if (key == "status") o->status = value;
  else if (key == "no-length") o->no_length = true;
  else if (key == "chunked") o->chunked = true;
  else if (key == "short") o->short_by = n;
  else if (key == "length") o->length = n;
  else if (key == "duplicate-length") o->duplicate_length = n;
  else if (key == "length-header") o->length_header = value;
  else if (key == "header") o->headers.push_back(value);
  else if (key == "pad") o->pad_to = static_cast<std::size_t>(n);
  else if (key == "split") o->split = static_cast<std::size_t>(n);
  else if (key == "split-delay") o->split_delay_ms = static_cast<int>(n);
  else if (key == "stall") o->stall_ms = static_cast<int>(n);
  else if (key == "close") o->close = true;
  else if (key == "reset") o->reset = true;
  else if (key == "raw") o->raw = value;
  else {
    *error = "unknown option " + key;
    return false;
  }
  return true;
}

Options g_options;
std::mutex g_print_lock;

const zivedi::tool::Cli kCli(
    "zivedi-server",
    "usage: zivedi-server [--address 127.A.B.C|auto] [--root DIR] [misbehaviour...]\n"
    "Serves DIR/NAME as /config/NAME on port 80 and answers statistics requests on ports\n"
    "8099 and 8080 of one loopback address (auto: a free one, chosen at random). Prints\n"
    "'zivedi-server: ready on ADDRESS ...' once it listens, then one line per request:\n"
    "  TIME PORT METHOD PATH STATUS BODY-BYTES [key=value ...]   (query decoded)\n"
    "Misbehaviour of the answers on port 80:\n"
    "  --status LINE            this status line instead of 'HTTP/1.1 200 OK'\n"
    "  --no-length              no Content-Length header\n"
    "  --chunked                a chunked body, no Content-Length\n"
    "  --short N                announce the whole body, send N bytes less, close\n"
    "  --length N               announce N whatever the body's size\n"
    "  --duplicate-length N     a second Content-Length header with N\n"
    "  --length-header TEXT     the length header's name as written, e.g. 'content-LENGTH:   '\n"
    "  --header LINE            one more header line (repeatable)\n"
    "  --pad N                  pad the header to at least N bytes (an X-Pad line)\n"
    "  --split N                write the response N bytes at a time\n"
    "  --split-delay MS         pause between those writes (default 2)\n"
    "  --stall MS               wait MS after the request before answering\n"
    "  --close                  accept and close at once (in a query: after the request)\n"
    "  --never-accept           accept nothing: connections to port 80 wait until the\n"
    "                           client gives up (the listener's queue is kept full)\n"
    "  --reset                  read the request, then reset the connection\n"
    "  --raw NAME               send the root's file NAME as the whole response\n"
    "A request on port 80 may carry the same options in its query, for itself alone:\n"
    "  /config/a.xml?status=HTTP/1.1%20302%20Found&short=3&no-length\n" 
    "Exit codes: 0 never (it serves until it is stopped), 1 it cannot serve (one line on\n"
    "standard error says why), 2 usage error.\n");

std::string Now() {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  tm local;
  ::localtime_r(&tv.tv_sec, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; '+' stays ('+' is no space in these URLs); a broken escape stays as it is.
std::string Decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A value as printed: bare when it has no blank, quote, backslash or control byte; else in
// double quotes with \" \\ and \xNN.
std::string Printable(const std::string& v) {
  bool plain = !v.empty();
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7F) plain = false;
  }
  if (plain) return v;
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string QueryText(const std::string& query) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    const std::string key = Decode(pair.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : Decode(pair.substr(eq + 1));
    out += " " + Printable(key) + "=" + Printable(value);
    start = end + 1;
  }
  return out;
}

void PrintLine(int port, const std::string& method, const std::string& target, int status,
               std::size_t bytes) {
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  std::lock_guard<std::mutex> hold(g_print_lock);
  std::printf("%s %d %s %s %d %zu%s\n", Now().c_str(), port, Printable(method).c_str(),
              Printable(path).c_str(), status, bytes, QueryText(query).c_str());
  std::fflush(stdout);
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void Send(const Options& o, int fd, const std::string& bytes) {
  if (o.split == 0) {
    WriteAll(fd, bytes.data(), bytes.size());
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (std::size_t at = 0; at < bytes.size(); at += o.split) {
    if (at) std::this_thread::sleep_for(std::chrono::milliseconds(o.split_delay_ms));
    if (!WriteAll(fd, bytes.data() + at, std::min(o.split, bytes.size() - at))) return;
  }
}

// The request head, up to its blank line (at most 16 KiB, 10 s). False when none came.
bool ReadRequest(int fd, std::string* head) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (head->find("\r\n\r\n") == std::string::npos) {
    if (head->size() > 16384) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A plain file name below the root: no folder, no way up, no hidden file.
bool ReadDocument(const Options& o, const std::string& name, std::string* body) {
  if (name.empty() || name[0] == '.' || name.find_first_of(std::string("/\\\0", 3)) !=
                                            std::string::npos)
    return false;
  const std::string path = o.root + "/" + name;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  body->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string ConfigResponse(const Options& o, const std::string& target, int* status,
                           std::size_t* bytes) {
  if (!o.raw.empty()) {
    std::string raw;
    if (!ReadDocument(o, o.raw, &raw)) raw = "no such raw response\n";
    *status = 0;
    *bytes = raw.size();
    return raw;
  }
  std::string path = target.substr(0, target.find('?'));
  std::string body;
  std::string status_line = o.status;
  constexpr const char* kPrefix = "/config/";
  if (path.compare(0, std::strlen(kPrefix), kPrefix) != 0 ||
      !ReadDocument(o, path.substr(std::strlen(kPrefix)), &body)) {
    status_line = "HTTP/1.1 404 Not Found";
    body = "no such document\n";
  }
  *status = std::atoi(status_line.c_str() + std::min<std::size_t>(status_line.find(' '),
                                                                   status_line.size()));
  std::string head = status_line + "\r\nServer: zivedi-server\r\nConnection: close\r\n";
  for (const auto& h : o.headers) head += h + "\r\n";
  if (o.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!o.no_length) {
    const long long announced =
        o.length >= 0 ? o.length : static_cast<long long>(body.size());
    head += o.length_header + std::to_string(announced) + "\r\n";
    if (o.duplicate_length >= 0)
      head += "Content-Length: " + std::to_string(o.duplicate_length) + "\r\n";
  }
  if (head.size() + 2 < o.pad_to) {
    const std::size_t room = o.pad_to - head.size() - 2;
    head += "X-Pad: " + std::string(room > 9 ? room - 9 : 0, 'p') + "\r\n";
  }
  head += "\r\n";
  std::string payload = body;
  if (o.chunked) {
    std::ostringstream c;
    c << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    payload = c.str();
  } else if (o.short_by > 0) {
    payload.resize(body.size() > static_cast<std::size_t>(o.short_by)
                       ? body.size() - static_cast<std::size_t>(o.short_by)
                       : 0);
  }
  *bytes = payload.size();
  return head + payload;
}

// The options of one request: the command line's, then those of its query (port 80 only).
Options RequestOptions(const std::string& target, std::string* error) {
  Options o = g_options;
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return o;
  const std::string query = target.substr(q + 1);
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    const std::string key = Decode(pair.substr(0, eq));
    if (!ApplyOption(&o, key, eq == std::string::npos ? "" : Decode(pair.substr(eq + 1)), error))
      return o;
    start = end + 1;
  }
  return o;
}

void Serve(int fd, int port) {
  if (port == kConfigPort && g_options.close_at_accept) {
    ::close(fd);
    PrintLine(port, "-", "-", 0, 0);
    return;
  }
  std::string head;
  if (!ReadRequest(fd, &head)) {
    ::close(fd);
    return;
  }
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  const std::string method = head.substr(0, sp1);
  const std::string target =
      sp1 == std::string::npos || sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string error;
  const Options o = port == kConfigPort ? RequestOptions(target, &error) : g_options;
  if (!error.empty()) {
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: " +
                            std::to_string(error.size() + 1) + "\r\n\r\n" + error + "\n";
    WriteAll(fd, bad.data(), bad.size());
    PrintLine(port, method, target, 400, error.size() + 1);
    ::close(fd);
    return;
  }
  if (port == kConfigPort && o.close) {
    ::close(fd);
    PrintLine(port, method, target, 0, 0);
    return;
  }
  if (port == kConfigPort && o.reset) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    PrintLine(port, method, target, 0, 0);
    return;
  }
  if (port == kConfigPort && o.stall_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(o.stall_ms));
  int status = 200;
  std::size_t bytes = 0;
  std::string response;
  if (port == kConfigPort) {
    response = ConfigResponse(o, target, &status, &bytes);
    Send(o, fd, response);
    PrintLine(port, method, target, status, bytes);
  } else {
    // Printed before the answer, which lets the client send its next request: the lines of
    // one client come in the order it sent them.
    PrintLine(port, method, target, status, bytes);
    response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    WriteAll(fd, response.data(), response.size());
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the close, so that it never sees a reset.
  char drain[512];
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
  ::close(fd);
}

int Listen(const std::string& address, int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd, backlog) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Fills the queue of `listener` (backlog 0) with connections of our own, which stay open and
// are never accepted: the system then answers no further connection at all.
bool FillQueue(int listener) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len) != 0) return false;
  static std::vector<int> held;  // for the life of the process
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) {
      held.push_back(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (errno == EINPROGRESS && ::poll(&p, 1, 200) == 0) {  // not answered: the queue is full
      ::close(fd);
      return true;
    }
    held.push_back(fd);
  }
  return false;
}

// All three ports on `address`, or none (errno set, `failed` the port refused).
bool ListenAll(const std::string& address, std::vector<int>* fds, int* failed) {
  const int ports[] = {kConfigPort, kStatPorts[0], kStatPorts[1]};
  for (int port : ports) {
    const int fd = Listen(address, port, port == kConfigPort && g_options.never_accept ? 0 : 64);
    if (fd < 0) {
      *failed = port;
      const int err = errno;
      for (int f : *fds) ::close(f);
      fds->clear();
      errno = err;
      return false;
    }
    fds->push_back(fd);
  }
  return true;
}

// What keeps `root` from being served, or empty.
std::string RootProblem(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return errno == ENOENT ? "no such folder" : std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (::access(root.c_str(), R_OK | X_OK) != 0) return std::strerror(errno);
  return std::string();
}

int Run(const zivedi::tool::Cli& cli, const std::vector<std::string>& args) {
  zivedi::tool::Parsed parsed;
  std::string error;
  if (!zivedi::tool::ParseArgs(args, {"--no-length", "--chunked", "--close", "--reset",
                                      "--never-accept"},
                               {"--address", "--root", "--status", "--short", "--length",
                                "--duplicate-length", "--length-header", "--header", "--pad",
                                "--split", "--split-delay", "--stall", "--raw"},
                               &parsed, &error)) {
    return cli.UsageError(error);
  }
  if (!parsed.operands.empty()) return cli.UsageError("unexpected argument " + parsed.operands[0]);
  Options& o = g_options;
  for (const auto& [option, value] : parsed.options) {
    const std::string key = option.substr(2);
    if (key == "address") {
      o.address = value;
    } else if (key == "root") {
      o.root = value;
    } else if (key == "close") {
      o.close_at_accept = true;
    } else if (key == "never-accept") {
      o.never_accept = true;
    } else if (!ApplyOption(&o, key, value, &error)) {
      return cli.UsageError("--" + error);
    }
  }
  in_addr loopback;
  if (o.address != "auto" && (::inet_pton(AF_INET, o.address.c_str(), &loopback) != 1 ||
                              (ntohl(loopback.s_addr) >> 24) != 127)) {
    return cli.UsageError("--address takes a loopback address 127.A.B.C or auto, not " +
                          o.address);
  }
  // A root or raw response that cannot be read would turn every answer into a 404: refuse
  // them before listening.
  if (const std::string problem = RootProblem(o.root); !problem.empty()) {
    return cli.Failure("--root " + o.root + ": " + problem);
  }
  std::string raw;
  if (!o.raw.empty() && !ReadDocument(o, o.raw, &raw)) {
    return cli.Failure("--raw " + o.raw + ": no readable plain file of that name in " + o.root);
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<int> fds;
  int failed_port = kConfigPort;
  if (o.address == "auto") {
    // Tests of several trees run at once: an address taken by another run is skipped.
    std::random_device rd;
    std::mt19937 pick(rd());
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 500 && fds.empty(); ++attempt) {
      const std::string candidate =
          "127.0." + std::to_string(octet(pick)) + "." + std::to_string(octet(pick));
      if (ListenAll(candidate, &fds, &failed_port)) o.address = candidate;
      else if (errno != EADDRINUSE) break;
    }
  } else {
    ListenAll(o.address, &fds, &failed_port);
  }
  if (fds.empty()) {
    const int err = errno;
    return cli.Failure("cannot listen on " + o.address + " port " + std::to_string(failed_port) +
                       ": " + std::strerror(err) +
                       (err == EACCES && failed_port < 1024 ? " (a port below 1024 needs root)"
                                                            : ""));
  }
  if (o.never_accept && !FillQueue(fds[0])) {
    return cli.Failure("--never-accept: the queue of port " + std::to_string(kConfigPort) +
                       " could not be filled");
  }
  std::printf("zivedi-server: ready on %s (config :%d, statistics :%d :%d)\n", o.address.c_str(),
              kConfigPort, kStatPorts[0], kStatPorts[1]);
  std::fflush(stdout);

  const int ports[] = {kConfigPort, kStatPorts[0], kStatPorts[1]};
  std::vector<pollfd> polls;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    // A listener that is never polled accepts nothing.
    polls.push_back({o.never_accept && ports[k] == kConfigPort ? -1 : fds[k], POLLIN, 0});
  }
  for (;;) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return cli.Failure(std::string("cannot wait for connections: ") + std::strerror(errno));
    }
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (!(polls[k].revents & POLLIN)) continue;
      const int c = ::accept4(polls[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread(Serve, c, ports[k]).detach();
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
