#pragma once
// The exported entry and the main thread.
#include <cstdint>

#if defined(_WIN32)
#define ZIVEDI_EXPORT_CALL __stdcall
#define ZIVEDI_EXPORT
#else
#define ZIVEDI_EXPORT_CALL
#define ZIVEDI_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ZIVEDI_EXPORT std::int32_t ZIVEDI_EXPORT_CALL Start();

namespace zivedi {

// Thread procedure of the main thread: start-up, then the message loop for good.
std::uint32_t StartThreadFunc(void* unused);

// os::RunMessageLoop between the module's "Enter!" and "Leave!" traces; returns 0.
int MessageLoop();

}  // namespace zivedi
