// Whatever a server sends, split at points the input picks, through the header and body
// reading of the HTTP client. Input: one byte whose low 5 bits give k and whose top bit ends
// the response with a reset instead of a close, k piece sizes (0: the rest at once), then the
// response. Invariants: no access outside a buffer, nothing leaked, a success hands out exactly
// the announced count of the bytes that followed the blank line, a failure hands out nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "ZIVEDICommon/nets.h"
#include "os/error.h"
#include "os/socket.h"

namespace {

class SplitSource : public zivedi::ResponseSource {
 public:
  SplitSource(std::string_view response, std::vector<std::uint8_t> pieces, bool reset)
      : response_(response), pieces_(std::move(pieces)), reset_(reset) {}
  int Receive(char* buffer, int length) override {
    if (length <= 0) std::abort();  // the reader never asks for nothing
    if (pos_ == response_.size()) {
      if (!reset_) return 0;
      os::SetLastError(os::kWsaeConnReset);
      return os::kSocketError;
    }
    std::size_t n = static_cast<std::size_t>(length);
    if (!pieces_.empty()) {
      const std::uint8_t piece = pieces_[next_++ % pieces_.size()];
      if (piece && n > piece) n = piece;
    }
    n = std::min(n, response_.size() - pos_);
    std::memcpy(buffer, response_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

 private:
  std::string_view response_;
  std::vector<std::uint8_t> pieces_;
  bool reset_;
  std::size_t pos_ = 0, next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t k = data[0] & 0x1F;
  const bool reset = (data[0] & 0x80) != 0;
  if (size < 1 + k) return 0;
  std::vector<std::uint8_t> pieces(data + 1, data + 1 + k);
  const std::string_view response(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);

  SplitSource source(response, pieces, reset);
  std::unique_ptr<char[]> body;
  int length = -1;
  const int rc = zivedi::CNet::fetchcontent(source, &body, &length);
  if (rc != 0) {
    if (rc != -1 || body || length != 0) std::abort();
    return 0;
  }
  if (!body || length < 1 || length > zivedi::kMaxContentLength) std::abort();
  // The body is what followed the first blank line of the first 1023 bytes.
  const std::string_view head = response.substr(0, 1023);
  const std::size_t blank = head.substr(0, head.find('\0')).find("\r\n\r\n");
  if (blank == std::string_view::npos) std::abort();
  const std::string_view expected = response.substr(blank + 4);
  if (expected.size() < static_cast<std::size_t>(length) ||
      std::memcmp(body.get(), expected.data(), static_cast<std::size_t>(length)) != 0)
    std::abort();
  return 0;
}
