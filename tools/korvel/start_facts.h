#pragma once
// What only the system can tell zivedi-korvel about how it was started.
#include <string>
#include <vector>

namespace zivedi::korvel {

struct StartFacts {
  std::string path;     // the running executable, as the system names it
  std::string pid;
  std::string account;  // the account the process runs as
  std::string session;  // its session id
  std::vector<std::string> args;  // as CommandLineToArgvW splits the command line, UTF-8
  // win32: the command line as the process got it. posix has no such text: it is rebuilt
  // from the arguments, so blanks between them do not show.
  std::string command_line;
  std::string desktop = "-";  // the startup information's; "-" on posix
  std::string show = "-";     // its show state when STARTF_USESHOWWINDOW is set
  // Empty when the variables that name the account (its name, its home or profile folder)
  // are the account's own; otherwise which ones are not.
  std::string environment_problem;
};

StartFacts ReadStartFacts(int argc, char** argv);

// Appends `line` to the file at `path` (UTF-8) in one write, creating the file.
bool AppendLine(const std::string& path, const std::string& line, std::string* why);

}  // namespace zivedi::korvel
