// zivedi-korvel: the stand-in download manager. Each start appends one line to
// "zivedi-korvel.log" beside the executable, saying how it was started: its path, account,
// session, whether its environment is the account's, the startup information, the command
// line and the "-WFPNotify:" text decoded from Base64. Then it exits.
#include <string>
#include <vector>

#include "start_facts.h"
#include "start_log.h"
#include "tool.h"

namespace {

using zivedi::tool::Cli;

const Cli kCli(
    "zivedi-korvel",
    "usage: korvel.exe [-StartType:TYPE] [-WFPNotify:BASE64] [ARGUMENT...]\n"
    "The stand-in download manager (installed as korvel.exe). Each start appends one line to\n"
    "zivedi-korvel.log beside the executable, tab-separated NAME=VALUE fields (values escaped:\n"
    "\\\\ \\t \\r \\n \\xNN):\n"
    "  path pid account session environment (\"account\", or which variables are not the\n"
    "  account's) desktop show command_line notify_status (ok, absent, or where the text\n"
    "  stops being Base64) notify (the -WFPNotify: text decoded)\n"
    "and exits. Every argument is taken as the download manager's, none as an option.\n"
    "Exit codes: 0 logged, 1 the log could not be written.\n");

int g_argc = 0;
char** g_argv = nullptr;

std::string LogPathBeside(const std::string& exe) {
  const std::size_t slash = exe.find_last_of("/\\");
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) +
         "zivedi-korvel.log";
}

int Run(const Cli& cli, const std::vector<std::string>&) {
  const zivedi::korvel::StartFacts facts = zivedi::korvel::ReadStartFacts(g_argc, g_argv);
  if (facts.path.empty()) return cli.Failure("the executable's own path could not be read");
  zivedi::korvel::StartRecord record;
  record.Add("path", facts.path);
  record.Add("pid", facts.pid);
  record.Add("account", facts.account);
  record.Add("session", facts.session);
  record.Add("environment", facts.environment_problem.empty() ? "account" : facts.environment_problem);
  record.Add("desktop", facts.desktop);
  record.Add("show", facts.show);
  record.Add("command_line", facts.command_line);
  zivedi::korvel::AddNotification(facts.args, &record);

  const std::string log = LogPathBeside(facts.path);
  std::string why;
  if (!zivedi::korvel::AppendLine(log, FormatStartLine(record), &why)) {
    return cli.Failure("cannot append to " + log + ": " + why);
  }
  return zivedi::tool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  return zivedi::tool::Main(kCli, argc, argv, Run);
}
