// zivedi-test-trace-writer: a provider of the module's GUID that, once a session enables it,
// writes a fixed and a variable record as the module lays them out, then one that is neither.
// Lets the consumer be tested on known bytes, apart from the module.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "os/etw.h"

namespace {

constexpr os::Guid kModuleGuid = {0x1687E9A7, 0x6C57, 0x4020,
                                  {0xB4, 0x18, 0x0D, 0x91, 0x3C, 0xAE, 0xE6, 0x89}};
constexpr os::Guid kClassGuid = {0x6E5E5CBC, 0x8ACF, 0x4FA6,
                                 {0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B}};

std::mutex g_mutex;
std::condition_variable g_cv;
os::TraceHandle g_session = 0;

std::uint32_t Control(std::uint32_t request, void*, std::uint32_t*, void* buffer) {
  if (request != os::kWmiEnableEvents) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_session = os::GetTraceLoggerHandle(buffer);
  g_cv.notify_all();
  return 0;
}

void Put16(std::vector<std::uint8_t>& r, std::size_t at, unsigned v) {
  r[at] = static_cast<std::uint8_t>(v);
  r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Header, provider GUID at 48, local time 2026-12-22 18:30:01.123 at 64, text at 80 (behind
// its byte count for type 21), NUL-terminated UTF-16LE.
std::vector<std::uint8_t> Record(std::uint8_t type, std::uint8_t level, const std::u16string& text) {
  const std::size_t text_at = type == 21 ? 82 : 80;
  std::vector<std::uint8_t> r(text_at + 2 * (text.size() + 1));
  Put16(r, 0, static_cast<unsigned>(r.size()));
  r[4] = type;
  r[5] = level;
  Put16(r, 46, 0x0002);  // Flags: WNODE_FLAG_TRACED_GUID
  Put16(r, 48, kModuleGuid.data1 & 0xFFFF);
  Put16(r, 50, kModuleGuid.data1 >> 16);
  Put16(r, 52, kModuleGuid.data2);
  Put16(r, 54, kModuleGuid.data3);
  for (int i = 0; i < 8; ++i) r[56 + i] = kModuleGuid.data4[i];
  const unsigned time[8] = {2026, 12, 2, 22, 18, 30, 1, 123};
  for (int i = 0; i < 8; ++i) Put16(r, 64 + 2 * i, time[i]);
  if (type == 21) Put16(r, 80, static_cast<unsigned>(2 * (text.size() + 1)));
  for (std::size_t i = 0; i < text.size(); ++i) Put16(r, text_at + 2 * i, text[i]);
  return r;
}

}  // namespace

int main() {
  os::TraceHandle registration = 0;
  if (os::RegisterTraceGuids(Control, nullptr, kModuleGuid, kClassGuid, &registration) != 0) {
    std::fprintf(stderr, "trace writer: cannot register\n");
    return 1;
  }
  os::TraceHandle session;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_session != 0; })) {
      std::fprintf(stderr, "trace writer: no session enabled it within 30 s\n");
      return 1;
    }
    session = g_session;
  }
  std::vector<std::vector<std::uint8_t>> records = {
      Record(20, 4, u"[test - Writer - 1] Enter! \u00e9\u4e2d\nnext line"),
      Record(21, 2, u"[test - Writer - 2] variable"),
      Record(99, 3, u"[test - Writer - 3] a type nobody knows"),
  };
  int rc = 0;
  for (auto& r : records) {
    const std::uint32_t e = os::TraceEvent(session, r.data());
    if (e != 0) {
      std::fprintf(stderr, "trace writer: TraceEvent gave %u\n", static_cast<unsigned>(e));
      rc = 1;
    }
  }
  os::UnregisterTraceGuids(registration);
  std::printf("trace writer: wrote %zu records\n", records.size());
  return rc;
}
