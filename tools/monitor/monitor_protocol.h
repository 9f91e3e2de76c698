#pragma once
// The reference monitor service's side of the pipe protocol, kept apart from the module's own
// code on purpose: a peer that checks what the module sends must not share its mistakes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace monitor {

inline constexpr std::uint64_t kMagic = 0x00007B82B1BFB3EFull;
inline constexpr std::size_t kHeaderBytes = 16;

inline constexpr std::uint32_t kTypeSubscription = 1;
inline constexpr std::uint32_t kTypeNotification = 2;  // the module does not look at it
inline constexpr std::uint32_t kTypeSubUrlFilter = 3;
inline constexpr std::uint32_t kTypeConnectNotice = 4;

struct Header {
  std::uint64_t magic = 0;
  std::int32_t length = 0;  // signed on the wire
  std::uint32_t type = 0;
};

// Little-endian, whatever the machine.
void EncodeHeader(const Header& header, unsigned char out[kHeaderBytes]);
Header DecodeHeader(const unsigned char in[kHeaderBytes]);

// Header and body, ready for one write.
std::string Packet(std::string_view body, std::uint32_t type, std::uint64_t magic = kMagic);

// A notification's body: "session: " + channel + CR LF + information, all UTF-8.
std::string NotificationBody(std::string_view channel, std::string_view information);

// What a body says, once checked. `text` is the body decoded to UTF-8; `summary` is that text on
// one line (line ends shown as " | "); `why` names the first fault when !ok.
struct Checked {
  bool ok = false;
  std::string why;
  std::string text;
  std::string summary;
  std::string channel;  // the connect notice's channel, or a message's session
};

// The connect notice: the channel id in UTF-16LE and one NUL character.
Checked CheckConnectNotice(std::string_view body);

// The subscription: UTF-16LE lines with CR LF, keys "session", "mode", "enable", "process"
// (only when a browser was resolved), "filter", "subscribe" in that order, then an empty line.
Checked CheckSubscription(std::string_view body);

// The sub-URL filter message: "session" and "suburlfilter" lines, then an empty line.
Checked CheckSubUrlFilter(std::string_view body);

// A notification as the module reads it: UTF-8, "session: " in the first line, CR LF after it.
Checked CheckNotification(std::string_view body);

// `text` safe to print on a terminal, as one line: CR and LF as "\r" and "\n", every other
// control character (C0 but tab, DEL, C1) and every byte that is not valid UTF-8 as "\xNN"
// per byte. Its own output comes back unchanged.
std::string Printable(std::string_view text);

// What a notification text lacks of what the module reads from it: "no url: line",
// "no processname: line" (or no CR LF after it), both joined by "and", or empty. A line starts
// the text or follows LF.
std::string MissingLines(std::string_view text);

// "\r", "\n" and "\\" in a text given on the command line or standard input; false (with the
// reason) for any other escape or a backslash at the end.
bool Unescape(std::string_view text, std::string* out, std::string* why);

}  // namespace monitor
