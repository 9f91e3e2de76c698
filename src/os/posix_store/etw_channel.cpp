#include "os_posix/etw_channel.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace os::posix::etw {

bool ValidSessionName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSessionName) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool SessionNameOf(const ControlMessage& m, std::string* name) {
  const std::size_t n = strnlen(m.session, sizeof m.session);
  // Everything after the name must be padding, so one name has one encoding.
  for (std::size_t i = n; i < sizeof m.session; ++i) {
    if (m.session[i] != 0) return false;
  }
  std::string_view text(m.session, n);
  if (!ValidSessionName(text)) return false;
  name->assign(text);
  return true;
}

std::string ProviderFolder(const Guid& guid) {
  return "etw/providers/" + GuidText(guid).substr(1, 36);
}

std::string SessionSocketName(const std::string& session) { return session + ".sock"; }

std::string SessionEnableName(const std::string& session) { return session + ".enable"; }

std::string FormatEnableFile(std::uint32_t buffer_bytes, const std::vector<EnableEntry>& entries) {
  std::string text = "buffer " + std::to_string(buffer_bytes) + "\n";
  for (const EnableEntry& e : entries) {
    text.append(GuidText(e.guid)).append(" ").append(std::to_string(e.level));
    text.append(" ").append(std::to_string(e.since)).append("\n");
  }
  return text;
}

namespace {

template <class T>
bool ParseNumber(std::string_view text, std::uint64_t max, T* value) {
  if (text.empty() || text.size() > 19) return false;  // no overflow below 10^19
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  *value = static_cast<T>(v);
  return true;
}

// The text up to the next space (or the end), taken off `text`.
std::string_view Field(std::string_view* text) {
  const std::size_t space = text->find(' ');
  std::string_view field = text->substr(0, space);
  text->remove_prefix(space == std::string_view::npos ? text->size() : space + 1);
  return field;
}

}  // namespace

bool ParseEnableFile(std::string_view text, std::uint32_t* buffer_bytes,
                     std::vector<EnableEntry>* entries) {
  entries->clear();
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // a whole file ends in a newline
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (Field(&line) != "buffer" || !ParseNumber(line, kMaxBufferBytes, buffer_bytes) ||
          *buffer_bytes < kMinBufferBytes) {
        return false;
      }
      first = false;
      continue;
    }
    EnableEntry e{};
    if (!ParseGuid(Field(&line), &e.guid) || !ParseNumber(Field(&line), 255, &e.level) ||
        !ParseNumber(line, UINT64_MAX, &e.since)) {
      return false;
    }
    entries->push_back(e);
  }
  return !first;
}

namespace {

struct IgnoredReports {
  std::mutex mutex;
  std::chrono::milliseconds interval{1000};
  bool any = false;
  std::chrono::steady_clock::time_point last;
  unsigned long long since_last = 0;
};

IgnoredReports& GetIgnoredReports() {
  static IgnoredReports* reports = new IgnoredReports;  // control threads may outlive main
  return *reports;
}

}  // namespace

void SetIgnoredReportInterval(std::chrono::milliseconds interval) {
  IgnoredReports& r = GetIgnoredReports();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.interval = interval;
  r.any = false;
  r.since_last = 0;
}

bool ReportIgnoredNow(unsigned long long* since_last) {
  IgnoredReports& r = GetIgnoredReports();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (r.any && now - r.last < r.interval) {
    ++r.since_last;
    return false;
  }
  *since_last = r.since_last;
  r.any = true;
  r.last = now;
  r.since_last = 0;
  return true;
}

std::uint64_t EnableStamp() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace os::posix::etw
