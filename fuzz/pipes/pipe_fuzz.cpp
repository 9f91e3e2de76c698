// What a peer of the callback pipe can send: the bytes go through a receiving thread's loop
// (headers, bodies, the hand-over, which finds no data-callback thread and frees the body),
// read by a stand-in for ReadFile that serves the input in pieces whose sizes the input also
// picks; the same bytes are then split as a notification. Invariants: no access outside a
// buffer, nothing leaked, and the loop never reads past the end of what the peer sent.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZIVEDICommon/ClientManagerText.h"
#include "ZIVEDICommon/ClientNamedPipe.h"
#include "ZIVEDIIPC/ipc_data.h"

namespace {

const std::uint8_t* g_data;
std::size_t g_size, g_pos;
std::uint8_t g_step;  // largest piece one read hands over; from the input

bool FeedRead(os::RawHandle, void* buffer, std::uint32_t count, std::uint32_t* got) {
  *got = 0;
  if (g_pos >= g_size) return false;  // the peer closed
  std::size_t n = count;
  if (g_step && n > g_step) n = g_step;
  if (n > g_size - g_pos) n = g_size - g_pos;
  std::memcpy(buffer, g_data + g_pos, n);
  g_pos += n;
  *got = static_cast<std::uint32_t>(n);
  return true;
}

bool NoWrite(os::RawHandle, const void*, std::uint32_t, std::uint32_t*) { return false; }

constexpr zivedi::PipeIoCalls kCalls = {&FeedRead, &NoWrite};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Each read prints a line, as on the host's console; not here.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  // A header may announce up to 2 GiB; the loop allocates what it announces (untouched pages
  // cost nothing until bytes come), so the fuzzer's default 2 GiB allocation limit is raised.
  static std::vector<char*> args(*argv, *argv + *argc);
  static char limit[] = "-malloc_limit_mb=2100";
  args.insert(args.begin() + 1, limit);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  zivedi::SetPipeIoCallsForTesting(&kCalls);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  g_step = data[0];
  g_data = data + 1;
  g_size = size - 1;
  g_pos = 0;
  zivedi::CNamedPipeManager::RunReceiveLoopForTesting(0x7777);
  if (g_pos > g_size) std::abort();
  std::string session, information;
  zivedi::SplitSessionIdAndInformationByRecvData(reinterpret_cast<const char*>(g_data),
                                                 static_cast<std::uint32_t>(g_size), session,
                                                 information);
  return 0;
}
