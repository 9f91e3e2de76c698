/*
 * Calls the stored replacement function on the caller's thread; the atomic pointer lets another
 * thread set it.
 */
#include "startup.h"

#include <atomic>

namespace zivedi {
namespace {

std::atomic<StartupSequence> g_replacement{nullptr};

}  // namespace

void SetStartupSequenceForTesting(StartupSequence sequence) { g_replacement = sequence; }

void RunStartupSequence() {
  if (StartupSequence replacement = g_replacement.load()) {
    replacement();
    return;
  }
}

}  // namespace zivedi
