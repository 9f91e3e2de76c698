// A stand-in for the module towards zivedi-monitor, for its end-to-end test:
//   monitor-client SERVICE_PIPE CHANNEL EXPECT [PACKET...]
// Serves "\\.\pipe\" + CHANNEL, opens SERVICE_PIPE and writes the PACKETs named (default:
// notice subscription suburl), then prints one line per event on the callback pipe until EXPECT
// events were seen (exit 0) or 30 seconds passed (exit 1). Framing is written out by hand here,
// so that the monitor's own framing code is checked, not reused.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/event.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "end_process.h"
#include "os/thread.h"

namespace {

std::mutex g_print;
std::atomic<int> g_events{0};
int g_expect = 0;
os::UniqueHandle g_done;

void Event(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(g_print);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (++g_events == g_expect) os::SetEvent(g_done.get());
}

// Widens byte by byte, which is right for ASCII only.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Puts a zero byte after each character: "ab" becomes 61 00 62 00. Valid for ASCII input only.
std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Builds the 16 bytes in front of each body: eight of magic, then length and type as 32-bit
// little-endian numbers. A length of 10 goes out as 0A 00 00 00.
std::string Header(std::uint32_t length, std::uint32_t type, bool good_magic = true) {
  // The explicit size of 8 is needed because the literal holds zero bytes, at which the plain
  // constructor would stop.
  std::string h = good_magic ? std::string("\xEF\xB3\xBF\xB1\x82\x7B\x00\x00", 8)
                             : std::string("\xEF\xB3\xBF\xB1\x00\x00\x00\x00", 8);
  for (std::uint32_t v : {length, type}) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return h;
}

// A pipe read may return fewer bytes than asked for, so this goes on until the buffer is full. A
// failed read or one of zero bytes means the peer has ended, and gives false.
bool ReadAll(os::RawHandle h, char* p, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::uint32_t n = 0;
    if (!os::ReadFile(h, p + done, static_cast<std::uint32_t>(size - done), &n) || n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

std::uint32_t Le32(const char* p) {
  std::uint32_t v = 0;
  // The step through unsigned char keeps a byte such as 0xFF from being sign-extended and setting
  // the higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Owns the pipe handle and closes it on return. Runs on a thread of its own for each connection,
// and id tells the connections apart in the output.
void Receive(os::RawHandle pipe, int id) {
  os::UniqueHandle h(pipe);
  const std::string tag = "[cb " + std::to_string(id) + "] ";
  for (;;) {
    char header[16];
    if (!ReadAll(h.get(), header, sizeof header)) return;  // the peer is done
    // After a wrong magic there is no telling where the next packet starts, so the connection is
    // dropped.
    if (std::memcmp(header, "\xEF\xB3\xBF\xB1\x82\x7B\x00\x00", 8) != 0) {
      Event(tag + "bad magic");
      return;
    }
    // Read as signed: FF FF FF FF is -1 and takes the empty-packet path instead of asking for a
    // body of 4 GB.
    const std::int32_t length = static_cast<std::int32_t>(Le32(header + 8));
    if (length <= 0) {
      Event(tag + "empty packet");
      continue;
    }
    std::string body(static_cast<std::size_t>(length), '\0');
    if (!ReadAll(h.get(), body.data(), body.size())) {
      Event(tag + "closed mid-body (error " + std::to_string(os::GetLastError()) + ")");
      return;
    }
    std::string shown;
    // Line breaks are shown as escapes so that one notification stays one line of output.
    for (char c : body) shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    Event(tag + "notification: " + shown);
  }
}

void ServeCallback(std::u16string name) {
  for (int id = 1;; ++id) {
    os::UniqueHandle h(os::CreateNamedPipe(name, os::kPipeAccessDuplex, 0,
                                           os::kPipeUnlimitedInstances, 512, 512, 0));
    if (!h.valid()) {
      std::printf("cannot serve the callback pipe, error %u\n", static_cast<unsigned>(os::GetLastError()));
      std::fflush(stdout);
      zivedi::testing::EndProcess(1);
    }
    // 232: the monitor wrote and left before we looked (--close-mid-body does); what it wrote
    // is still there to read.
    if (!os::ConnectNamedPipe(h.get()) && os::GetLastError() != os::kErrorPipeConnected &&
        os::GetLastError() != os::kErrorNoData) {
      continue;
    }
    os::RawHandle raw = h.release();
    os::CreateThread([raw, id]() -> std::uint32_t {
      Receive(raw, id);
      return 0;
    });
  }
}

// Opens the service pipe; while it is busy, waits for it when `wait`, for 60 s at most. Invalid
// when it could not. Bounded by time, not by attempts: a waiter may lose the freed instance to
// another thread many times in a row while eight threads flood the monitor.
os::UniqueHandle OpenService(const std::u16string& name, bool wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    os::UniqueHandle h(os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0,
                                      os::kOpenExisting, 0));
    if (h.valid() || !wait || os::GetLastError() != os::kErrorPipeBusy ||
        std::chrono::steady_clock::now() >= deadline)
      return h;
    os::WaitNamedPipe(name, 20000);
  }
}

// Writes and forgets: the monitor may close at any point of a hostile exchange.
void Send(os::RawHandle h, const std::string& wire) {
  std::uint32_t n = 0;
  os::WriteFile(h, wire.data(), static_cast<std::uint32_t>(wire.size()), &n);
}

std::string Notice(const std::string& channel) {
  const std::string body = Utf16Le(channel) + std::string(2, '\0');
  return Header(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// Long enough for the monitor to make its next instance under load.
constexpr std::uint32_t kHoldWaitMs = 5000;

// monitor-client --hostile SERVICE_PIPE CONNECTIONS HOLD: 5,000 connect notices of channels
// nobody serves on one connection; CONNECTIONS connections from 8 threads, each with one
// attack; then up to HOLD connections at once that each announce a body of 4 MB and send 1 KB,
// held until standard input ends.
int Hostile(const std::u16string& service, int connections, int hold) {
  const std::string tag = "ZIVEDI-HOSTILE-" + std::to_string(os::GetCurrentThreadId());
  {
    os::UniqueHandle h = OpenService(service, true);
    if (!h.valid()) {
      std::printf("cannot open the service pipe, error %u\n", static_cast<unsigned>(os::GetLastError()));
      return 1;
    }
    std::string wire;
    for (int i = 0; i < 5000; ++i) wire += Notice(tag + "-" + std::to_string(i));
    Send(h.get(), wire);
  }
  std::atomic<int> next{0}, unserved{0};
  std::atomic<os::ErrorCode> unserved_error{0};
  std::vector<os::UniqueHandle> threads;
  for (int t = 0; t < 8; ++t) {
    threads.push_back(os::CreateThread([&]() -> std::uint32_t {
      for (int i; (i = next++) < connections;) {
        os::UniqueHandle h = OpenService(service, true);
        if (!h.valid()) {
          unserved_error = os::GetLastError();
          ++unserved;
          continue;
        }
        switch (i % 5) {
          case 0:  // a body announced, hardly any of it sent
            Send(h.get(), Header(4 * 1024 * 1024, 1) + std::string(1024, 'x'));
            break;
          case 1:
            Send(h.get(), Header(0x7FFFFFFF, 1));
            break;
          case 2:
            for (int k = 0; k < 5; ++k) Send(h.get(), Notice(tag + "-c" + std::to_string(i) + "-" + std::to_string(k)));
            break;
          case 3:
            for (int k = 0; k < 10; ++k) Send(h.get(), Header(static_cast<std::uint32_t>(-k), 1));
            Send(h.get(), Header(4, 1, false) + "abcd");
            break;
          default:  // connects and goes
            break;
        }
      }
      return 0;
    }));
  }
  for (auto& t : threads) os::WaitForThread(t.get(), 0xFFFFFFFF);
  // Each waits while the pipe is busy, as the module does, until a wait runs out: the monitor
  // takes no more then, and the rest try once each.
  std::vector<os::UniqueHandle> held;
  int busy = 0;
  bool full = false;
  for (int i = 0; i < hold; ++i) {
    os::UniqueHandle h;
    for (int attempt = 0; attempt < 50 && !h.valid(); ++attempt) {
      h = OpenService(service, false);
      if (h.valid() || os::GetLastError() != os::kErrorPipeBusy || full) break;
      if (!os::WaitNamedPipe(service, kHoldWaitMs)) full = true;
    }
    if (h.valid()) {
      Send(h.get(), Header(4 * 1024 * 1024, 1) + std::string(1024, 'x'));
      held.push_back(std::move(h));
    } else if (os::GetLastError() == os::kErrorPipeBusy || os::GetLastError() == os::kErrorSemTimeout) {
      ++busy;
    } else {
      unserved_error = os::GetLastError();
      ++unserved;
    }
  }
  std::printf("%d connections unserved (last error %u); holding %d connections, %d found the pipe busy\n",
              unserved.load(), static_cast<unsigned>(unserved_error.load()),
              static_cast<int>(held.size()), busy);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  held.clear();
  std::printf("done\n");
  std::fflush(stdout);
  return unserved == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--hostile") == 0) {
    return Hostile(Wide(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: monitor-client SERVICE_PIPE CHANNEL EXPECT [PACKET...]\n");
    return 2;
  }
  const std::string service = argv[1], channel = argv[2];
  g_expect = std::atoi(argv[3]);
  std::vector<std::string> packets(argv + 4, argv + argc);
  if (packets.empty()) packets = {"notice", "subscription", "suburl"};
  g_done = os::CreateEvent(true, g_expect == 0);

  const std::u16string callback = Wide("\\\\.\\pipe\\" + channel);
  os::CreateThread([callback]() -> std::uint32_t {
    ServeCallback(callback);
    return 0;
  });

  os::UniqueHandle pipe;
  for (int attempt = 0; attempt < 300 && !pipe.valid(); ++attempt) {
    pipe = os::CreateFile(Wide(service), os::kGenericRead | os::kGenericWrite, 0,
                          os::kOpenExisting, 0);
    if (!pipe.valid() && os::GetLastError() == os::kErrorPipeBusy) {
      os::WaitNamedPipe(Wide(service), 20000);
    } else if (!pipe.valid()) {
      os::Sleep(100);
    }
  }
  if (!pipe.valid()) {
    std::printf("cannot open %s, error %u\n", service.c_str(), static_cast<unsigned>(os::GetLastError()));
    return 1;
  }
  const std::string session = "session: " + channel + "\r\n";
  for (const std::string& p : packets) {
    std::string wire;
    if (p == "notice") {
      const std::string body = Utf16Le(channel) + std::string(2, '\0');
      wire = Header(static_cast<std::uint32_t>(body.size()), 4) + body;
    } else if (p == "subscription" || p == "bad-subscription") {
      const std::string text = session + (p == "subscription" ? "mode: download\r\n" : "") +
                               "enable: true\r\n"
                               "process: path=\\device\\harddiskvolume1\\b.exe; key={K}\r\n"
                               "filter: extblacklist=exe, zip; mime=; minsize=1024\r\n"
                               "subscribe: url, processname\r\n\r\n";
      const std::string body = Utf16Le(text);
      wire = Header(static_cast<std::uint32_t>(body.size()), 1) + body;
    } else if (p == "suburl") {
      const std::string body = Utf16Le(session + "suburlfilter: {K}=a.example/x, b.example\r\n\r\n");
      wire = Header(static_cast<std::uint32_t>(body.size()), 3) + body;
    } else if (p == "bad-magic") {
      wire = Header(4, 1, false) + "abcd";
    } else if (p == "negative") {
      wire = Header(static_cast<std::uint32_t>(-5), 1) + Header(0x80000000u, 3);
    } else if (p == "escapes") {
      // A terminal would take these as commands: set the title, clear, colour (ESC and C1).
      const std::string body = Utf16Le(session + "suburlfilter: k=\x1B]0;owned\x07\x1B[2J") +
                               std::string("\x9B\x00", 2) + Utf16Le("31m\r\n\r\n");
      wire = Header(static_cast<std::uint32_t>(body.size()), 3) + body;
    } else if (p == "oversize") {
      wire = Header(4 * 1024 * 1024 + 1, 1) + "abc";
    } else {
      std::fprintf(stderr, "unknown packet %s\n", p.c_str());
      return 2;
    }
    std::uint32_t n = 0;
    if (!os::WriteFile(pipe.get(), wire.data(), static_cast<std::uint32_t>(wire.size()), &n) ||
        n != wire.size()) {
      std::printf("write of %s failed, error %u\n", p.c_str(), static_cast<unsigned>(os::GetLastError()));
    }
  }
  std::printf("sent %u packets\n", static_cast<unsigned>(packets.size()));
  std::fflush(stdout);
  const bool done = os::WaitForSingleObject(g_done.get(), 30000) == os::kWaitObject0;
  std::printf(done ? "done\n" : "timed out after 30 s waiting for %d events\n", g_expect);
  std::fflush(stdout);
  zivedi::testing::EndProcess(done ? 0 : 1);
}
