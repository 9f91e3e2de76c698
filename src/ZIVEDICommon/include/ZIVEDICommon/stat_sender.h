#pragma once
// Statistics requests: HTTP GETs whose whole content is in the URL's query. Any thread builds a
// URL and posts it to the process-wide StatSender, which queues it and sends it from its one
// worker thread, so that no caller waits for the network. Nothing here reports a failure.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "os/handle.h"
#include "support/format.h"

namespace zivedi {

class StatSender {
 public:
  // How long the destructor waits for the worker to send what is still queued.
  static constexpr std::uint32_t kStopWaitMs = 3000;
  // The queue's bound: while the server is slow or away, URLs wait here, and a flood of
  // notifications must not grow the host without limit. Bytes count the URLs' UTF-16 text.
  static constexpr std::size_t kMaxQueuedUrls = 1000;
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;

  // `stop_wait_ms` is for tests that need a shorter wait at destruction.
  explicit StatSender(std::uint32_t stop_wait_ms = kStopWaitMs);
  // Signals the stop event and waits for the worker (bounded); URLs it did not send are
  // dropped. A worker still inside a send when the wait runs out is left to finish it on its
  // own: the queue, lock and events it uses go with it, never before.
  ~StatSender();
  StatSender(const StatSender&) = delete;
  StatSender& operator=(const StatSender&) = delete;

  // Appends the URL to the queue, wakes the worker and starts it on the first post (or on the
  // next one, if starting it failed). Returns 1, or 0 when the queue was full and the URL was
  // dropped; once the worker has sent all that is queued, it traces how many were dropped.
  int PostStatUrl(std::u16string url);

 private:
  struct Shared;
  // The worker's handle, tested and set under the queue's lock so that one worker starts.
  os::UniqueHandle thread_;
  std::shared_ptr<Shared> shared_;
  std::uint32_t stop_wait_ms_;
};

// The process's StatSender, created on first use (also when threads ask first at once) and
// destroyed at process exit.
StatSender* GetStatSender();

// Worker threads of any StatSender that have not ended yet (for tests and tools).
std::uint32_t StatWorkersRunning();

// The peer identifier with this module's product flag (16 characters), or empty. Returns 1.
int GetPeerIdString(std::u16string& text);

// "major.minor.build" of the running system, or empty.
std::u16string GetOsVersionString();

// Letters, digits and "~!@#$&*()_+=-';/.,?:" as they are; every other byte as %XX.
void UrlEncode(std::string& out, const char* in);
inline void UrlEncode(std::string& out, const std::string& in) { UrlEncode(out, in.c_str()); }

// What a main statistics URL carries besides the event and its tail.
struct StatUrlParts {
  std::u16string host;
  std::u16string peer_id;
  std::u16string os_version;
  std::u16string product_version;
};
StatUrlParts CurrentStatUrlParts();

// The longest formatted tail, in characters.
inline constexpr std::size_t kStatTailChars = 255;

// `text` cut to kStatTailChars without splitting a surrogate pair (also where the formatter
// already cut it there).
std::u16string_view CutStatValue(std::u16string_view text);

// The main statistics URL of `parts` for `event_id`, with `tail` (CutStatValue) appended.
std::u16string ComposeStatUrl(const StatUrlParts& parts, const char16_t* event_id,
                              std::u16string_view tail);

// The main statistics URL into `url` for this machine; the format and its arguments, when
// given, make the tail. Returns `url`.
std::u16string& BuildStatUrl(std::u16string& url, const char16_t* event_id);

template <class... Args>
std::u16string& BuildStatUrl(std::u16string& url, const char16_t* event_id,
                             FormatStringFor<Args...> format, const Args&... args) {
  std::array<char16_t, kStatTailChars + 1> tail{};
  FormatTo(tail.data(), tail.size(), format, args...);
  url = ComposeStatUrl(CurrentStatUrlParts(), event_id, tail.data());
  return url;
}

}  // namespace zivedi
