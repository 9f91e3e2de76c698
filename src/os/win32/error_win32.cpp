#include <windows.h>

#include "os/error.h"
#include "wide_text.h"

namespace os {

ErrorCode GetLastError() { return ::GetLastError(); }
void SetLastError(ErrorCode code) { ::SetLastError(code); }
ErrorCode ErrorFromErrno(int) { return 31; }

std::string ErrorText(ErrorCode code) {
  const DWORD saved = ::GetLastError();
  std::string text = "error " + std::to_string(code);
  const std::string meaning = win32::SystemMessage(code);
  if (!meaning.empty()) text += " (" + meaning + ")";
  ::SetLastError(saved);
  return text;
}

}  // namespace os
