// zivedi-host [MODULE]: loads the module, calls its Start once and lives on until stopped,
// as the module expects of the process that carries it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/module.h"
#include "os/process.h"

namespace {

#if defined(_WIN32)
using StartFn = int(__stdcall*)();
#else
using StartFn = int (*)();
#endif

std::string DefaultModulePath() {
  std::string exe = os::ExecutablePath();
  std::string::size_type slash = exe.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
#if defined(_WIN32)
  return dir + "\\" + os::ModuleFileName("ZIVEDIDownload");
#else
  return dir + "/" + os::ModuleFileName("ZIVEDIDownload");
#endif
}

int Usage(FILE* out) {
  std::fprintf(out,
               "usage: zivedi-host [MODULE]\n"
               "Loads MODULE (default: %s beside this program), calls its Start once and\n"
               "keeps the process alive until it is stopped (Ctrl-C or SIGTERM).\n",
               os::ModuleFileName("ZIVEDIDownload").c_str());
  return out == stdout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return Usage(stderr);
  if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
    return Usage(stdout);
  }
  // Before the module starts threads of its own, so that a stop request reaches only us.
  os::PrepareForStopRequest();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const std::string path = argc == 2 ? argv[1] : DefaultModulePath();
  std::string reason;
  os::UniqueModule module = os::LoadModule(path, &reason);
  if (!module) {
    std::fprintf(stderr, "zivedi-host: cannot load module %s: %s (error %u)\n", path.c_str(),
                 reason.c_str(), static_cast<unsigned>(os::GetLastError()));
    return 1;
  }
  auto start = reinterpret_cast<StartFn>(os::GetModuleExport(module, "Start"));
  if (!start) {
    std::fprintf(stderr, "zivedi-host: module %s has no export named Start (error %u)\n",
                 path.c_str(), static_cast<unsigned>(os::GetLastError()));
    return 1;
  }
  std::printf("zivedi-host: loaded %s\n", path.c_str());
  int rc = start();
  std::printf("zivedi-host: Start returned %d; running until stopped\n", rc);
  const char* why = os::WaitForStopRequest();
  std::printf("zivedi-host: stopping (%s)\n", why);
  // The module has no stop operation and its threads never end: leave without unloading it
  // and without running exit handlers under threads that are still at work.
  std::fflush(nullptr);
  module.release();
  std::_Exit(0);
}
