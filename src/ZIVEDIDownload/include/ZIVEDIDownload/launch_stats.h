#pragma once
// The two statistics of a launch: event "3" at the main statistics server and the launch ping.
#include <cstdint>
#include <string>

namespace zivedi {

// Event "3" after a launch attempt: value1 "1" or "0", value2 the launch's reason (0 when the
// process was created), value3 the browser process name. 1 when posted, else 0.
int SendCallKorvelStat(bool launched, std::int32_t reason, const std::u16string& process_name);

// The launch ping with the browser process name as val2; the result of the post.
int SendDwnloadStat(const std::u16string& value);

}  // namespace zivedi
