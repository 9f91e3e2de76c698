#pragma once
// Events, shaped like CreateEventW / OpenEventW / SetEvent / ResetEvent; waits are in
// os/wait.h.
//
// Named events live in the machine's object name space: "Global\NAME" in the one all sessions
// share, "Local\NAME" and a name without prefix in the session's. Names are case-sensitive.
//
// posix: a named event is a folder under <root>/events/Global or <root>/events/Local holding
// its state in a one-byte file, so that it keeps its state while no process has it open and
// a set wakes every waiter of every process (each wait watches the file through inotify).
// Differences from Windows: named events are manual-reset only (an auto-reset one is refused
// with 87); "Local" is one place for all sessions; creating in "Global" needs the account
// that owns the machine root (as Windows needs a privilege); creating an event that exists
// opens it for waiting and setting only, whatever the descriptor gives the caller.
#include <cstdint>
#include <string>

#include "os/handle.h"
#include "os/security.h"
#include "os/wait.h"

#ifdef _WIN32
#undef CreateEvent
#undef OpenEvent
#endif

namespace os {

// A manual-reset event stays signalled until reset; an auto-reset one lets one waiter through
// and resets itself. Returns the handle, or an empty one with the last error.
UniqueHandle CreateEvent(bool manual_reset, bool initially_signalled);

// Creates the named event, or opens it when it exists: then its state is kept and the last
// error is 183 (kErrorAlreadyExists), else 0. `security` null gives the default descriptor
// (posix: other accounts get nothing). The handle is not inheritable.
UniqueHandle CreateEvent(const SecurityDescriptor* security, bool manual_reset,
                         bool initially_signalled, const std::u16string& name);

// Opens an existing named event with `access` (kSynchronize, kEventModifyState, ...): 2 when
// there is none, 5 when the descriptor refuses.
UniqueHandle OpenEvent(std::uint32_t access, const std::u16string& name);

bool SetEvent(RawHandle event);
bool ResetEvent(RawHandle event);

}  // namespace os
