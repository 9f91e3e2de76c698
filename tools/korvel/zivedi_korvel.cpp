// zivedi-korvel: the stand-in download manager. Each start appends one line to
// "zivedi-korvel.log" beside the executable, saying how it was started: its path, account,
// session, whether its environment is the account's, the startup information, the command
// line and the "-WFPNotify:" text decoded from Base64. Then it exits.
#include <cstdio>
#include <string>

#include "start_facts.h"
#include "start_log.h"

namespace {

constexpr const char* kHelp =
    "usage: korvel.exe [-StartType:TYPE] [-WFPNotify:BASE64]   (installed as the download manager)\n"
    "       zivedi-korvel --help\n"
    "Appends one line per start to zivedi-korvel.log beside the executable, tab-separated\n"
    "NAME=VALUE fields (values escaped: \\\\ \\t \\r \\n \\xNN):\n"
    "  path pid account session environment (\"account\", or which variables are not the\n"
    "  account's) desktop show command_line notify_status (ok, absent, or why it is not\n"
    "  Base64) notify (the -WFPNotify: text decoded)\n"
    "and exits. Exit codes: 0 logged, 1 the log could not be written.\n";

std::string LogPathBeside(const std::string& exe) {
  const std::size_t slash = exe.find_last_of("/\\");
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) +
         "zivedi-korvel.log";
}

}  // namespace

int main(int argc, char** argv) {
  const zivedi::korvel::StartFacts facts = zivedi::korvel::ReadStartFacts(argc, argv);
  if (facts.args.size() == 2 && (facts.args[1] == "--help" || facts.args[1] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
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
  if (facts.path.empty() || !zivedi::korvel::AppendLine(log, FormatStartLine(record), &why)) {
    std::fprintf(stderr, "zivedi-korvel: cannot append to %s: %s\n",
                 facts.path.empty() ? "(own path unknown)" : log.c_str(),
                 facts.path.empty() ? "the executable's path could not be read" : why.c_str());
    return 1;
  }
  return 0;
}
