// zivedi-trace: a trace session for the module's provider. Shows its records live, one line
// each, and can keep them in a file to show again later (--decode).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/error.h"
#include "os/process.h"
#include "os/trace_session.h"
#include "tool.h"
#include "trace_record.h"

namespace {

namespace tr = zivedi::trace_record;

// A file of records: these 8 bytes, then the records back to back, each from its Size on.
constexpr char kFileMagic[8] = {'Z', 'I', 'V', 'T', 'R', 'C', '0', '1'};

constexpr std::uint32_t kDefaultBuffer = 1u << 20;
constexpr std::uint32_t kPollMs = 100;  // how soon a stop request is noticed

// This is a printf format: Help fills in the GUID and the three buffer sizes in the order of the
// placeholders, so a literal percent sign added here must be doubled.
const char kUsage[] =
    "usage: zivedi-trace [--level N] [--provider GUID] [--name SESSION] [--output FILE]\n"
    "                    [--count N] [--buffer BYTES]\n"
    "       zivedi-trace --decode FILE\n"
    "\n"
    "Starts a trace session under ZIVEDI_ROOT (default /var/lib/zivedi), enables the\n"
    "provider and prints each of its records as one line: local time, level, text.\n"
    "Runs until Ctrl-C or SIGTERM (it disables the provider first) or until --count\n"
    "records came in.\n"
    "\n"
    "  --level N        the level to enable, 0-255 (default 4)\n"
    "                   2 errors, 3 details, 4 also Enter!/Leave!\n"
    "  --provider GUID  the provider's control GUID\n"
    "                   (default: the module's, %s)\n"
    "  --name SESSION   the session's name, 1-64 of A-Z a-z 0-9 . _ - (default zivedi-trace)\n"
    "  --output FILE    also keeps the raw records in FILE\n"
    "  --count N        stops after N records\n"
    "  --buffer BYTES   how much a provider may write ahead of this reader\n"
    "                   (default %u, %u to %u)\n"
    "  --decode FILE    prints the records of a file written with --output;\n"
    "                   exit code 1 when one of them is malformed\n"
    "\n"
    "Exit codes: 0 done, 1 failure, 2 usage error.\n";

std::string HelpText() {
  char text[sizeof kUsage + 128];
  std::snprintf(text, sizeof text, kUsage, os::GuidText(tr::kModuleControlGuid).c_str(),
                kDefaultBuffer, os::TraceSession::kMinBufferBytes,
                os::TraceSession::kMaxBufferBytes);
  return text;
}

const zivedi::tool::Cli kCli("zivedi-trace", HelpText());

int UsageError(const std::string& what) { return kCli.UsageError(what); }

// Takes decimal digits only. The first character is tested because strtoul would skip blanks and
// accept a sign, turning -1 into a huge number. With a max of 255, "255" passes while "256" and
// "25x" fail and leave *value as it was.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != 0 || v > max) return false;
  *value = v;
  return true;
}

// Keeps one event on one line, whatever its text holds.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // As unsigned char, UTF-8 bytes from 0x80 up stay out of the test for control characters, where
  // a signed char would be negative. They pass unchanged, as does a tab, while byte 0x1B becomes
  // the four characters \x1B.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 && c != '\t') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The record's line, or why it is not one. False when it does not decode.
bool Describe(const std::uint8_t* bytes, std::size_t size, std::string* line) {
  tr::Record record;
  std::string error;
  if (!tr::Decode(bytes, size, &record, &error)) {
    *line = error;
    return false;
  }
  *line = OneLine(tr::FormatLine(record));
  return true;
}

// Flushes after each line, so that a reader on a pipe sees a record as soon as it is shown.
void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Decode(const char* path) {
  std::string bytes, why;
  if (!zivedi::tool::ReadWholeFile(path, &bytes, &why)) return kCli.Failure("cannot read " + why);
  const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  if (data.size() < sizeof kFileMagic || std::memcmp(data.data(), kFileMagic, sizeof kFileMagic)) {
    std::fprintf(stderr, "zivedi-trace: %s: %snot a file of zivedi-trace records\n", path,
                 data.empty() ? "the file is empty, " : "");
    return 1;
  }
  int rc = 0;
  std::size_t offset = sizeof kFileMagic;
  while (offset < data.size()) {
    const std::size_t left = data.size() - offset;
    const std::size_t size = left < 2 ? 0 : data[offset] | data[offset + 1] << 8;
    if (size < 2 || size > left) {
      // Without a Size that fits, the records after it cannot be found.
      std::fprintf(stderr,
                   "zivedi-trace: %s: malformed record at offset %zu: Size %zu with %zu bytes "
                   "left in the file\n",
                   path, offset, size, left);
      return 1;
    }
    std::string line;
    if (Describe(data.data() + offset, size, &line)) {
      PrintLine(line);
    } else {
      std::fprintf(stderr, "zivedi-trace: %s: malformed record at offset %zu: %s\n", path,
                   offset, line.c_str());
      rc = 1;
    }
    offset += size;
  }
  return rc;
}

// Set by the waiting thread and polled by Trace. Both are globals because that thread is detached
// and must not refer to Trace's locals.
std::atomic<bool> g_stop{false};
std::atomic<const char*> g_stop_reason{nullptr};

// The defaults apply to options that were not given. output points into argv, which lasts for the
// whole run.
struct Options {
  unsigned long level = 4;
  os::Guid provider = tr::kModuleControlGuid;
  std::string name = "zivedi-trace";
  const char* output = nullptr;
  unsigned long count = 0;  // 0: no limit
  unsigned long buffer = kDefaultBuffer;
};

int Trace(const Options& o) {
  // Before any thread starts: then a stop request reaches only the thread that waits for it.
  os::PrepareForStopRequest();
  std::thread([] {
    g_stop_reason = os::WaitForStopRequest();
    g_stop = true;
  }).detach();

  FILE* out = nullptr;
  if (o.output) {
    out = std::fopen(o.output, "wb");
    if (!out || std::fwrite(kFileMagic, sizeof kFileMagic, 1, out) != 1 || std::fflush(out)) {
      std::fprintf(stderr, "zivedi-trace: cannot write %s: %s\n", o.output, std::strerror(errno));
      return 1;
    }
  }
  const std::string guid = os::GuidText(o.provider);
  os::TraceSession session;
  os::ErrorCode rc = session.Start(o.name, static_cast<std::uint32_t>(o.buffer));
  if (rc != os::kErrorSuccess) {
    if (rc == os::kErrorAlreadyExists) {
      std::fprintf(stderr, "zivedi-trace: a session named %s is running already; choose "
                   "another name with --name\n", o.name.c_str());
    } else if (rc == os::kErrorInvalidParameter) {
      std::fprintf(stderr, "zivedi-trace: %s is not a session name: use 1 to 64 of "
                   "A-Z a-z 0-9 . _ -\n", o.name.c_str());
    } else {
      kCli.Failure("cannot start session " + o.name, rc);
    }
    return 1;
  }
  rc = session.Enable(o.provider, static_cast<std::uint8_t>(o.level));
  if (rc != os::kErrorSuccess) {
    return kCli.Failure("cannot enable " + guid, rc);
  }
  std::fprintf(stderr, "zivedi-trace: session %s enabled %s at level %lu\n", o.name.c_str(),
               guid.c_str(), o.level);
  std::fflush(stderr);

  int exit_code = 0;
  unsigned long seen = 0;
  std::vector<std::uint8_t> record;
  // Shows one record; false when it cannot be kept in the output file.
  auto show = [&] {
    ++seen;
    if (out && (std::fwrite(record.data(), record.size(), 1, out) != 1 || std::fflush(out))) {
      std::fprintf(stderr, "zivedi-trace: cannot write %s: %s\n", o.output, std::strerror(errno));
      exit_code = 1;
      return false;
    }
    std::string line;
    if (!Describe(record.data(), record.size(), &line)) {
      line = "zivedi-trace: a record of " + std::to_string(record.size()) +
             " bytes that does not decode: " + line;
    }
    PrintLine(line);
    return true;
  };
  auto more = [&] { return o.count == 0 || seen < o.count; };
  while (!g_stop && more()) {
    rc = session.Next(kPollMs, &record);
    if (rc == os::kErrorTimeout) continue;
    if (rc != os::kErrorSuccess) {
      kCli.Failure("reading the session failed", rc);
      exit_code = 1;
      break;
    }
    if (!show()) break;
  }
  session.Disable(o.provider);
  // What was written before the provider heard of the disable is still shown.
  while (exit_code == 0 && more() && session.Next(0, &record) == os::kErrorSuccess && show()) {
  }
  session.Stop();
  if (out) std::fclose(out);
  const char* why = g_stop_reason.load();
  std::fprintf(stderr, "zivedi-trace: stopped (%s) after %lu records\n",
               why ? why : exit_code ? "error" : "count reached", seen);
  return exit_code;
}

int Run(const zivedi::tool::Cli& cli, const std::vector<std::string>& args) {
  Options o;
  const char* decode = nullptr;
  const std::size_t argc = args.size();
  for (std::size_t i = 0; i < argc; i += 2) {  // every option takes a value
    const std::string& arg = args[i];
    if (zivedi::tool::Cli::IsHelp(arg)) return cli.Help();
    const char* value = i + 1 < argc ? args[i + 1].c_str() : nullptr;
    bool ok = value != nullptr;
    if (arg == "--level") {
      ok = ok && ParseUnsigned(value, 255, &o.level);
    } else if (arg == "--provider") {
      ok = ok && os::ParseGuid(value, &o.provider);
    } else if (arg == "--name") {
      ok = ok && *value;
      if (ok) o.name = value;
    } else if (arg == "--output") {
      o.output = value;
    } else if (arg == "--count") {
      ok = ok && ParseUnsigned(value, 0xFFFFFFFFul, &o.count) && o.count > 0;
    } else if (arg == "--buffer") {
      ok = ok && ParseUnsigned(value, os::TraceSession::kMaxBufferBytes, &o.buffer) &&
           o.buffer >= os::TraceSession::kMinBufferBytes;
    } else if (arg == "--decode") {
      decode = value;
    } else {
      return UsageError(zivedi::tool::Cli::IsOption(arg) ? "unknown option " + arg
                                                         : "unexpected argument " + arg);
    }
    if (!ok) {
      return UsageError(value ? arg + " does not take " + value : arg + " needs a value");
    }
  }
  if (decode) {
    if (argc != 2) return UsageError("--decode takes no other option");
    return Decode(decode);
  }
  if (!zivedi::tool::MachineRootReady(cli)) return zivedi::tool::kExitFailure;
  return Trace(o);
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
