#include "os/machine_root.h"

namespace os {

bool CheckMachineRoot(std::string* /*problem*/) { return true; }

}  // namespace os
