#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <new>

#include "os/error.h"
#include "support/trace_log.h"

namespace zivedi {
namespace {

// EVENT_TRACE_HEADER, then the provider GUID and the local time, then the text.
constexpr std::size_t kOffsetType = 4;
constexpr std::size_t kOffsetLevel = 5;
constexpr std::size_t kOffsetClassGuid = 24;
constexpr std::size_t kOffsetFlags = 44;
// The offsets join up: the 16-byte provider GUID at 48 ends at 64, and eight 16-bit time fields
// from there end at 80, where the text area starts.
constexpr std::size_t kOffsetProvider = 48;
constexpr std::size_t kOffsetTime = 64;
constexpr std::size_t kOffsetText = 80;
constexpr std::uint8_t kTypeFixed = 20;
// This kind has a 16-bit byte count at kOffsetText and its text two bytes later; a fixed record
// starts its text right at kOffsetText.
constexpr std::uint8_t kTypeVariable = 21;
constexpr std::uint32_t kWnodeFlagTracedGuid = 0x00020000;

constexpr std::size_t kLineChars = 1024;           // a fixed record's text, with its NUL
constexpr std::size_t kRecordSlack = 2128;         // bytes around the text of either record
constexpr std::uint64_t kVariableLimitBytes = 61440;  // the 16-bit Size must still fit

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v));
  Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
void PutGuid(std::uint8_t* p, const os::Guid& g) {
  Put32(p, g.data1);
  Put16(p + 4, g.data2);
  Put16(p + 6, g.data3);
  std::memcpy(p + 8, g.data4, 8);
}
void PutText(std::uint8_t* p, const char16_t* text, std::size_t chars) {
  for (std::size_t i = 0; i < chars; ++i) Put16(p + 2 * i, static_cast<std::uint16_t>(text[i]));
  Put16(p + 2 * chars, 0);
}

// The header fields both record kinds share; thread, process and time stamp are the session's.
void PutHeader(std::uint8_t* record, std::uint16_t size, std::uint8_t type, std::uint8_t level) {
  Put16(record, size);
  record[kOffsetType] = type;
  record[kOffsetLevel] = level;
  PutGuid(record + kOffsetClassGuid, kTraceEventClassGuid);
  Put32(record + kOffsetFlags, kWnodeFlagTracedGuid);
  PutGuid(record + kOffsetProvider, kTraceControlGuid);
}

std::size_t Length(const char16_t* s) { return std::char_traits<char16_t>::length(s); }

}  // namespace

TraceLogger::TraceLogger(const TraceCalls& calls) : calls_(calls) {
  os::TraceHandle registration = 0;
  const std::uint32_t rc = calls_.register_trace_guids(&ControlCallback, this, kTraceControlGuid,
                                                       kTraceEventClassGuid, &registration);
  // Locked only after registering: ETW may call ControlCallback from inside the registration, and
  // that takes lock_ too, so holding it across the call could deadlock.
  std::lock_guard<std::mutex> hold(lock_);
  if (rc == os::kErrorSuccess) {
    registration_ = registration;
    registered_ = true;
  }
}

TraceLogger::~TraceLogger() {
  TraceLogger* self = this;
  trace_detail::g_process_logger.compare_exchange_strong(self, nullptr);
  Unregister();
}

void TraceLogger::Unregister() {
  os::TraceHandle registration = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A thread that passed the enable test before this writes nothing from now on.
    enabled_ = false;
    session_ = 0;
    if (!registered_ || registration_ == 0) return;
    registration = std::exchange(registration_, 0);
    registered_ = false;
  }
  // Outside the lock: the system may call the control callback while it unregisters.
  calls_.unregister_trace_guids(registration);
}

void TraceLogger::Write(const char16_t* unit, const char16_t* operation, std::uint8_t level,
                        std::uint32_t line, std::u16string_view format,
                        std::span<const FormatArg> args) {
  // The room the whole line needs, with its NUL and up to ten digits of the line number.
  const std::uint64_t n =
      std::uint64_t{VFormatCount(format, args)} + 1 + Length(unit) + Length(operation) + 21;
  // Brackets, dashes and spaces take 9 characters and the line number up to 10, so the 21 leaves
  // two to spare. With n below 1024, both stack buffers hold their text and NUL uncut.
  if (n < kLineChars) {
    char16_t message[kLineChars];
    char16_t text[kLineChars];
    VFormatTo(message, kLineChars, format, args);
    FormatTo(text, kLineChars, u"[%s - %s - %u] %s", unit, operation, line,
             static_cast<const char16_t*>(message));
    WriteFixed(text, level);
  } else if (2 * n < kVariableLimitBytes) {
    // Here n is at most 30719, so the text with its NUL stays under 61440 bytes and the record's
    // Size, 82 bytes more, fits in 16 bits.
    const auto chars = static_cast<std::size_t>(n);
    std::unique_ptr<char16_t[]> message(new (std::nothrow) char16_t[chars]());
    std::unique_ptr<char16_t[]> text(new (std::nothrow) char16_t[chars]());
    if (!message || !text) return;
    VFormatTo(message.get(), chars, format, args);
    const int written = FormatTo(text.get(), chars, u"[%s - %s - %u] %s", unit, operation, line,
                                 static_cast<const char16_t*>(message.get()));
    WriteVariable(text.get(), written < 0 ? Length(text.get()) : static_cast<std::size_t>(written),
                  level);
  } else {
    // A notice replaces the message; FormatTo cuts the line if unit and operation are too long for
    // the buffer.
    char16_t text[kLineChars];
    FormatTo(text, kLineChars,
             u"[%s - %s - %u] etw logger buffer is bigger than 60k so it is over flow", unit,
             operation, line);
    WriteFixed(text, level);
  }
}

void TraceLogger::WriteFixed(const char16_t* text, std::uint8_t level) {
  std::lock_guard<std::mutex> hold(lock_);
  // Zeroed, so header fields that PutHeader leaves alone go out as 0. The longest text, 1023
  // characters, makes 80 + 2 + 2046 = 2128 bytes, exactly this array.
  alignas(8) std::uint8_t record[kRecordSlack] = {};
  std::size_t chars = 0;
  while (chars < kLineChars - 1 && text[chars]) ++chars;
  PutHeader(record, static_cast<std::uint16_t>(kOffsetText + 2 + 2 * chars), kTypeFixed, level);
  PutText(record + kOffsetText, text, chars);
  SendLocked(record);
}

void TraceLogger::WriteVariable(const char16_t* text, std::size_t chars, std::uint8_t level) {
  std::lock_guard<std::mutex> hold(lock_);
  // The stored count includes the NUL: 1100 characters give 2 * 1101 = 2202 bytes and a Size of 80
  // + 2 + 2202 = 2284.
  const std::size_t text_bytes = 2 * (chars + 1);
  std::unique_ptr<std::uint8_t[]> record(new (std::nothrow) std::uint8_t[text_bytes + kRecordSlack]());
  if (!record) return;
  PutHeader(record.get(), static_cast<std::uint16_t>(kOffsetText + 2 + text_bytes), kTypeVariable,
            level);
  Put16(record.get() + kOffsetText, static_cast<std::uint16_t>(text_bytes));
  PutText(record.get() + kOffsetText + 2, text, chars);
  SendLocked(record.get());
}

void TraceLogger::SendLocked(std::uint8_t* record) {
  if (!enabled_) return;  // disabled or unregistered since the enable test
  const os::SystemTime t = calls_.local_time();
  const std::uint16_t fields[8] = {t.year, t.month,  t.day_of_week, t.day,
                                   t.hour, t.minute, t.second,      t.milliseconds};
  for (int i = 0; i < 8; ++i) Put16(record + kOffsetTime + std::ptrdiff_t{2} * i, fields[i]);
  const std::uint32_t rc = calls_.trace_event(session_, record);
  if (rc == os::kErrorSuccess) return;
  Print("TraceEvent() event failed, %d\n", static_cast<int>(rc));
  // The session is gone: stay quiet until one enables the provider again.
  if (rc == os::kErrorInvalidHandle) enabled_ = false;
}

void TraceLogger::Print(const char* format, ...) {
  char line[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  calls_.print(line);
}

std::uint32_t TraceLogger::ControlCallback(std::uint32_t request, void* context, std::uint32_t*,
                                           void* buffer) {
  if (!context || !buffer) return os::kErrorSuccess;
  auto* self = static_cast<TraceLogger*>(context);
  std::lock_guard<std::mutex> hold(self->lock_);
  switch (request) {
    case os::kWmiEnableEvents: {
      self->session_ = self->calls_.get_trace_logger_handle(buffer);
      if (self->session_ == os::kInvalidTraceHandle) {
        self->Print("GetTraceLoggerHandle failed with, %d.\n", static_cast<int>(os::GetLastError()));
        return os::kErrorSuccess;
      }
      // A returned level of 0 can mean a failure or a session that set no level. Only the last
      // error tells them apart, so it is cleared before the call.
      os::SetLastError(os::kErrorSuccess);
      std::uint8_t level = self->calls_.get_trace_enable_level(self->session_);
      if (level == 0) {
        const os::ErrorCode error = os::GetLastError();
        if (error != os::kErrorSuccess) {
          self->Print("GetTraceEnableLevel failed with, %d.\n", static_cast<int>(error));
          return os::kErrorSuccess;
        }
        // With no level given, records up to level 3 pass IsEnabledFor and the level 4 enter and
        // leave records do not.
        level = 3;
      }
      self->enable_level_ = level;
      self->Print("Tracing enabled for Level %u\n", static_cast<unsigned>(level));
      self->enabled_ = true;
      return os::kErrorSuccess;
    }
    case os::kWmiDisableEvents:
      // enable_level_ keeps its old value, which lets nothing through because IsEnabledFor also
      // needs enabled_.
      self->enabled_ = false;
      self->session_ = 0;
      return os::kErrorSuccess;
    default:
      return os::kErrorInvalidParameter;
  }
}

bool TraceLogger::registered() {
  std::lock_guard<std::mutex> hold(lock_);
  return registered_;
}
bool TraceLogger::enabled() {
  std::lock_guard<std::mutex> hold(lock_);
  return enabled_;
}
std::uint8_t TraceLogger::enable_level() {
  std::lock_guard<std::mutex> hold(lock_);
  return enable_level_;
}
os::TraceHandle TraceLogger::session() {
  std::lock_guard<std::mutex> hold(lock_);
  return session_;
}

TraceLogger* SetProcessTraceLogger(TraceLogger* logger) {
  return trace_detail::g_process_logger.exchange(logger);
}

namespace trace_detail {
// constinit sets the null before any dynamic initialiser runs, so a logger installed during static
// initialisation is not overwritten later, and earlier TraceLog calls find null and return.
constinit std::atomic<TraceLogger*> g_process_logger{nullptr};
}  // namespace trace_detail

}  // namespace zivedi
