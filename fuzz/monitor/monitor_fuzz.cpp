// Whatever a peer writes, through every check of the reference monitor. Invariants: a header
// decodes back to its bytes; an accepted message is one the check's own rules allow (ends in
// CR LF CR LF, names its channel); nothing reads outside the input (the sanitizers watch).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor_protocol.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size >= monitor::kHeaderBytes) {
    const monitor::Header h = monitor::DecodeHeader(data);
    unsigned char again[monitor::kHeaderBytes];
    monitor::EncodeHeader(h, again);
    Check(std::string_view(reinterpret_cast<const char*>(again), sizeof again) ==
          bytes.substr(0, monitor::kHeaderBytes));
  }
  const monitor::Checked notice = monitor::CheckConnectNotice(bytes);
  Check(!notice.ok || (!notice.channel.empty() && notice.channel.find('\0') == std::string::npos));
  for (const monitor::Checked& m :
       {monitor::CheckSubscription(bytes), monitor::CheckSubUrlFilter(bytes)}) {
    Check(!m.ok || (m.text.ends_with("\r\n\r\n") && !m.channel.empty()));
  }
  const monitor::Checked n = monitor::CheckNotification(bytes);
  Check(!n.ok || n.text.find("\r\n") != std::string::npos);
  std::string out, why;
  if (monitor::Unescape(bytes, &out, &why)) Check(out.size() <= size);
  return 0;
}
