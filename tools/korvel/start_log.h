#pragma once
// The record zivedi-korvel appends for each start, one line: tab-separated NAME=VALUE fields
// whose values are escaped (\\ \t \r \n, \xNN for other control bytes and for bytes that are
// not UTF-8), so that any notification fits on one line and reads back exactly.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivedi::korvel {

struct StartRecord {
  std::vector<std::pair<std::string, std::string>> fields;

  void Add(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
  }
  // The first field of that name; empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

std::string FormatStartLine(const StartRecord& record);  // with its line break
// False for a line that is not one such record (a name without '=', a broken escape).
bool ParseStartLine(std::string_view line, StartRecord* record);

std::string EscapeValue(std::string_view bytes);
bool UnescapeValue(std::string_view text, std::string* bytes);

// Standard Base64 with '=' completion, nothing else allowed. False with `bad_at` the offset
// of the first character that does not fit.
bool DecodeBase64(std::string_view text, std::string* bytes, std::size_t* bad_at);

// The command line that CommandLineToArgvW splits into `args`: the program in quotes, then
// each argument, quoted only when it has to be.
std::string JoinCommandLine(const std::vector<std::string>& args);

// The fields "notify_status" ("ok", "absent", or why the text is not Base64) and "notify"
// (the decoded bytes) for the first "-WFPNotify:" argument after the program name.
void AddNotification(const std::vector<std::string>& args, StartRecord* record);

}  // namespace zivedi::korvel
