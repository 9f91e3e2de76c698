#pragma once
// The texts that cross the pipes: the subscription message, the sub-URL filter message, the
// bodies they travel in, and the split of a notification into session and information.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "ZIVEDICommon/SubscribeContext.h"

namespace zivedi {

// What the client manager refuses before it builds a subscription of type `nType`: code 0,
// or -3 to -7 with the text it traces (none for -7, a type it does not know).
struct FilterRefusal {
  std::int32_t code = 0;
  const char16_t* text = nullptr;
};
FilterRefusal CheckSubscribeFilters(std::int32_t nType, const FiltersMap& filtersMap,
                                    const std::list<std::u16string>& cbFieldList);

// The subscription message for `context` under `channelId`, or empty text when the context
// cannot be sent (each reason is traced).
std::u16string SerializeContextToWstring(const std::u16string& channelId,
                                         const SubscribeContext& context,
                                         const AppIdLookup& lookup);

// Builds the sub-URL filter message into *message; false when no entry resolved (then there is
// nothing to send). Writes no trace of its own.
bool BuildSubUrlFilterMessage(const std::u16string& channelId, const SubUrlFilterMap& filters,
                              const AppIdLookup& lookup, std::u16string* message);

// `text` in UTF-16LE, without byte-order mark, plus one NUL character when `with_nul`;
// *size gets the byte count. Null when memory runs out.
std::unique_ptr<std::uint8_t[]> ToUtf16LeBody(std::u16string_view text, bool with_nul,
                                              std::uint32_t* size);

// A notification is "session: " + channel id + CR LF + information. The marker may have other
// text before it on the first line. The line end is looked for up to the first NUL; nothing
// at or past `dataLen` is read.
bool SplitSessionIdAndInformationByRecvData(const char* data, std::uint32_t dataLen,
                                            std::string& session, std::string& information);

}  // namespace zivedi
