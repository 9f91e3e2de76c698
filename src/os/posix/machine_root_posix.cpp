/*
 * Prepares the machine root and, when that fails, hands the caller a readable text for the code.
 */
#include "os/machine_root.h"

#include "os/error.h"
#include "os_posix/machine_root.h"

namespace os {

bool CheckMachineRoot(std::string* problem) {
  const ErrorCode rc = posix::PrepareMachineRoot();
  if (rc == kErrorSuccess) return true;
  *problem = posix::MachineRootProblem(rc, ErrorText(rc));
  return false;
}

}  // namespace os
