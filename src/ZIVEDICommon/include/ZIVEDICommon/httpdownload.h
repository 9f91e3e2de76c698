#pragma once
// One HTTP GET into a file, for the configuration documents.
#include <cstdint>
#include <string>
#include <string_view>

namespace zivedi {

// GETs `lpszUrl` ("http://" host "/" path; the first seven characters are taken as the scheme
// whatever they are, the host carries no port) and replaces `lpszFilePath` with the body,
// creating its folder first. 1 when the file was written; 0 otherwise, with the file as it was.
int DownLoadFile(const char16_t* lpszUrl, const char16_t* lpszFilePath);

// Replaces `path` with `size` bytes of `data` in one step: the bytes go to a temporary file in
// the same folder, which then takes the name. 0, or -1 with the old file untouched.
int WriteToFile(const char16_t* path, const char* data, std::uint32_t size);

// The temporary file WriteToFile tries for `target` on its attempt `attempt`: beside it, and
// never longer than it, so that any path that fits the target fits the temporary as well.
std::u16string TemporaryPathFor(std::u16string_view target, std::uint32_t attempt);

}  // namespace zivedi
