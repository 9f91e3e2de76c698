// Trace records. Odd first byte: the rest is a record file's bytes for the decoder, which must
// never crash. Even: the rest is a message; the record the logger writes for it must decode to
// the line the logger formatted, whichever kind it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/trace_log.h"
#include "trace_record.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> g_last;

std::uint32_t Register(os::TraceControlCallback, void*, const os::Guid&, const os::Guid&,
                       os::TraceHandle* handle) {
  *handle = 1;
  return 0;
}
std::uint32_t Unregister(os::TraceHandle) { return 0; }
os::TraceHandle Handle(void*) { return 9; }
std::uint8_t Level(os::TraceHandle) { return 4; }
std::uint32_t Event(os::TraceHandle, void* record) {
  const auto* p = static_cast<const std::uint8_t*>(record);
  g_last.assign(p, p + (p[0] | p[1] << 8));
  return 0;
}
os::SystemTime Time() { return {2026, 12, 2, 22, 1, 2, 3, 4}; }
void Print(const char*) {}
constexpr zivedi::TraceCalls kCalls = {&Register, &Unregister, &Handle, &Level,
                                       &Event,    &Time,       &Print};

zivedi::TraceLogger& Logger() {
  static zivedi::TraceLogger* logger = [] {
    auto* l = new zivedi::TraceLogger(kCalls);
    std::uint32_t reserved = 0;
    int buffer = 0;
    zivedi::TraceLogger::ControlCallback(os::kWmiEnableEvents, l, &reserved, &buffer);
    zivedi::SetProcessTraceLogger(l);
    return l;
  }();
  return *logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    // Records back to back, each sized by its own first two bytes, as in a record file.
    std::size_t at = 1;
    while (at + 2 <= size) {
      const std::size_t n = data[at] | data[at + 1] << 8;
      if (n < 2 || at + n > size) break;
      zivedi::trace_record::Record r;
      std::string error;
      if (zivedi::trace_record::Decode(data + at, n, &r, &error)) {
        Check(r.size == n);
        (void)zivedi::trace_record::FormatLine(r);
      }
      at += n;
    }
    return 0;
  }
  Logger();
  // A repeat count stretches short inputs across the record kinds' limits.
  const std::size_t repeat = 1 + (data[0] >> 1) * 300;
  std::u16string unit(u"u"), message;
  for (std::size_t i = 1; i + 1 < size; i += 2) {
    message.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  std::u16string text;
  for (std::size_t i = 0; i < repeat && text.size() < 70000; ++i) text += message;
  g_last.clear();
  zivedi::TraceLog(unit.c_str(), u"op", 3, 77, u"%s", text);
  zivedi::trace_record::Record r;
  std::string error;
  Check(zivedi::trace_record::Decode(g_last.data(), g_last.size(), &r, &error));
  std::u16string expected = u"[u - op - 77] " + text;
  // A NUL inside the message ends the line there; an over-long one becomes the overflow line.
  expected = expected.substr(0, expected.find(u'\0'));
  const std::size_t n = text.size() + 1 + 1 + 2 + 21;
  if (2 * n >= 61440) {
    expected = u"[u - op - 77] etw logger buffer is bigger than 60k so it is over flow";
  }
  Check(r.text == expected);
  Check(r.type == (n < 1024 || 2 * n >= 61440 ? zivedi::trace_record::kTypeFixed
                                              : zivedi::trace_record::kTypeVariable));
  return 0;
}
