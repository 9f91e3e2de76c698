#pragma once
// Processes: the life of a long-running program, the process snapshot, opening a process
// and launching one as another account.
//
// posix: a process handle holds a pidfd, so it is waitable (signalled once the process
// ended) like Windows'. Differences from Windows: the snapshot's names are the executables'
// file names (the kernel's short name for another account's process, when the caller may not
// read its executable) in /proc order, and kernel threads are left out; a launched process
// is not the caller's child (it is started through an intermediate that exits at once, so it
// never stays behind as a zombie) and its exit code cannot be read; its "thread" handle is a
// second handle to the process; CREATE_NEW_CONSOLE is a new Linux session (setsid) with the
// caller's standard streams; the desktop and the show state are ignored; every other
// creation flag is accepted and does nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "os/handle.h"

#ifdef _WIN32
#undef CreateProcessAsUser
#undef Process32First
#undef Process32Next
#endif

namespace os {

// Call first in main, before any thread starts: afterwards the stop request (Ctrl-C, SIGTERM,
// a console close) is delivered only to WaitForStopRequest, never kills a thread mid-work.
void PrepareForStopRequest();

// Blocks until the program is asked to stop. Returns a short name of the request.
const char* WaitForStopRequest();
// The same, but null once `timeout_ms` passed without a request.
const char* WaitForStopRequestFor(std::uint32_t timeout_ms);

inline constexpr std::uint32_t kProcessAllAccess = 0x1FFFFF;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;

std::uint32_t GetCurrentProcessId();

// Ends this process at once with CODE (TerminateProcess on itself): no exit handlers, no
// library detach, whatever other threads are blocked in.
[[noreturn]] void TerminateCurrentProcess(std::uint32_t code);

struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::u16string exe_file;  // the executable's file name, as the snapshot reports it
  std::uint32_t session_id = 0xFFFFFFFFu;  // 0xFFFFFFFF when it could not be asked
};

// A snapshot of the running processes (Toolhelp's TH32CS_SNAPPROCESS), or an empty handle
// with the last error. First/Next walk it; false with 18 after the last entry.
UniqueHandle CreateProcessSnapshot();
bool Process32First(RawHandle snapshot, ProcessEntry* entry);
bool Process32Next(RawHandle snapshot, ProcessEntry* entry);

// 87 when no process has that id, 5 when the caller may not open it.
UniqueHandle OpenProcess(std::uint32_t access, bool inherit, std::uint32_t process_id);

inline constexpr std::uint32_t kCreateNewConsole = 0x10;
inline constexpr std::uint32_t kNormalPriorityClass = 0x20;
inline constexpr std::uint32_t kCreateUnicodeEnvironment = 0x400;

struct StartupInfo {
  std::u16string desktop;         // e.g. "winsta0\default"; empty for the caller's
  bool use_show_window = false;   // STARTF_USESHOWWINDOW
  std::uint16_t show_window = 0;  // SW_SHOW is 5
};

struct ProcessInformation {
  UniqueHandle process;
  UniqueHandle thread;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

// CreateProcessAsUserW with no inherited handles, no attributes and the caller's current
// directory. `environment`: a block of "NAME=value" texts each ended by a NUL, the block by
// one more (CreateEnvironmentBlock in os/token.h makes one); null inherits the caller's.
// posix: the program gets /dev/null on 0, 1 and 2 and no other descriptor, as a new console
// and no inherited handles give it nothing of the caller's; and a program file that an account
// other than root and the token's could replace (the file, or a folder above it, another's, or
// writable by others and not sticky) is refused with 5, as sudo and ssh refuse such files.
bool CreateProcessAsUser(RawHandle token, const std::u16string& application_name,
                         const std::u16string& command_line, std::uint32_t creation_flags,
                         const std::u16string* environment, const StartupInfo& startup,
                         ProcessInformation* info);

// The arguments of a command line as CommandLineToArgvW splits it: the program name up to
// the first blank or tab, or from a leading quote to the next; then arguments where 2n
// backslashes before a quote give n and a quote that opens or closes, 2n+1 give n and a
// literal quote, other backslashes stay, and "" inside quotes is a quote that closes them.
// An empty line gives the caller's own executable path.
std::vector<std::u16string> CommandLineToArgv(const std::u16string& command_line);

}  // namespace os
