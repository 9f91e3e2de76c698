#include "ZIVEDIDownload/launch_stats.h"

#include <utility>

#include "ZIVEDICommon/server_hosts.h"
#include "ZIVEDICommon/stat_sender.h"
#include "ZIVEDIDownload/korvel_settings.h"
#include "support/trace_scope.h"

namespace zivedi {

std::u16string CallKorvelStatUrl(bool launched, std::int32_t reason,
                                 const std::u16string& process_name) {
  std::u16string url;
  BuildStatUrl(url, u"3", u"&value1=%s&value2=%d&value3=%s", launched ? u"1" : u"0", reason,
               process_name);
  return url;
}

std::u16string ComposeLaunchPingUrl(const std::u16string& host, const std::u16string& peer_id,
                                    const std::u16string& value) {
  // With the whole name a ping was as long as the name, and as many were queued as
  // notifications came.
  std::u16string url = u"http://" + host + u":8080/?aid=1021&id=914&val1=" + peer_id + u"&val2=";
  url += CutStatValue(value);
  return url;
}

int SendCallKorvelStat(bool launched, std::int32_t reason, const std::u16string& process_name) {
  TraceScope trace(kKorvelToolUnit, u"SendCallKorvelStat", __LINE__);
  std::u16string url = CallKorvelStatUrl(launched, reason, process_name);
  if (url.empty()) return 0;
  return GetStatSender()->PostStatUrl(std::move(url));
}

int SendDwnloadStat(const std::u16string& value) {
  TraceScope trace(kKorvelToolUnit, u"SendDwnloadStat", __LINE__);
  std::u16string peer_id;
  GetPeerIdString(peer_id);
  return GetStatSender()->PostStatUrl(ComposeLaunchPingUrl(StatServerHost(), peer_id, value));
}

}  // namespace zivedi
