#pragma once
// The serial number of a volume, as GetVolumeInformationA reports it.
//
// posix: there is one drive, C:, whose root is the system drive root (os/folders.h); its
// serial is the low 32 bits of the filesystem id (statvfs) of the filesystem that holds that
// root (or, while it does not exist yet, its nearest existing parent). Any other root gives
// last error 3.
//
// The hardware description file, <root>/hardware.txt, replaces every real source of the
// posix build's hardware (adapters, volume serial, physical drive 0) when it exists; what it
// leaves out, the machine does not have. One item per line, '#' starts a comment line, a line
// that cannot be read is ignored:
//   adapter AA:BB:CC:DD:EE:FF DESCRIPTION  an adapter (':' or '-' between the bytes), in the
//                                          system's order; DESCRIPTION is the rest of the line
//   volume-serial 1234ABCD                 the serial of C:, 1 to 8 hexadecimal digits
//   identify HEX                           physical drive 0 exists and its 512 IDENTIFY bytes
//                                          are these (1024 hexadecimal digits, blanks allowed)
//   disk-serial TEXT                       physical drive 0 exists; its IDENTIFY bytes carry
//                                          TEXT (rest of the line, at most 20 bytes, padded
//                                          with spaces) as the serial and a fixed model
//   smart-device-map N                     the IDE device map SMART reports (default 1)
//   smart off                              the drive refuses every SMART request (error 1)
//   scsi-port on                           "\\.\Scsi0:" exists and answers the miniport
//                                          IDENTIFY from the same bytes
//   storage-serial TEXT                    the serial text of the drive's storage descriptor
//                                          (rest of the line); without it the descriptor has
//                                          no serial (offset 0)
#include <cstdint>

namespace os {

// `root` is a drive root such as "c:\". False with the last error when it cannot be read.
bool GetVolumeSerialNumber(const char* root, std::uint32_t* serial);

}  // namespace os
