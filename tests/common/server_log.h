#pragma once
// The requests zivedi-server printed, one line each ("TIME PORT METHOD PATH STATUS BYTES
// key=value ..."), read from the file its end-to-end script names in ZIVEDI_TEST_SERVER_LOG.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zivedi::testing {

struct ServerRequest {
  int port = 0;
  std::map<std::string, std::string> query;  // values as printed ("" for an empty one)
  std::string line;
};

inline std::string ServerLogPath() {
  const char* p = std::getenv("ZIVEDI_TEST_SERVER_LOG");
  return p ? p : "";
}

// The log's size now: requests after it are a test's own.
inline std::streamoff ServerLogEnd() {
  std::ifstream in(ServerLogPath(), std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

inline std::vector<ServerRequest> ServerRequestsSince(std::streamoff from) {
  std::vector<ServerRequest> out;
  std::ifstream in(ServerLogPath(), std::ios::binary);
  in.seekg(from);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string time, method, path, status, bytes;
    ServerRequest r;
    if (!(words >> time >> r.port >> method >> path >> status >> bytes)) continue;
    for (std::string pair; words >> pair;) {
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos) r.query[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    r.line = line;
    out.push_back(std::move(r));
  }
  return out;
}

// Waits (at most 20 s) until `count` requests came after `from`.
inline std::vector<ServerRequest> AwaitServerRequests(std::streamoff from, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<ServerRequest> got = ServerRequestsSince(from);
    if (got.size() >= count || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zivedi::testing
