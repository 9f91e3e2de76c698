#pragma once

namespace zivedi {

// Everything the main thread does before its message loop: it creates the module's
// process-wide objects on this thread, loads the configuration and subscribes.
void RunStartupSequence();

// Tests replace the sequence to observe the main thread; null restores the real one.
using StartupSequence = void (*)();
void SetStartupSequenceForTesting(StartupSequence sequence);

}  // namespace zivedi
