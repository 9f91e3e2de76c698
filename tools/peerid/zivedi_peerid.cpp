// zivedi-peerid: the peer identifier this machine reports, built and stored by the module's
// own code exactly as its first statistics request would, with the stored record decoded.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/profile.h"
#include "peerid/peer_id.h"
#include "tool.h"

#ifndef _WIN32
#include <filesystem>
#include <system_error>

#include "os_posix/hardware.h"
#include "os_posix/small_file.h"
#endif

namespace {

// The product flag of the module's statistics.
constexpr std::uint32_t kStatisticsFlags = 0x800000;

const zivedi::tool::Cli kCli(
    "zivedi-peerid",
    "usage: zivedi-peerid [--flags N] [--json]\n"
    "  Prints the peer identifier of this machine (built and stored as the module does),\n"
    "  where its store file is, and the stored record decoded.\n"
    "  --flags N   the product flags (default 0x800000, the statistics' own); decimal or 0x..\n"
    "  --json      one JSON object instead of lines\n"
    "Exit codes: 0 an identifier was built, 1 none could be (one line on standard error says\n"
    "why), 2 usage error.\n");

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ReadKey(const std::string& file, const char* key, bool* present) {
  char buf[2048] = {};
  const char* absent = "\x01";
  os::GetPrivateProfileStringA("peerid", key, absent, buf, sizeof buf, file.c_str());
  *present = std::strcmp(buf, absent) != 0;
  return *present ? buf : "";
}

int Run(const zivedi::tool::Cli& cli, const std::vector<std::string>& args) {
  zivedi::tool::Parsed parsed;
  std::string error;
  if (!zivedi::tool::ParseArgs(args, {"--json"}, {"--flags"}, &parsed, &error)) {
    return cli.UsageError(error);
  }
  if (!parsed.operands.empty()) return cli.UsageError("unexpected argument " + parsed.operands[0]);
  std::uint32_t flags = kStatisticsFlags;
  bool json = false;
  for (const auto& [option, value] : parsed.options) {
    if (option == "--json") {
      json = true;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    if (value.empty() || *end || errno || v > 0xFFFFFFFFull || value[0] == '-') {
      return cli.UsageError("--flags takes a 32-bit number, not \"" + value + "\"");
    }
    flags = static_cast<std::uint32_t>(v);
  }
  if (!zivedi::tool::MachineRootReady(cli)) return zivedi::tool::kExitFailure;
#ifndef _WIN32
  // The module takes a description that is no regular file of at most 1 MiB for none and
  // reads the kernel's hardware instead: say so rather than show that machine.
  const std::string hardware = os::posix::HardwareDescriptionPath();
  std::string problem = zivedi::tool::ExistingFileProblem(hardware);
  std::error_code ec;
  if (problem.empty() && std::filesystem::file_size(hardware, ec) > os::posix::kMaxSmallFile &&
      !ec) {
    problem = "is larger than " + std::to_string(os::posix::kMaxSmallFile) + " bytes";
  }
  if (!problem.empty()) return cli.Failure(hardware + ": " + problem);
#endif

  char id[zivedi::kPeerIdLength + 1] = {};
  std::uint32_t length = zivedi::kPeerIdLength;
  const std::int32_t rc = zivedi::GetPeerId(id, &length, flags);
  const std::string store = zivedi::GetStoreFile();
  std::string shown = store;  // as a person types it
#ifndef _WIN32
  for (char& c : shown) {
    if (c == '\\') c = '/';
  }
#endif
  if (const std::string problem = zivedi::tool::ExistingFileProblem(shown);
      !problem.empty()) {
    cli.Warn("the store file " + shown + " " + problem + ": the identifier is not kept");
  }
  bool has_record = false, has_rand = false;
  const std::string stored = ReadKey(store, "computer", &has_record);
  const std::string rand = ReadKey(store, "rand", &has_rand);
  zivedi::ComputerRecord record;
  bool readable = has_record;
  try {
    if (has_record) record = zivedi::DecodeComputerRecord(stored);
  } catch (const std::length_error&) {
    readable = false;
  }
  // The machine code came from "rand" when a valid one is stored and it is the code in use.
  const bool from_rand = has_rand && rand.size() == 3 && rand != "000" && record.hash == rand;

  if (json) {
    std::printf(
        "{\"result\":%d,\"peerid\":%s,\"flags\":%u,\"store\":%s,\"record\":%s,"
        "\"serial\":%s,\"mac\":%s,\"hash\":%s,\"rand\":%s,\"rand_used\":%s}\n",
        rc, rc == 0 ? Json(id).c_str() : "null", flags, Json(shown).c_str(),
        has_record ? (readable ? "true" : "\"damaged\"") : "false", Json(record.serial).c_str(),
        Json(record.mac).c_str(), Json(record.hash).c_str(),
        has_rand ? Json(rand).c_str() : "null", from_rand ? "true" : "false");
  } else {
    if (rc == 0) {
      std::printf("peer id:      %s (flags 0x%X)\n", id, flags);
    } else {
      std::printf("peer id:      none (GetPeerId returned %d)\n", rc);
    }
    std::printf("store file:   %s\n", shown.c_str());
    if (!has_record) {
      std::printf("record:       none\n");
    } else if (!readable) {
      std::printf("record:       damaged\n");
    } else {
      std::printf("serial:       %s\nmac:          %s\nmachine code: %s%s\n",
                  record.serial.c_str(), record.mac.c_str(), record.hash.c_str(),
                  from_rand ? " (random, stored as \"rand\")" : "");
    }
  }
  std::fflush(stdout);
  if (rc != 0) {
    return cli.Failure("no peer identifier: GetPeerId returned " + std::to_string(rc) +
                       " (store file " + shown + ")");
  }
  return zivedi::tool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }
