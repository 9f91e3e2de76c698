#pragma once
// A machine of the test's own: on posix a sandbox root whose hardware description file the
// test writes; on win32 the Wine prefix as it is.
#include <filesystem>
#include <fstream>
#include <string>

#include "sandbox.h"

namespace zivedi::testing {

class Machine {
 public:
  // The text of <root>/hardware.txt (its format is in os/volume.h).
  void Describe(const std::string& text) {
    std::filesystem::create_directories(sandbox_.root());
    std::ofstream(sandbox_.root() / "hardware.txt", std::ios::binary) << text;
  }
  const SandboxRoot& sandbox() const { return sandbox_; }

 private:
  SandboxRoot sandbox_;
};

}  // namespace zivedi::testing
