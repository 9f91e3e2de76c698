#pragma once
// The trace provider behind TraceLog: one classic ETW provider whose records a trace session,
// started by an outside tool, collects. The module owns the process's instance (created during
// its static initialisation); tests make their own over stand-in system calls.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "os/etw.h"
#include "os/time.h"
#include "support/format.h"

namespace zivedi {

inline constexpr os::Guid kTraceControlGuid = {
    0x1687E9A7, 0x6C57, 0x4020, {0xB4, 0x18, 0x0D, 0x91, 0x3C, 0xAE, 0xE6, 0x89}};
inline constexpr os::Guid kTraceEventClassGuid = {
    0x6E5E5CBC, 0x8ACF, 0x4FA6, {0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B}};

// The system calls the logger makes; the process's logger uses the os:: ones.
struct TraceCalls {
  std::uint32_t (*register_trace_guids)(os::TraceControlCallback, void*, const os::Guid&,
                                        const os::Guid&, os::TraceHandle*);
  std::uint32_t (*unregister_trace_guids)(os::TraceHandle);
  os::TraceHandle (*get_trace_logger_handle)(void*);
  std::uint8_t (*get_trace_enable_level)(os::TraceHandle);
  std::uint32_t (*trace_event)(os::TraceHandle, void*);
  os::SystemTime (*local_time)();
  void (*print)(const char*);  // the process's standard output
};

class TraceLogger {
 public:
  // Registers the provider; a failure leaves the logger disabled for good.
  explicit TraceLogger(const TraceCalls& calls);
  ~TraceLogger();
  TraceLogger(const TraceLogger&) = delete;
  TraceLogger& operator=(const TraceLogger&) = delete;

  // The enable test: a session has the provider enabled at `level` or above.
  bool IsEnabledFor(std::uint8_t level) {
    std::lock_guard<std::mutex> hold(lock_);
    return enabled_ && level <= enable_level_;
  }
  // Formats "[unit - operation - line] message" and writes it as one record.
  void Write(const char16_t* unit, const char16_t* operation, std::uint8_t level,
             std::uint32_t line, std::u16string_view format, std::span<const FormatArg> args);

  // Unregisters the provider and disables the logger for good; the destructor does it too. For
  // a logger that threads may still reach and so is never destroyed.
  void Unregister();

  // The provider's control callback; `context` is the logger.
  static std::uint32_t ControlCallback(std::uint32_t request, void* context,
                                       std::uint32_t* reserved, void* buffer);

  bool registered();
  bool enabled();
  std::uint8_t enable_level();
  os::TraceHandle session();

 private:
  void WriteFixed(const char16_t* text, std::uint8_t level);
  void WriteVariable(const char16_t* text, std::size_t chars, std::uint8_t level);
  // Under the lock: stamps the time, hands the record over and deals with a failure.
  void SendLocked(std::uint8_t* record);
  [[gnu::format(printf, 2, 3)]] void Print(const char* format, ...);

  const TraceCalls calls_;
  std::mutex lock_;
  std::uint8_t enable_level_ = 0;
  bool enabled_ = false;
  bool registered_ = false;
  os::TraceHandle registration_ = 0;
  os::TraceHandle session_ = 0;
};

// The logger TraceLog writes to (none: TraceLog writes nothing). Returns the previous one.
TraceLogger* SetProcessTraceLogger(TraceLogger* logger);

namespace trace_detail {
extern std::atomic<TraceLogger*> g_process_logger;
inline TraceLogger* ProcessLogger() { return g_process_logger.load(std::memory_order_acquire); }
}  // namespace trace_detail

}  // namespace zivedi
