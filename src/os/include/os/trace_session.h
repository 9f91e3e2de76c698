#pragma once
// Only the posix backend provides this: a trace session of the stand-in for ETW, as a
// consumer (zivedi-trace, tests) runs it. A session lives in <root>/etw/sessions under the
// ZIVEDI_ROOT it started with, receives the records of the providers it enables in any
// process, and ends with its object or its process.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/etw.h"

namespace os {

// One thread at a time.
class TraceSession {
 public:
  // Session names are [A-Za-z0-9._-]{1,64}; the buffer is what each provider may have written
  // ahead of the reader, from kMinBufferBytes to kMaxBufferBytes.
  static constexpr std::uint32_t kMinBufferBytes = 4096;
  static constexpr std::uint32_t kMaxBufferBytes = 64u << 20;

  TraceSession();
  ~TraceSession();  // Stop()
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  // 87 for a bad name or buffer size or when already started, 183 when a running session has
  // that name (one that ended without stopping is taken over), 5 when the sessions folder is
  // another account's.
  ErrorCode Start(const std::string& name, std::uint32_t buffer_bytes);

  // Enables the provider at `level` in every process of this account (as root: of every
  // account), those registered now and those that register later. Enabling again changes the
  // level. 6 when not started.
  ErrorCode Enable(const Guid& provider, std::uint8_t level);
  // Disables it again; a provider this session has not enabled is no error.
  ErrorCode Disable(const Guid& provider);

  // Waits up to timeout_ms for the next record and gives its bytes (from its Size field on).
  // 1460 when none came in time, 6 when not started.
  ErrorCode Next(std::uint32_t timeout_ms, std::vector<std::uint8_t>* record);

  // Disables everything it enabled and removes its files. Start may be called again after it.
  void Stop();

  bool started() const;
  const std::string& name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace os
