// zivedi-monitor: a reference network-monitor service. Serves the service pipe, checks and
// prints every packet the module writes there, and sends notifications to the callback pipe
// that the module announces. `zivedi-monitor --help` says how.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor_protocol.h"
#include "os/error.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "os/process.h"
#include "os/thread.h"
#include "support/ascii.h"
#include "support/text.h"
#include "tool.h"

namespace {

constexpr char kServicePipe[] = "\\\\.\\pipe\\ZIVEDI-SERVER-PIPENAME-{B5ABA0F7-F531-468e-8D47-0D0C942BBE19}";
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
// The texts the service receives are a few KB; larger bodies close the connection.
constexpr std::int32_t kMaxBody = 4 * 1024 * 1024;
// Bodies are read as they arrive, this much at a time, never as announced.
constexpr std::size_t kReadPiece = 64 * 1024;
// Service connections served at once (a thread each); the next client waits for one to end.
constexpr int kMaxConnections = 16;
// Notifier threads at once, those still ending included.
constexpr int kMaxNotifiers = 2 * kMaxConnections;
constexpr std::uint32_t kNotifierWaitMs = 5000;
// What one line shows of a body at most.
constexpr std::size_t kMaxShown = 64 * 1024;
constexpr std::uint32_t kBusyWaitMs = 20000;
constexpr std::uint32_t kBusyWaitSliceMs = 500;
// The module starts serving its callback pipe about when it announces it: give it time.
constexpr int kOpenAttempts = 100;
// A missing pipe is thus retried for about 100 * 100 ms = 10 seconds. A busy one waits by
// kBusyWaitMs instead.
constexpr std::uint32_t kOpenPauseMs = 100;
constexpr std::uint64_t kWrongMagic = 0x0000DEADB1BFB3EFull;  // right low word, wrong high word

// Filled in by ParseOptions before main starts a thread and only read after that, which is why it
// needs no lock. Zero in `count` means no limit, zero in `busy_ms` no busy phase.
struct Options {
  std::string pipe = kServicePipe;
  std::vector<std::string> notify;
  // The first --notify turns this off; the two sources are not mixed.
  bool from_stdin = true;
  std::uint64_t count = 0;
  bool close_mid_body = false;
  bool bad_magic = false;
  bool zero_length = false;
  int connections = 1;
  bool refuse = false;
  bool stall = false;
  std::uint32_t busy_ms = 0;
};

Options g_options;
std::mutex g_print_mutex;

const zivedi::tool::Cli kCli("zivedi-monitor",
      "usage: zivedi-monitor [OPTION]...\n"
      "A reference network-monitor service. Serves the service pipe, prints every packet the\n"
      "module writes there (connect notice, subscription, sub-URL filters), checked, one line\n"
      "each, and writes notifications to the callback pipe that a connect notice announces:\n"
      "one packet each, body \"session: \" + channel id + CR LF + TEXT in UTF-8.\n"
      "\n"
      "  --notify TEXT     send TEXT once a channel is announced (repeatable); without it,\n"
      "                    each line of standard input is one notification\n"
      "                    (escapes in both: \\r, \\n, \\\\)\n"
      "  --pipe NAME       serve NAME instead of the service pipe (\\\\.\\pipe\\ is added if missing)\n"
      "  --count N         exit once N packets were read (after sending what is queued)\n"
      "  --connections N   hold N connections to the callback pipe at once, send on each\n"
      "faults, for tests:\n"
      "  --close-mid-body  send half of each notification's body, then close the connection\n"
      "  --bad-magic       send notifications with a wrong magic number (its high word)\n"
      "  --zero-length     send a packet with an empty body before each notification\n"
      "  --refuse          close every connection to the service pipe before reading\n"
      "  --stall           accept connections to the service pipe but never read them\n"
      "  --busy MS         keep the service pipe busy for MS milliseconds first\n"
      "  --help            this text\n"
      "Prints \"zivedi-monitor: ready, serving NAME\" once clients can connect; stops on\n"
      "Ctrl-C or SIGTERM.\n"
      "Exit codes: 0 stopped or --count reached, 1 the pipe cannot be served, 2 usage error.\n");

#ifdef _WIN32
#define ZIVEDI_PRINTF_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#else
#define ZIVEDI_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#endif
void Print(const char* format, ...) ZIVEDI_PRINTF_FORMAT;
// One line; whatever a peer put in it reaches the terminal escaped.
void Print(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  line = monitor::Printable(line);
  std::lock_guard<std::mutex> lock(g_print_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::u16string Wide(const std::string& utf8) { return zivedi::Utf8StringToWstring(utf8); }

// One write may take only part of the bytes, so it goes on from `done` until all are out. After
// false, callers report os::GetLastError().
bool WriteAll(os::RawHandle h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::uint32_t n = 0;
    if (!os::WriteFile(h, bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done),
                       &n)) {
      return false;
    }
    done += n;
  }
  return true;
}

// Fills the buffer completely or fails, since a byte-mode pipe may deliver a packet in pieces.
// Size 0 succeeds without reading, which is how an empty body passes.
bool ReadAll(os::RawHandle h, void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    std::uint32_t n = 0;
    if (!os::ReadFile(h, p + done, static_cast<std::uint32_t>(size - done), &n)) return false;
    if (n == 0) {
      // A read of no bytes is treated as the end of the stream; the error is set here so that the
      // caller's message has one to show.
      os::SetLastError(os::kErrorBrokenPipe);
      return false;
    }
    done += n;
  }
  return true;
}

// A body of `length` bytes, read as it arrives: memory follows what the peer sent, not what
// it announced.
bool ReadBody(os::RawHandle h, std::size_t length, std::string* body) {
  body->clear();
  while (body->size() < length) {
    const std::size_t at = body->size();
    const std::size_t piece = std::min(kReadPiece, length - at);
    body->resize(at + piece);
    std::uint32_t n = 0;
    const bool ok = os::ReadFile(h, body->data() + at, static_cast<std::uint32_t>(piece), &n);
    body->resize(at + n);
    if (!ok) return false;
    if (n == 0) {
      os::SetLastError(os::kErrorBrokenPipe);
      return false;
    }
  }
  return true;
}

// Threads of one kind, at most `max` alive. A thread counts until it has ended, not until it
// says it is done, so the bound holds for what the system runs.
class ThreadLimit {
 public:
  explicit ThreadLimit(int max) : max_(max) {}
  // Waits at most `ms` until fewer than max are alive; false when none ended in time.
  bool WaitForRoom(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return Room(lock, ms);
  }
  // Starts `fn` once there is room (waiting at most `ms`); false when there was none or no
  // thread could be made.
  bool Start(std::function<void()> fn, std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Room(lock, ms)) return false;
    auto done = std::make_shared<bool>(false);
    os::UniqueHandle t = os::CreateThread([this, done, fn = std::move(fn)]() -> std::uint32_t {
      fn();
      {
        std::lock_guard<std::mutex> hold(mutex_);
        *done = true;
      }
      ended_.notify_all();
      return 0;
    });
    if (!t.valid()) return false;
    threads_.push_back({std::move(t), std::move(done)});
    return true;
  }
  int max() const { return max_; }
  bool Full() {
    std::unique_lock<std::mutex> lock(mutex_);
    Reap();
    return static_cast<int>(threads_.size()) >= max_;
  }

 private:
  struct Thread {
    os::UniqueHandle handle;
    std::shared_ptr<bool> done;  // set under mutex_ as its last step
  };
  // Joins the threads that are done; each is past its last step, so this returns at once.
  void Reap() {
    std::erase_if(threads_, [](const Thread& t) {
      return *t.done && os::WaitForThread(t.handle.get(), os::kInfinite);
    });
  }
  bool Room(std::unique_lock<std::mutex>& lock, std::uint32_t ms) {
    Reap();
    if (static_cast<int>(threads_.size()) < max_) return true;
    const bool some_done = ended_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return std::any_of(threads_.begin(), threads_.end(), [](const Thread& t) { return *t.done; });
    });
    Reap();
    return some_done && static_cast<int>(threads_.size()) < max_;
  }

  const int max_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Thread> threads_;
};

ThreadLimit g_connections(kMaxConnections);
ThreadLimit g_notifier_threads(kMaxNotifiers);

// --- notifications ----------------------------------------------------------------------------

// One per announced channel while a connection holds it: a thread that writes its queue to
// the channel's callback pipe. Once closed it writes what is queued, waits no longer for the
// pipe, and ends.
class Notifier {
 public:
  explicit Notifier(std::string channel)
      : channel_(std::move(channel)), pipe_(Wide(kPipePrefix + channel_)) {
    connections_.resize(static_cast<std::size_t>(g_options.connections));
  }

  // Starts the thread, which keeps the notifier alive until it ends; false when no notifier
  // thread could start in time.
  static bool Start(const std::shared_ptr<Notifier>& self) {
    return g_notifier_threads.Start([self] { self->Run(); }, kNotifierWaitMs);
  }

  void Send(std::string text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(text));
      // Counted under the same lock as the push, so Drain cannot see a queued text that is not yet
      // pending.
      ++pending_;
    }
    wake_.notify_all();
  }

  void Close() {
    closing_ = true;
    wake_.notify_all();
  }

  // Waits, bounded, until everything queued was written or given up.
  void Drain(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits on the count and not on an empty queue, because a text already taken by Run may still
    // be on its way out. A timeout is not reported.
    drained_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pending_ == 0; });
  }

 private:
  void Run() {
    for (;;) {
      std::string text;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) break;
        text = std::move(queue_.front());
        queue_.pop_front();
      }
      for (std::size_t i = 0; i < connections_.size(); ++i) Deliver(i, text);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --pending_;
      }
      drained_.notify_all();
    }
    connections_.clear();
  }

  // Opens the callback pipe, waiting while it is busy or not served yet (not once closed).
  os::UniqueHandle Open() {
    os::ErrorCode error = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      os::UniqueHandle h(os::CreateFile(pipe_, os::kGenericRead | os::kGenericWrite, 0,
                                        os::kOpenExisting,
                                        os::kSecuritySqosPresent | os::kSecurityIdentification));
      if (h.valid()) return h;
      error = os::GetLastError();
      if (closing_) break;
      if (error == os::kErrorPipeBusy) {
        for (std::uint32_t waited = 0; waited < kBusyWaitMs && !closing_; waited += kBusyWaitSliceMs) {
          if (os::WaitNamedPipe(pipe_, kBusyWaitSliceMs)) break;
          if (os::GetLastError() != os::kErrorSemTimeout) break;
        }
      } else if (error == os::kErrorFileNotFound) {
        os::Sleep(kOpenPauseMs);
      } else {
        break;
      }
    }
    Print("notify %s: cannot open the callback pipe: %s", channel_.c_str(),
          os::ErrorText(error).c_str());
    return os::UniqueHandle();
  }

  void Deliver(std::size_t index, const std::string& text) {
    const std::string body = monitor::NotificationBody(channel_, text);
    const std::string packet = monitor::Packet(
        body, monitor::kTypeNotification, g_options.bad_magic ? kWrongMagic : monitor::kMagic);
    std::string wire;
    if (g_options.zero_length) wire = monitor::Packet({}, monitor::kTypeNotification);
    if (g_options.close_mid_body) {
      wire += packet.substr(0, monitor::kHeaderBytes + body.size() / 2);
    } else {
      wire += packet;
    }
    os::UniqueHandle& h = connections_[index];
    // One retry on a fresh connection: the module ends a connection after bad input.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!h.valid()) h = Open();
      if (!h.valid()) return;
      if (WriteAll(h.get(), wire)) {
        Print("notify %s: connection %llu: sent %llu bytes%s%s%s: %s", channel_.c_str(),
              static_cast<unsigned long long>(index + 1),
              static_cast<unsigned long long>(wire.size()), g_options.zero_length ? ", after an empty packet" : "",
              g_options.bad_magic ? ", wrong magic" : "",
              g_options.close_mid_body ? ", cut in the middle of the body, then closed" : "",
              monitor::CheckNotification(body).summary.c_str());
        if (g_options.close_mid_body) h.reset();
        return;
      }
      Print("notify %s: connection %llu: write failed: %s", channel_.c_str(),
            static_cast<unsigned long long>(index + 1), os::ErrorText(os::GetLastError()).c_str());
      h.reset();
    }
  }

  const std::string channel_;
  const std::u16string pipe_;
  std::vector<os::UniqueHandle> connections_;  // only the notifier's thread touches them
  std::atomic<bool> closing_{false};
  // Guards queue_ and pending_.
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::string> queue_;
  // Texts queued plus the one being delivered.
  std::size_t pending_ = 0;
};

// The channels that service connections announced; a channel's notifier lives while a
// connection holds it.
class Channels {
 public:
  // A connect notice: the connection holds `channel` from now on. The --notify texts go out,
  // or what standard input gave meanwhile. False when no notifier thread was free in time.
  bool Announce(const std::string& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = notifiers_[channel];
    if (!e.notifier) {
      auto n = std::make_shared<Notifier>(channel);
      if (!Notifier::Start(n)) {
        notifiers_.erase(channel);
        return false;
      }
      e.notifier = std::move(n);
    }
    ++e.holders;
    if (!g_options.from_stdin) {
      for (const std::string& text : g_options.notify) e.notifier->Send(text);
      return true;
    }
    for (std::string& text : early_) e.notifier->Send(text);
    early_.clear();
    return true;
  }

  // A connection that held `channel` ended or announced another.
  void Leave(const std::string& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = notifiers_.find(channel);
    if (it == notifiers_.end() || --it->second.holders > 0) return;
    it->second.notifier->Close();
    notifiers_.erase(it);
  }

  void FromStdin(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (notifiers_.empty()) {
      early_.push_back(std::move(text));
      return;
    }
    for (auto& [channel, e] : notifiers_) e.notifier->Send(text);
  }

  void Drain(std::uint32_t ms) {
    std::vector<std::shared_ptr<Notifier>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [channel, e] : notifiers_) all.push_back(e.notifier);
    }
    for (auto& n : all) n->Drain(ms);
  }

 private:
  struct Entry {
    std::shared_ptr<Notifier> notifier;
    int holders = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> notifiers_;
  std::vector<std::string> early_;
};

Channels g_channels;
std::atomic<std::uint64_t> g_packets{0};

[[noreturn]] void Exit(int code) {
  // Not fflush(nullptr): that takes stdin's lock too, which the reading thread holds in fgets.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void CountPacket() {
  // The atomic increment gives each thread its own number, so exactly one of them reaches the
  // limit and starts the exit.
  const std::uint64_t n = ++g_packets;
  if (g_options.count != 0 && n == g_options.count) {
    g_channels.Drain(30000);
    Print("zivedi-monitor: %llu packets read, exiting", static_cast<unsigned long long>(n));
    Exit(0);
  }
}

// --- the service pipe -------------------------------------------------------------------------

void Show(unsigned id, const char* what, monitor::Checked c, const std::string& announced) {
  if (c.summary.size() > kMaxShown) {
    const std::size_t more = c.summary.size() - kMaxShown;
    c.summary.resize(kMaxShown);
    c.summary += " ... (" + std::to_string(more) + " bytes more)";
  }
  if (!c.ok) {
    Print("[%u] invalid %s (%s): %s", id, what, c.why.c_str(), c.summary.c_str());
  } else if (!announced.empty() && c.channel != announced) {
    Print("[%u] invalid %s (session \"%s\" is not the announced channel \"%s\"): %s", id, what,
          c.channel.c_str(), announced.c_str(), c.summary.c_str());
  } else {
    Print("[%u] %s: %s", id, what, c.summary.c_str());
  }
}

void ServeConnection(os::UniqueHandle h, unsigned id) {
  Print("[%u] connected", id);
  if (g_options.refuse) {
    Print("[%u] refused: closed before reading", id);
    return;
  }
  if (g_options.stall) {
    Print("[%u] stalled: never read", id);
    for (;;) os::Sleep(60000);
  }
  // The channel this connection holds: its notifier ends with the connection.
  struct Held {
    std::string channel;
    ~Held() {
      if (!channel.empty()) g_channels.Leave(channel);
    }
  } announced;
  std::string body;
  for (;;) {
    unsigned char raw[monitor::kHeaderBytes];
    if (!ReadAll(h.get(), raw, sizeof raw)) {
      Print("[%u] closed by the peer: %s", id, os::ErrorText(os::GetLastError()).c_str());
      return;
    }
    const monitor::Header header = monitor::DecodeHeader(raw);
    if (header.magic != monitor::kMagic) {
      Print("[%u] bad header: magic 0x%016llX, expected 0x%016llX; closing", id,
            static_cast<unsigned long long>(header.magic),
            static_cast<unsigned long long>(monitor::kMagic));
      return;
    }
    if (header.length > kMaxBody) {
      Print("[%u] bad header: body length %d, more than the %d bytes accepted; closing", id,
            static_cast<int>(header.length), static_cast<int>(kMaxBody));
      return;
    }
    if (header.length <= 0) {
      body.clear();  // no body, whatever the sign
    } else if (!ReadBody(h.get(), static_cast<std::size_t>(header.length), &body)) {
      Print("[%u] closed in the middle of a %d-byte body, after %llu bytes: %s", id,
            static_cast<int>(header.length), static_cast<unsigned long long>(body.size()),
            os::ErrorText(os::GetLastError()).c_str());
      return;
    }
    switch (header.type) {
      case monitor::kTypeConnectNotice: {
        const monitor::Checked c = monitor::CheckConnectNotice(body);
        Show(id, "connect notice", c, {});
        if (!c.ok) break;
        if (!g_channels.Announce(c.channel)) {
          Print("[%u] no notifications for %s: %d channels are being served, the most at once",
                id, c.channel.c_str(), g_notifier_threads.max());
          break;
        }
        if (!announced.channel.empty()) g_channels.Leave(announced.channel);
        announced.channel = c.channel;
        break;
      }
      case monitor::kTypeSubscription:
      case monitor::kTypeSubUrlFilter: {
        const bool subscription = header.type == monitor::kTypeSubscription;
        const monitor::Checked c = subscription ? monitor::CheckSubscription(body)
                                                : monitor::CheckSubUrlFilter(body);
        Show(id, subscription ? "subscription" : "sub-URL filters", c, announced.channel);
        // The module does not repeat its connect notice when it reconnects (to a restarted
        // service, say): the session line names the channel then.
        if (c.ok && announced.channel.empty() && !c.channel.empty() &&
            g_channels.Announce(c.channel)) {
          announced.channel = c.channel;
          Print("[%u] channel %s taken from the session line (no connect notice here)", id,
                c.channel.c_str());
        }
        break;
      }
      default:
        Print("[%u] packet of unknown type %u, %d bytes", id, static_cast<unsigned>(header.type),
              static_cast<int>(header.length));
    }
    CountPacket();
  }
}

os::UniqueHandle NewInstance(const std::u16string& name, std::uint32_t max_instances) {
  os::UniqueHandle h(os::CreateNamedPipe(name, os::kPipeAccessDuplex,
                                         os::kPipeTypeByte | os::kPipeReadmodeByte | os::kPipeWait,
                                         max_instances, 4096, 4096, 0));
  if (!h.valid()) {
    kCli.Failure("cannot serve " + g_options.pipe, os::GetLastError());
    Exit(1);
  }
  return h;
}

void Serve() {
  const std::u16string name = Wide(g_options.pipe);
  // While busy, our own client holds the only instance. It goes only once the next instance
  // listens: with no instance at all, a module waiting for a free one would be told at once
  // that nobody serves the name.
  os::UniqueHandle busy_instance, busy_client;
  if (g_options.busy_ms != 0) {
    busy_instance = NewInstance(name, os::kPipeUnlimitedInstances);
    busy_client =
        os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting, 0);
    Print("zivedi-monitor: ready, serving %s (busy for %u ms)", g_options.pipe.c_str(),
          static_cast<unsigned>(g_options.busy_ms));
    os::Sleep(g_options.busy_ms);
  }
  // One instance always listens, so that the name never goes unserved; while every
  // connection thread is taken, the client it takes waits for one, and the next clients
  // find the pipe busy.
  os::UniqueHandle h = NewInstance(name, os::kPipeUnlimitedInstances);
  if (busy_instance) {
    busy_client.reset();
    busy_instance.reset();
    Print("zivedi-monitor: no longer busy");
  } else {
    Print("zivedi-monitor: ready, serving %s", g_options.pipe.c_str());
  }
  unsigned next_id = 0;
  bool at_most = false;
  for (;;) {
    if (!os::ConnectNamedPipe(h.get()) && os::GetLastError() != os::kErrorPipeConnected) {
      Print("zivedi-monitor: ConnectNamedPipe failed: %s",
            os::ErrorText(os::GetLastError()).c_str());
      h = NewInstance(name, os::kPipeUnlimitedInstances);  // made before the old one closes
      continue;
    }
    const bool full = g_connections.Full();
    if (full && !at_most) {
      Print("zivedi-monitor: %d connections served at once, the most; the next waits",
            g_connections.max());
    }
    at_most = full;
    while (!g_connections.WaitForRoom(kBusyWaitMs)) {
    }
    // The next instance listens before this one is handed over: its client may be gone
    // already, and its thread would close the name's last instance.
    os::UniqueHandle next = NewInstance(name, os::kPipeUnlimitedInstances);
    const unsigned id = ++next_id;
    // Shared, as a thread's function is copied; the thread that runs takes it.
    auto owned = std::make_shared<os::UniqueHandle>(std::move(h));
    // Only this thread starts connection threads: the room found above is still there.
    if (!g_connections.Start([owned, id] { ServeConnection(std::move(*owned), id); }, 0)) {
      Print("[%u] no thread to serve it: %s", id, os::ErrorText(os::GetLastError()).c_str());
    }
    h = std::move(next);
  }
}

void ReadStdin() {
  char line[65536];
  unsigned number = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    ++number;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string unescaped, why;
    if (!monitor::Unescape(text, &unescaped, &why)) {
      Print("stdin line %u skipped: %s", number, why.c_str());
      continue;
    }
    // A test tool: it sends what it is given, but says what the module will miss.
    const std::string missing = monitor::MissingLines(unescaped);
    if (!missing.empty()) Print("stdin line %u has %s; sent anyway", number, missing.c_str());
    g_channels.FromStdin(std::move(unescaped));
  }
}


bool ParseNumber(const char* text, std::uint64_t max, std::uint64_t* value) {
  char* end = nullptr;
  // strtoull accepts a minus sign and wraps the value, so "-1" has to be refused before the call.
  if (!*text || *text == '-') return false;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Anything left after the digits, as in "10x", makes the text invalid.
  if (*end || v > max) return false;
  *value = v;
  return true;
}

bool StartsWithPipePrefix(const std::string& name) {
  return zivedi::StartsWithAsciiNoCase(name, kPipePrefix);
}

// False with `error` set for a wrong command line.
bool ParseOptions(const std::vector<std::string>& args, std::string* error) {
  const std::size_t argc = args.size();
  for (std::size_t i = 0; i < argc; ++i) {
    const std::string& arg = args[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = args[++i].c_str();
      return true;
    };
    const char* v = nullptr;
    std::uint64_t n = 0;
    if (zivedi::tool::Cli::IsHelp(arg)) {
      Exit(kCli.Help());
    } else if (arg == "--notify") {
      if (!value(&v)) return false;
      std::string text, why;
      if (!monitor::Unescape(v, &text, &why)) {
        *error = std::string("--notify ") + v + ": " + why;
        return false;
      }
      const std::string missing = monitor::MissingLines(text);
      if (!missing.empty()) Print("--notify %s has %s; sent anyway", v, missing.c_str());
      g_options.notify.push_back(std::move(text));
      g_options.from_stdin = false;
    } else if (arg == "--pipe") {
      if (!value(&v)) return false;
      g_options.pipe = StartsWithPipePrefix(v) ? std::string(v) : kPipePrefix + std::string(v);
    } else if (arg == "--count" || arg == "--connections" || arg == "--busy") {
      if (!value(&v)) return false;
      const std::uint64_t max = arg == "--connections" ? 64 : arg == "--busy" ? 3600000 : UINT64_MAX;
      if (!ParseNumber(v, max, &n) || (arg != "--count" && n == 0)) {
        *error = arg + " " + v + ": not a number from 1 to " + std::to_string(max);
        return false;
      }
      if (arg == "--count") g_options.count = n;
      if (arg == "--connections") g_options.connections = static_cast<int>(n);
      if (arg == "--busy") g_options.busy_ms = static_cast<std::uint32_t>(n);
    } else if (arg == "--close-mid-body") {
      g_options.close_mid_body = true;
    } else if (arg == "--bad-magic") {
      g_options.bad_magic = true;
    } else if (arg == "--zero-length") {
      g_options.zero_length = true;
    } else if (arg == "--refuse") {
      g_options.refuse = true;
    } else if (arg == "--stall") {
      g_options.stall = true;
    } else {
      *error = zivedi::tool::Cli::IsOption(arg) ? "unknown option " + arg
                                                 : "unexpected argument " + arg;
      return false;
    }
  }
  if (g_options.refuse && g_options.stall) {
    *error = "--refuse and --stall exclude each other";
    return false;
  }
  return true;
}

int Run(const zivedi::tool::Cli& cli, const std::vector<std::string>& args) {
  std::string error;
  if (!ParseOptions(args, &error)) return cli.UsageError(error);
  if (!zivedi::tool::MachineRootReady(cli)) return zivedi::tool::kExitFailure;
  os::PrepareForStopRequest();  // before any thread starts
  os::CreateThread([]() -> std::uint32_t {
    Serve();
    return 0;
  });
  if (g_options.from_stdin) {
    os::CreateThread([]() -> std::uint32_t {
      ReadStdin();
      return 0;
    });
  }
  const char* why = os::WaitForStopRequest();
  Print("zivedi-monitor: stopping (%s), %llu packets read", why,
        static_cast<unsigned long long>(g_packets.load()));
  Exit(0);
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
