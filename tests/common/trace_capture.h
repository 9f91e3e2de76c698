#pragma once
// What code under test writes through TraceLog, on both builds and without a trace session: a
// logger over stand-in system calls, enabled and installed as the process's logger. Needs the
// zivedi_trace_record library.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/error.h"
#include "support/trace_logger.h"
#include "trace_record.h"

namespace zivedi::testing {

// The system side of one logger: what the calls answer, and what they were given. One at a
// time per process (the calls are plain functions).
class FakeTraceSystem {
 public:
  FakeTraceSystem() { current() = this; }
  ~FakeTraceSystem() { current() = nullptr; }
  FakeTraceSystem(const FakeTraceSystem&) = delete;
  FakeTraceSystem& operator=(const FakeTraceSystem&) = delete;

  static const TraceCalls kCalls;

  // Answers.
  std::uint32_t register_result = 0;
  os::TraceHandle registration = 0x5EED;
  os::TraceHandle logger_handle = 0x77;  // GetTraceLoggerHandle's answer
  os::ErrorCode logger_handle_error = 0;
  std::uint8_t level = 4;  // GetTraceEnableLevel's answer
  os::ErrorCode level_error = 0;
  std::uint32_t event_result = 0;
  os::SystemTime time = {2026, 12, 2, 22, 18, 30, 1, 123};

  // What the logger did.
  os::TraceControlCallback callback = nullptr;
  void* context = nullptr;
  int unregister_calls = 0;
  int event_calls = 0;
  os::TraceHandle unregistered = 0;

  // A session's requests, as the system makes them.
  std::uint32_t Enable() { return Request(os::kWmiEnableEvents); }
  std::uint32_t Disable() { return Request(os::kWmiDisableEvents); }
  std::uint32_t Request(std::uint32_t code) {
    std::uint32_t reserved = 0;
    int buffer = 0;
    return callback(code, context, &reserved, &buffer);
  }

  std::vector<std::vector<std::uint8_t>> records() {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
  }
  std::vector<os::TraceHandle> record_sessions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sessions_;
  }
  std::string printed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return printed_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    records_.clear();
    sessions_.clear();
    printed_.clear();
  }

  // Every record, decoded; a record that does not decode fails the test.
  std::vector<trace_record::Record> Decoded() {
    std::vector<trace_record::Record> out;
    for (const auto& bytes : records()) {
      trace_record::Record r;
      std::string error;
      EXPECT_TRUE(trace_record::Decode(bytes.data(), bytes.size(), &r, &error)) << error;
      out.push_back(r);
    }
    return out;
  }
  std::vector<std::u16string> Lines() {
    std::vector<std::u16string> out;
    for (const auto& r : Decoded()) out.push_back(r.text);
    return out;
  }

 private:
  static FakeTraceSystem*& current() {
    static FakeTraceSystem* fake = nullptr;
    return fake;
  }
  static std::uint32_t Register(os::TraceControlCallback cb, void* ctx, const os::Guid&,
                                const os::Guid&, os::TraceHandle* handle) {
    FakeTraceSystem* f = current();
    f->callback = cb;
    f->context = ctx;
    if (f->register_result == 0) *handle = f->registration;
    return f->register_result;
  }
  static std::uint32_t Unregister(os::TraceHandle handle) {
    ++current()->unregister_calls;
    current()->unregistered = handle;
    return 0;
  }
  static os::TraceHandle LoggerHandle(void*) {
    FakeTraceSystem* f = current();
    if (f->logger_handle_error) os::SetLastError(f->logger_handle_error);
    return f->logger_handle;
  }
  static std::uint8_t EnableLevel(os::TraceHandle) {
    FakeTraceSystem* f = current();
    if (f->level_error) os::SetLastError(f->level_error);
    return f->level;
  }
  static std::uint32_t Event(os::TraceHandle session, void* record) {
    FakeTraceSystem* f = current();
    const auto* p = static_cast<const std::uint8_t*>(record);
    const std::size_t size = p[0] | p[1] << 8;
    std::lock_guard<std::mutex> hold(f->mutex_);
    ++f->event_calls;
    if (f->event_result == 0) {
      f->records_.emplace_back(p, p + size);
      f->sessions_.push_back(session);
    }
    return f->event_result;
  }
  static os::SystemTime Time() { return current()->time; }
  static void Print(const char* text) {
    std::lock_guard<std::mutex> hold(current()->mutex_);
    current()->printed_ += text;
  }

  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> records_;
  std::vector<os::TraceHandle> sessions_;
  std::string printed_;
};

inline const TraceCalls FakeTraceSystem::kCalls = {
    &Register, &Unregister, &LoggerHandle, &EnableLevel, &Event, &Time, &Print};

// A logger enabled at `level` and installed as the process's for the capture's life. The
// logger outlives the capture (kept reachable, never destroyed): a thread of the code under
// test may have taken it just before the capture ends, and then finds it unregistered.
class TraceCapture {
 public:
  explicit TraceCapture(std::uint8_t level = 4) {
    static std::vector<TraceLogger*>& kept = *new std::vector<TraceLogger*>;
    fake_.level = level;
    logger_ = new TraceLogger(FakeTraceSystem::kCalls);
    {
      static std::mutex kept_lock;
      std::lock_guard<std::mutex> hold(kept_lock);
      kept.push_back(logger_);
    }
    fake_.Enable();
    previous_ = SetProcessTraceLogger(logger_);
  }
  ~TraceCapture() {
    SetProcessTraceLogger(previous_);
    logger_->Unregister();  // after this no call reaches fake_
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  FakeTraceSystem& system() { return fake_; }
  std::vector<std::u16string> Lines() { return fake_.Lines(); }

 private:
  FakeTraceSystem fake_;
  TraceLogger* logger_ = nullptr;
  TraceLogger* previous_ = nullptr;
};

}  // namespace zivedi::testing
