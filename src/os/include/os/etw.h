#pragma once
// Classic (pre-manifest) ETW provider calls, as the trace log makes them. win32 calls the
// real functions; posix has a stand-in with the same contract (trace sessions are other
// processes under ZIVEDI_ROOT, see os/trace_session.h).
#include <cstdint>

#include "os/guid.h"

// windows.h maps this name to its A/W forms; ours is neither.
#ifdef RegisterTraceGuids
#undef RegisterTraceGuids
#endif

namespace os {

using TraceHandle = std::uint64_t;
// What GetTraceLoggerHandle gives when it fails (INVALID_HANDLE_VALUE as a trace handle).
inline constexpr TraceHandle kInvalidTraceHandle = ~TraceHandle{0};

// Request codes of the control callback.
inline constexpr std::uint32_t kWmiEnableEvents = 4;
inline constexpr std::uint32_t kWmiDisableEvents = 5;

// The provider's control callback: called when a session enables or disables the provider
// (also while RegisterTraceGuids runs, when a session already has it enabled). `buffer` is
// only good for GetTraceLoggerHandle during the call. Returns a Win32 code.
using TraceControlCallback = std::uint32_t (*)(std::uint32_t request, void* context,
                                               std::uint32_t* reserved, void* buffer);

// Registers a provider with one event class. Returns a Win32 code; on success *registration
// is the handle for UnregisterTraceGuids.
std::uint32_t RegisterTraceGuids(TraceControlCallback callback, void* context,
                                 const Guid& control_guid, const Guid& event_class_guid,
                                 TraceHandle* registration);
std::uint32_t UnregisterTraceGuids(TraceHandle registration);

// The enabling session, from the buffer of an enable request; kInvalidTraceHandle and the
// last error set when the buffer does not name one.
TraceHandle GetTraceLoggerHandle(void* buffer);
// The level the session asked for; 0 with the last error set on failure (0 and no error: the
// session gave no level).
std::uint8_t GetTraceEnableLevel(TraceHandle session);

// Writes one event: `record` is an EVENT_TRACE_HEADER (its Size, a 16-bit count of bytes, at
// offset 0) followed by its data. Returns a Win32 code: 6 when the session is gone, 8 when
// the record did not fit the session's free buffers (it is lost; the call never waits).
std::uint32_t TraceEvent(TraceHandle session, void* record);

}  // namespace os
