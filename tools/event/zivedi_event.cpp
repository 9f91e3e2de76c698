// zivedi-event set NAME: signals the named event NAME (e.g. "Global\..."), as the download
// manager's settings dialog does when its settings change.
#include <string>
#include <vector>

#include "os/error.h"
#include "os/event.h"
#include "os/handle.h"
#include "os/security.h"
#include "support/text.h"
#include "tool.h"

namespace {

using zivedi::tool::Cli;

const Cli kCli("zivedi-event",
               "usage: zivedi-event set NAME\n"
               "Opens the existing named event NAME (\"Global\\NAME\", \"Local\\NAME\" or a bare\n"
               "name) and sets it, as the download manager's settings dialog does; prints\n"
               "\"zivedi-event: set NAME\" when it did.\n"
               "Exit codes: 0 set, 1 it could not be opened or set, 2 usage error.\n");

int Run(const Cli& cli, const std::vector<std::string>& args) {
  zivedi::tool::Parsed parsed;
  std::string error;
  if (!zivedi::tool::ParseArgs(args, {}, {}, &parsed, &error)) return cli.UsageError(error);
  const std::vector<std::string>& ops = parsed.operands;
  if (ops.empty()) return cli.UsageError("a command expected: set NAME");
  if (ops[0] != "set") return cli.UsageError("unknown command " + ops[0]);
  if (ops.size() != 2) return cli.UsageError("set takes one NAME");
  const std::string& name = ops[1];
  if (name.empty()) return cli.UsageError("the event's NAME is empty");
  if (!zivedi::tool::MachineRootReady(cli)) return zivedi::tool::kExitFailure;

  os::UniqueHandle event(os::OpenEvent(os::kEventModifyState, zivedi::Utf8StringToWstring(name)));
  if (!event.valid()) return cli.Failure("cannot open event " + name, os::GetLastError());
  if (!os::SetEvent(event.get())) return cli.Failure("cannot set event " + name, os::GetLastError());
  // Setting an event leaves no trace of its own: the line says that it happened.
  cli.Say("set " + name);
  return zivedi::tool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
