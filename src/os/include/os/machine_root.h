#pragma once
// Where the posix build keeps what Windows keeps machine-wide (the rule is in
// os_posix/machine_root.h: $ZIVEDI_ROOT, made when only that folder is missing; the default
// root never made). On win32 the machine is the machine, and there is nothing to check.
#include <string>

namespace os {

// Makes the machine root ready. False with `problem` set to one sentence that names the root
// and says what is wrong with it, for a program to print before it does anything else.
bool CheckMachineRoot(std::string* problem);

}  // namespace os
