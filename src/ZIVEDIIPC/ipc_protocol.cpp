/*
 * Fills in the two halves of an outgoing packet: PackageHeader writes the header fields, and
 * PackageData then hands header and body to the packet that will own them.
 */
#include "ZIVEDIIPC/ipc_protocol.h"

#include <utility>

#include "support/trace_log.h"

namespace zivedi {
namespace {
constexpr const char16_t* kUnit = u"..\\..\\ZIVEDIIPC\\ipc_protocol";
}

void PackageHeader(PacketHeader* header, std::int32_t bodyLen, std::int32_t type) {
  TraceLog(kUnit, u"PackageHeader", kTraceEnterLeave, __LINE__, u"Enter!");
  if (!header) {
    TraceLog(kUnit, u"PackageHeader", kTraceError, __LINE__, u"NULL == buffer!");
  } else {
    header->magicNumber = HEADER_MAGIC_NUMBER;
    // Stored unchecked, so the caller must make it match the real size of the body.
    header->bodyLen = bodyLen;
    header->type = type;
  }
  TraceLog(kUnit, u"PackageHeader", kTraceEnterLeave, __LINE__, u"Leave!");
}

// Takes ownership in either case: with a null packet, header and body are freed when the call
// ends.
void PackageData(PacketData* packet, std::unique_ptr<PacketHeader> header,
                 std::unique_ptr<std::uint8_t[]> body) {
  TraceLog(kUnit, u"PackageData", kTraceEnterLeave, __LINE__, u"Enter!");
  if (!packet) {
    TraceLog(kUnit, u"PackageData", kTraceError, __LINE__, u"NULL == buffer!");
  } else {
    // Move assignment frees a header the packet already held; the body below behaves the same way.
    packet->pHeader = std::move(header);
    packet->pBody = std::move(body);
  }
  TraceLog(kUnit, u"PackageData", kTraceEnterLeave, __LINE__, u"Leave!");
}

}  // namespace zivedi
