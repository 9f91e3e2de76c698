// zivedi-event set NAME: signals the named event NAME (e.g. "Global\..."), as the download
// manager's settings dialog does when its settings change.
#include <cstdio>
#include <string>

#include "os/error.h"
#include "os/event.h"
#include "os/handle.h"
#include "os/security.h"
#include "support/text.h"

namespace {

constexpr const char* kHelp =
    "usage: zivedi-event set NAME\n"
    "Opens the existing named event NAME (\"Global\\NAME\", \"Local\\NAME\" or a bare name)\n"
    "and sets it. Exit codes: 0 set, 1 it could not be opened or set, 2 usage error.\n";

int Usage(const std::string& what) {
  std::fprintf(stderr, "zivedi-event: %s\nTry 'zivedi-event --help'.\n", what.c_str());
  return 2;
}

std::string Meaning(os::ErrorCode code) {
  switch (code) {
    case os::kErrorFileNotFound: return " (no event of that name)";
    case os::kErrorAccessDenied: return " (access denied)";
    default: return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  if (argc < 2) return Usage("a command is missing");
  if (std::string(argv[1]) != "set") return Usage(std::string("unknown command: ") + argv[1]);
  if (argc != 3) return Usage("set takes one NAME");
  const std::string name = argv[2];
  if (name.empty()) return Usage("the event's NAME is empty");

  os::UniqueHandle event(os::OpenEvent(os::kEventModifyState, zivedi::Utf8StringToWstring(name)));
  if (!event.valid()) {
    const os::ErrorCode code = os::GetLastError();
    std::fprintf(stderr, "zivedi-event: cannot open event %s: error %u%s\n", name.c_str(),
                 static_cast<unsigned>(code), Meaning(code).c_str());
    return 1;
  }
  if (!os::SetEvent(event.get())) {
    const os::ErrorCode code = os::GetLastError();
    std::fprintf(stderr, "zivedi-event: cannot set event %s: error %u%s\n", name.c_str(),
                 static_cast<unsigned>(code), Meaning(code).c_str());
    return 1;
  }
  return 0;
}
