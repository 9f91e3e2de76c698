/*
 * Registers event trace providers and puts a portable callback behind the stdcall one that the
 * system calls. Each registration is a heap object whose address the system hands back to
 * ControlTrampoline as its context. A fixed table, guarded by g_lock, lets UnregisterTraceGuids
 * find the object by its handle and free it.
 */
#include <windows.h>
// after windows.h
#include <evntrace.h>
#include <wmistr.h>

#include <cstring>
#include <new>

#include "os/etw.h"

namespace os {
namespace {

// The portable callback behind the system's stdcall one; lives from registration until the
// registration ends (no callback comes after UnregisterTraceGuids returns).
struct Registration {
  TraceControlCallback callback;
  void* context;
  // Stays 0 until the system call has returned, so a callback that runs during registration still
  // sees 0 here.
  TraceHandle handle;
};

constexpr int kMaxRegistrations = 8;
SRWLOCK g_lock = SRWLOCK_INIT;
Registration* g_registrations[kMaxRegistrations] = {};

ULONG WINAPI ControlTrampoline(WMIDPREQUESTCODE request, PVOID context, ULONG* reserved,
                               PVOID buffer) {
  auto* r = static_cast<Registration*>(context);
  if (!r) return ERROR_SUCCESS;
  static_assert(sizeof(ULONG) == sizeof(std::uint32_t));
  return r->callback(static_cast<std::uint32_t>(request), r->context,
                     reinterpret_cast<std::uint32_t*>(reserved), buffer);
}

GUID ToGuid(const Guid& g) {
  GUID out;
  static_assert(sizeof out == sizeof g);
  // The two GUID types are unrelated to the compiler, so the bytes are copied instead of casting
  // the reference.
  std::memcpy(&out, &g, sizeof out);
  return out;
}

}  // namespace

std::uint32_t RegisterTraceGuids(TraceControlCallback callback, void* context,
                                 const Guid& control_guid, const Guid& event_class_guid,
                                 TraceHandle* registration) {
  if (!callback || !registration) return ERROR_INVALID_PARAMETER;
  AcquireSRWLockExclusive(&g_lock);
  int slot = 0;
  while (slot < kMaxRegistrations && g_registrations[slot]) ++slot;
  if (slot == kMaxRegistrations) {
    ReleaseSRWLockExclusive(&g_lock);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* r = new (std::nothrow) Registration{callback, context, 0};
  if (!r) {
    ReleaseSRWLockExclusive(&g_lock);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Claims the slot before the lock is dropped, so a concurrent registration picks another one.
  g_registrations[slot] = r;
  // Released before the system call, which may run the control callback at once; a callback that
  // came back for this lock would hang.
  ReleaseSRWLockExclusive(&g_lock);

  GUID control = ToGuid(control_guid);
  TRACE_GUID_REGISTRATION event_class = {};
  GUID class_guid = ToGuid(event_class_guid);
  event_class.Guid = &class_guid;
  TRACEHANDLE handle = 0;
  ULONG rc = ::RegisterTraceGuidsW(&ControlTrampoline, r, &control, 1, &event_class, nullptr,
                                   nullptr, &handle);
  AcquireSRWLockExclusive(&g_lock);
  if (rc == ERROR_SUCCESS) {
    r->handle = handle;
  } else {
    // A failed registration gives its slot back, and *registration is left untouched.
    g_registrations[slot] = nullptr;
    delete r;
  }
  ReleaseSRWLockExclusive(&g_lock);
  if (rc == ERROR_SUCCESS) *registration = handle;
  return rc;
}

std::uint32_t UnregisterTraceGuids(TraceHandle registration) {
  ULONG rc = ::UnregisterTraceGuids(registration);
  // On failure the object stays, since the system may still call the trampoline with its address.
  if (rc != ERROR_SUCCESS) return rc;
  AcquireSRWLockExclusive(&g_lock);
  for (Registration*& r : g_registrations) {
    if (r && r->handle == registration) {
      delete r;
      r = nullptr;
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_lock);
  return rc;
}

TraceHandle GetTraceLoggerHandle(void* buffer) {
  TRACEHANDLE h = ::GetTraceLoggerHandle(buffer);
  // INVALID_HANDLE_VALUE, widened to 64 bits either way.
  if (h == ~TRACEHANDLE{0} || h == 0xFFFFFFFFu) return kInvalidTraceHandle;
  return h;
}

std::uint8_t GetTraceEnableLevel(TraceHandle session) { return ::GetTraceEnableLevel(session); }

std::uint32_t TraceEvent(TraceHandle session, void* record) {
  return ::TraceEvent(session, static_cast<PEVENT_TRACE_HEADER>(record));
}

}  // namespace os
