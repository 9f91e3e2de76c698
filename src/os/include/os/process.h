#pragma once
// The life of a long-running program: it runs until somebody stops it.

namespace os {

// Call first in main, before any thread starts: afterwards the stop request (Ctrl-C, SIGTERM,
// a console close) is delivered only to WaitForStopRequest, never kills a thread mid-work.
void PrepareForStopRequest();

// Blocks until the program is asked to stop. Returns a short name of the request.
const char* WaitForStopRequest();

}  // namespace os
