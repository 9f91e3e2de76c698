#include <string>

#include "os/error.h"
#include "os_posix/errno_code.h"

namespace os {
namespace {
thread_local ErrorCode t_last_error = 0;
}

ErrorCode GetLastError() { return t_last_error; }
void SetLastError(ErrorCode code) { t_last_error = code; }

ErrorCode ErrorFromErrno(int err) { return posix::ErrorFromErrno(err); }

namespace {

// Our own words for the Win32 codes this layer sets; the numbers are what Windows uses.
const char* ErrorMeaning(ErrorCode code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The file was not found.";
    case 3: return "The path was not found.";
    case 5: return "Access is denied.";
    case 6: return "The handle is not valid.";
    case 8: return "There is not enough memory.";
    case 31: return "The operation failed in the system.";
    case 80: return "The file exists already.";
    case 87: return "A parameter is not valid.";
    case 109: return "The other end of the pipe has closed it.";
    case 121: return "The wait timed out.";
    case 122: return "The buffer is too small.";
    case 123: return "The name is not valid as a file, folder or pipe name.";
    case 126: return "The module could not be loaded.";
    case 127: return "The module has no such export.";
    case 161: return "The path is not valid.";
    case 183: return "It exists already.";
    case 193: return "The file is not a module of this system.";
    case 186: return "A flag is not valid.";
    case 223: return "The file is larger than this reader accepts.";
    case 231: return "All instances of the pipe are busy.";
    case 232: return "The pipe is being closed.";
    case 233: return "No process is on the other end of the pipe.";
    case 234: return "More data is available.";
    case 259: return "There are no more items.";
    case 267: return "It is not a folder.";
    case 535: return "A client is connected to the pipe already.";
    case 536: return "The pipe is waiting for a client.";
    case 1004: return "The flags are not valid.";
    case 1018: return "The registry key has been deleted.";
    case 1113: return "The text has no mapping in the target code page.";
    case 1400: return "The window handle is not valid.";
    case 1444: return "The thread id is not valid.";
    case 1460: return "The operation timed out.";
    case 1816: return "There are not enough resources.";
    default: return nullptr;
  }
}

}  // namespace

std::string ErrorText(ErrorCode code) {
  std::string text = "error " + std::to_string(code);
  if (const char* meaning = ErrorMeaning(code)) text += std::string(" (") + meaning + ")";
  return text;
}

}  // namespace os
