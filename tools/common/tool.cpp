#include "tool.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "os/console.h"
#include "os/machine_root.h"

namespace zivedi::tool {

namespace {
constexpr const char* kNoSuchFile = "no such file";
}  // namespace

int Cli::Help() const {
  os::WriteText(os::Stream::kOut, help_);
  return kExitOk;
}

int Cli::UsageError(const std::string& what) const {
  os::WriteText(os::Stream::kErr, name_ + ": " + what + "\nTry '" + name_ + " --help'.\n");
  return kExitUsage;
}

int Cli::Failure(const std::string& what) const {
  Warn(what);
  return kExitFailure;
}

int Cli::Failure(const std::string& what, os::ErrorCode code) const {
  return Failure(what + ": " + os::ErrorText(code));
}

void Cli::Say(const std::string& text) const {
  os::WriteText(os::Stream::kOut, name_ + ": " + text + "\n");
}

void Cli::Warn(const std::string& text) const {
  os::WriteText(os::Stream::kErr, name_ + ": " + text + "\n");
}

int Main(const Cli& cli, int argc, char** argv, Body body) {
  try {
    const std::vector<std::string> args = os::CommandLineArguments(argc, argv);
    if (!args.empty() && Cli::IsHelp(args[0])) return cli.Help();
    return body(cli, args);
  } catch (const std::exception& e) {
    return cli.Failure(std::string("stopped by an unexpected error: ") + e.what());
  } catch (...) {
    return cli.Failure("stopped by an unexpected error");
  }
}

bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& known,
               const std::vector<std::string>& with_value, Parsed* parsed, std::string* error) {
  auto in = [](const std::vector<std::string>& list, const std::string& a) {
    for (const std::string& s : list) {
      if (s == a) return true;
    }
    return false;
  };
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || !Cli::IsOption(a)) {
      parsed->operands.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (in(known, a)) {
      parsed->options.emplace_back(a, std::string());
    } else if (in(with_value, a)) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      parsed->options.emplace_back(a, args[++i]);
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

std::string FileProblem(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(fs::u8path(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
  if (!fs::exists(st)) return kNoSuchFile;
  if (fs::is_directory(st)) return "is a folder, not a file";
  if (!fs::is_regular_file(st)) return "is not a regular file";
  return std::string();
}

std::string ExistingFileProblem(const std::string& path) {
  std::string problem = FileProblem(path);
  if (problem == kNoSuchFile) problem.clear();
  return problem;
}

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* why,
                   std::size_t max_bytes) {
  namespace fs = std::filesystem;
  const std::string problem = FileProblem(path);
  if (!problem.empty()) {
    *why = path + ": " + problem;
    return false;
  }
  const fs::path p = fs::u8path(path);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (!ec && size > max_bytes) {
    *why = path + ": is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    *why = path + ": cannot be opened for reading" +
           (errno ? ": " + std::generic_category().message(errno) : std::string());
    return false;
  }
  bytes->clear();
  if (!ec) bytes->reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes->append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes->size() > max_bytes) {
      *why = path + ": is larger than " + std::to_string(max_bytes) + " bytes";
      return false;
    }
  }
  if (in.bad()) {
    *why = path + ": cannot be read";
    return false;
  }
  return true;
}

bool MachineRootReady(const Cli& cli) {
  std::string problem;
  if (os::CheckMachineRoot(&problem)) return true;
  cli.Warn(problem);
  return false;
}

}  // namespace zivedi::tool
