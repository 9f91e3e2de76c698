// zivedi-host [MODULE]: loads the module, calls its Start once and lives on until stopped,
// as the module expects of the process that carries it.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "os/console.h"
#include "os/module.h"
#include "os/process.h"
#include "os/usage.h"
#include "tool.h"
#include "zivedi_version.h"

namespace {

using zivedi::tool::Cli;

#if defined(_WIN32)
using StartFn = int(__stdcall*)();
constexpr char kSeparator = '\\';
#else
using StartFn = int (*)();
constexpr char kSeparator = '/';
#endif

std::string DefaultModulePath() {
  std::string exe = os::ExecutablePath();
  std::string::size_type slash = exe.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return dir + kSeparator + os::ModuleFileName("ZIVEDIDownload");
}

const Cli kCli("zivedi-host",
               "usage: zivedi-host [--report-usage SECONDS] [MODULE]\n"
               "       zivedi-host --version\n"
               "Loads MODULE (default: " + os::ModuleFileName("ZIVEDIDownload") +
                   " beside this program), calls its Start once and\n"
                   "keeps the process alive until it is stopped (Ctrl-C or SIGTERM).\n"
                   "--report-usage SECONDS  every SECONDS (1 to 86400), print\n"
                   "    \"usage: handles=N private_bytes=N threads=N\" on standard output\n"
                   "--version  print the version and exit\n"
                   "Exit codes: 0 stopped, 1 the module cannot be loaded or has no Start,\n"
                   "2 usage error.\n");

constexpr std::uint32_t kMaxReportSeconds = 86400;

// One line of what the process holds; a failure to read it is said on that line.
void ReportUsage(const Cli& cli) {
  os::ProcessUsage usage;
  if (!os::GetProcessUsage(&usage)) {
    cli.Warn("usage: not read: " + os::ErrorText(os::GetLastError()));
    return;
  }
  os::WriteText(os::Stream::kOut, "usage: handles=" + std::to_string(usage.handles) +
                                     " private_bytes=" + std::to_string(usage.private_bytes) +
                                     " threads=" + std::to_string(usage.threads) + "\n");
}

int Run(const Cli& cli, const std::vector<std::string>& args) {
  zivedi::tool::Parsed parsed;
  std::string error;
  if (!zivedi::tool::ParseArgs(args, {"--version"}, {"--report-usage"}, &parsed, &error)) {
    return cli.UsageError(error);
  }
  std::uint32_t report_seconds = 0;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--version") {
      os::WriteText(os::Stream::kOut, std::string("zivedi-host ") + ZIVEDI_VERSION + "\n");
      return zivedi::tool::kExitOk;
    }
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, report_seconds);
    if (ec != std::errc() || ptr != end || report_seconds == 0 ||
        report_seconds > kMaxReportSeconds) {
      return cli.UsageError("--report-usage takes a number of seconds from 1 to " +
                            std::to_string(kMaxReportSeconds) + ", not '" + value + "'");
    }
  }
  if (parsed.operands.size() > 1) {
    return cli.UsageError("one MODULE at most, not " + std::to_string(parsed.operands.size()));
  }
  if (!zivedi::tool::MachineRootReady(cli)) return zivedi::tool::kExitFailure;
  // Before the module starts threads of its own, so that a stop request reaches only us.
  os::PrepareForStopRequest();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const std::string path = parsed.operands.empty() ? DefaultModulePath() : parsed.operands[0];
  std::string reason;
  os::UniqueModule module = os::LoadModule(path, &reason);
  if (!module) {
    // posix: the loader's own words say more than the code; win32: they are the code's text.
    const std::string text = os::ErrorText(os::GetLastError());
    // An empty file is said to be one, as every tool says it, whatever the loader calls it.
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::u8path(path), ec) &&
        std::filesystem::file_size(std::filesystem::u8path(path), ec) == 0 && !ec) {
      reason = "the file is empty";
    }
    const bool more = !reason.empty() && text.find(reason) == std::string::npos;
    return cli.Failure("cannot load module " + path + ": " + text + (more ? ": " + reason : ""));
  }
  auto start = reinterpret_cast<StartFn>(os::GetModuleExport(module, "Start"));
  if (!start) {
    return cli.Failure("module " + path + " has no export named Start", os::GetLastError());
  }
  cli.Say("loaded " + path);
  int rc = start();
  cli.Say("Start returned " + std::to_string(rc) + "; running until stopped");
  const char* why = nullptr;
  if (report_seconds == 0) {
    why = os::WaitForStopRequest();
  } else {
    while (!(why = os::WaitForStopRequestFor(report_seconds * 1000))) ReportUsage(cli);
  }
  cli.Say(std::string("stopping (") + why + ")");
  // The module has no stop operation and its threads never end: leave without unloading it
  // and without running exit handlers under threads that are still at work.
  std::fflush(nullptr);
  module.release();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
