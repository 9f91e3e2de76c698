#pragma once
// The command line of every tool, the same way:
//   --help, -h and /? print the help to standard output; exit code 0.
//   A usage error prints one line and "Try 'NAME --help'." to standard error; exit code 2.
//   A failure at run time prints one line "NAME: what failed" to standard error; exit code 1.
//   An argument that starts with '-' is an option; one the tool does not know is a usage
//   error, never a file name ("--" ends the options, for a file whose name starts with '-').
// Arguments are UTF-8 on both builds (the wide command line on win32), and so is the text.
//
//   int Run(const zivedi::tool::Cli& cli, const std::vector<std::string>& args) { ... }
//   int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "os/error.h"

namespace zivedi::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Cli {
 public:
  // `name` as the user types it; `help` the whole help text, ending in a line break.
  Cli(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  const std::string& name() const { return name_; }

  static bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h" || arg == "/?";
  }
  static bool IsOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

  int Help() const;
  int UsageError(const std::string& what) const;
  int Failure(const std::string& what) const;
  // "NAME: WHAT: error N (meaning)", exit code 1.
  int Failure(const std::string& what, os::ErrorCode code) const;
  // One line "NAME: TEXT" to standard output or error, for progress and warnings.
  void Say(const std::string& text) const;
  void Warn(const std::string& text) const;

 private:
  std::string name_;
  std::string help_;
};

using Body = int (*)(const Cli& cli, const std::vector<std::string>& args);

// Runs `body` with the arguments after the program's name. A first argument that asks for
// help gets the help; anything thrown becomes a failure message, never an abort.
int Main(const Cli& cli, int argc, char** argv, Body body);

// Splits options from operands: the options in `options` as name and value (empty for one
// without), the rest in `operands`. `known`: the options without a value; `with_value`: those
// with one. False with `error` set for an unknown option or a missing value.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& known,
               const std::vector<std::string>& with_value, Parsed* parsed, std::string* error);

// What keeps `path` from being read as a file ("is a folder, not a file", "no such file"),
// or empty for a regular file.
std::string FileProblem(const std::string& path);
// The same for a file that may be absent (one a tool writes, or reads when it is there):
// empty also when nothing is at `path`.
std::string ExistingFileProblem(const std::string& path);

// The most a tool reads of an input file.
inline constexpr std::size_t kMaxInputBytes = std::size_t{256} << 20;

// The whole of a regular file, for a tool's input. A directory, a device, a FIFO or a file
// larger than `max_bytes` is refused: false, with `why` saying so ("PATH: is a folder").
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* why,
                   std::size_t max_bytes = kMaxInputBytes);

// Says what is wrong with the machine root (posix) and returns false; true when it is ready.
bool MachineRootReady(const Cli& cli);

}  // namespace zivedi::tool
