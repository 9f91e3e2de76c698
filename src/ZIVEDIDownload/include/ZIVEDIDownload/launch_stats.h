#pragma once
// The two statistics of a launch: event "3" at the main statistics server and the launch ping.
#include <cstdint>
#include <string>

namespace zivedi {

// Event "3" after a launch attempt, this machine's main statistics URL: value1 "1" or "0",
// value2 the launch's reason (0 when the process was created), value3 the browser process name.
std::u16string CallKorvelStatUrl(bool launched, std::int32_t reason,
                                 const std::u16string& process_name);

// The launch ping: "http://HOST:8080/?aid=1021&id=914&val1=PEERID&val2=VALUE", the value cut
// as the main URL's tail is (CutStatValue).
std::u16string ComposeLaunchPingUrl(const std::u16string& host, const std::u16string& peer_id,
                                    const std::u16string& value);

// Posts CallKorvelStatUrl's URL. 1 when posted, else 0.
int SendCallKorvelStat(bool launched, std::int32_t reason, const std::u16string& process_name);

// Posts the launch ping for this machine with the browser process name as val2; the result of
// the post.
int SendDwnloadStat(const std::u16string& value);

}  // namespace zivedi
