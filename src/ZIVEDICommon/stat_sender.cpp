#include "ZIVEDICommon/stat_sender.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "ZIVEDICommon/korvel_version.h"
#include "ZIVEDICommon/server_hosts.h"
#include "os/event.h"
#include "os/internet.h"
#include "os/os_version.h"
#include "os/thread.h"
#include "os/wait.h"
#include "peerid/peer_id.h"
#include "support/text.h"
#include "support/trace_log.h"

namespace zivedi {
namespace {

// The product flag of this module's identifier: its sixteenth character is 'Q'.
constexpr std::uint32_t kStatPeerIdFlags = 0x800000;

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\stat_sender";

std::size_t QueuedBytes(const std::u16string& url) { return url.size() * sizeof(char16_t); }

std::atomic<std::uint32_t> g_workers_running{0};

}  // namespace

// What the worker shares with its sender. The worker holds it too, so a worker that is still
// inside a send when the sender's wait at exit runs out finds its queue, lock and events
// alive; whoever lets go last closes them.
struct StatSender::Shared {
  os::UniqueHandle stop_event;
  os::UniqueHandle new_url_event;
  std::mutex lock;
  std::deque<std::u16string> queue;
  std::size_t queued_bytes = 0;
  std::uint32_t dropped = 0;  // since the queue was last empty
};

namespace {

void SendOne(const std::u16string& url) {
  std::string encoded;
  UrlEncode(encoded, WstringToUtf8String(url));
  const std::u16string target = Utf8StringToWstring(encoded);
  os::UniqueInternet internet =
      os::InternetOpen(u"ZIVEDI", os::kInternetOpenTypePreconfig, nullptr, nullptr, 0);
  if (!internet) return;
  // Opening the URL sends the request; the answer is of no interest.
  os::UniqueInternet page =
      os::InternetOpenUrl(internet, target.c_str(), nullptr, 0, os::kInternetFlagReload, 0);
}

}  // namespace

StatSender::StatSender(std::uint32_t stop_wait_ms)
    : shared_(std::make_shared<Shared>()), stop_wait_ms_(stop_wait_ms) {
  shared_->stop_event = os::CreateEvent(false, false);
  shared_->new_url_event = os::CreateEvent(false, false);
}

StatSender::~StatSender() {
  os::SetEvent(shared_->stop_event.get());
  if (thread_) {
    os::WaitForThread(thread_.get(), stop_wait_ms_);
    thread_.reset();
  }
  std::lock_guard<std::mutex> hold(shared_->lock);
  shared_->queue.clear();
}

int StatSender::PostStatUrl(std::u16string url) {
  std::lock_guard<std::mutex> hold(shared_->lock);
  int posted = 0;
  const std::size_t bytes = QueuedBytes(url);
  if (shared_->queue.size() < kMaxQueuedUrls &&
      bytes <= kMaxQueuedBytes - shared_->queued_bytes) {
    // A worker finds every URL queued before it saw the queue empty, so only a post into an
    // empty queue needs to wake it: a burst costs one signal, not a system call per URL.
    const bool was_empty = shared_->queue.empty();
    shared_->queue.push_back(std::move(url));
    shared_->queued_bytes += bytes;
    if (was_empty) os::SetEvent(shared_->new_url_event.get());
    posted = 1;
  } else {
    // The newest goes: what waits is older and as good.
    if (shared_->dropped < UINT32_MAX) ++shared_->dropped;
    // One URL too long for the whole queue: the worker reports it without waiting for more.
    if (shared_->queue.empty()) os::SetEvent(shared_->new_url_event.get());
  }
  if (!thread_) {
    g_workers_running.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<Shared> shared = shared_;
    thread_ = os::CreateThread([shared]() mutable -> std::uint32_t {
      const os::RawHandle handles[2] = {shared->new_url_event.get(), shared->stop_event.get()};
      for (;;) {
        const std::uint32_t woke = os::WaitForMultipleObjects(2, handles, false, os::kInfinite);
        std::unique_lock<std::mutex> hold(shared->lock);
        while (!shared->queue.empty()) {
          const std::u16string url = std::move(shared->queue.front());
          shared->queue.pop_front();
          shared->queued_bytes -= QueuedBytes(url);
          hold.unlock();
          SendOne(url);
          hold.lock();
        }
        // The burst is over once the queue is empty: one record for all it dropped.
        const std::uint32_t dropped = std::exchange(shared->dropped, 0);
        hold.unlock();
        if (dropped) {
          TraceLog(kUnit, u"StatSendThread", kTraceError, __LINE__,
                   u"statistics queue full: %u URLs dropped", dropped);
        }
        // A failed wait would spin; ending is what a stop would do.
        if (woke != os::kWaitObject0) break;
      }
      shared.reset();
      g_workers_running.fetch_sub(1, std::memory_order_relaxed);
      return 0;
    });
    if (!thread_) g_workers_running.fetch_sub(1, std::memory_order_relaxed);
  }
  return posted;
}

StatSender* GetStatSender() {
  static StatSender sender;
  return &sender;
}

std::uint32_t StatWorkersRunning() { return g_workers_running.load(std::memory_order_relaxed); }

int GetPeerIdString(std::u16string& text) {
  char id[kPeerIdLength + 1] = {};
  std::uint32_t length = kPeerIdLength;
  GetPeerId(id, &length, kStatPeerIdFlags);
  text = Utf8StringToWstring(std::string(id, ::strnlen(id, kPeerIdLength)));
  return 1;
}

std::u16string GetOsVersionString() {
  os::OsVersion version;
  if (!os::RtlGetVersion(&version)) return std::u16string();
  return Format(u"%u.%u.%u", version.major, version.minor, version.build);
}

void UrlEncode(std::string& out, const char* in) {
  out.clear();
  if (!in || !*in) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kKept[] = "~!@#$&*()_+=-';/.,?:";
  const std::size_t n = std::strlen(in);
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::memchr(kKept, c, sizeof kKept - 1)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

StatUrlParts CurrentStatUrlParts() {
  StatUrlParts parts;
  parts.host = StatServerHost();
  GetPeerIdString(parts.peer_id);
  parts.os_version = GetOsVersionString();
  if (!GetKorvelVersion(parts.product_version)) parts.product_version.clear();
  return parts;
}

std::u16string_view CutStatValue(std::u16string_view text) {
  if (text.size() >= kStatTailChars) {
    text = text.substr(0, kStatTailChars);
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.remove_suffix(1);
  }
  return text;
}

std::u16string ComposeStatUrl(const StatUrlParts& parts, const char16_t* event_id,
                              std::u16string_view tail) {
  tail = CutStatValue(tail);
  std::u16string url = u"http://" + parts.host + u":8099/?vexbtid=1&aid=1022&id=";
  if (event_id) url += event_id;
  url += u"&peerid=" + parts.peer_id;
  url += u"&userid=";
  url += u"&referfrom=0000";
  url += u"&OS=win";
  url += u"&OSversion=" + parts.os_version;
  url += u"&productname=vexwfp";
  url += u"&productversion=" + parts.product_version;
  url += tail;
  return url;
}

std::u16string& BuildStatUrl(std::u16string& url, const char16_t* event_id) {
  url = ComposeStatUrl(CurrentStatUrlParts(), event_id, std::u16string_view());
  return url;
}

}  // namespace zivedi
