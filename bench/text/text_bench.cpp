// Base64 against OpenSSL's EVP_EncodeBlock, UTF-8 to UTF-16 against iconv with a cached
// descriptor. Each pair runs in the same process; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "os/codepage.h"
#include "support/text.h"

namespace {

// The fixed seed gives both encoders identical input in every run. Each 32-bit draw is cut to its
// low byte.
std::vector<unsigned char> RandomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void Base64Ours(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto src = RandomBytes(n);
  std::vector<char> dst(zivedi::Base64EncodedSize(static_cast<std::int32_t>(n)));
  for (auto _ : state) {
    zivedi::Base64Encode(static_cast<std::int32_t>(n), src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the output buffer is read here, so it cannot drop the encoder's
    // writes.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Base64OpenSsl(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto src = RandomBytes(n);
  // EVP_EncodeBlock writes four characters per started group of three bytes, then a NUL. For 8192
  // bytes that is 2731 groups, so dst needs 10,925 bytes.
  std::vector<unsigned char> dst(zivedi::Base64EncodedSize(static_cast<std::int32_t>(n)));
  for (auto _ : state) {
    EVP_EncodeBlock(dst.data(), src.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Mixed ASCII and Chinese, cut at a character boundary at or below n bytes.
std::string MixedText(std::size_t n) {
  const std::string piece =
      "Download <file name=\"\xE4\xB8\x8B\xE8\xBD\xBD\xE7\xAE\xA1\xE7\x90\x86\">"
      "\xE9\x85\x8D\xE7\xBD\xAE\xE6\x96\x87\xE4\xBB\xB6 config.ini ok; "
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 12345\n";
  std::string s;
  while (s.size() < n) s += piece;
  // Steps back over continuation bytes (10xxxxxx) to the character's first byte, which resize then
  // drops too. The piece is 82 bytes long: n = 100 falls on an ASCII letter and stays 100, while n
  // = 1,048,576 falls on the second byte of a character and becomes 1,048,575. If s.size() equals
  // n, s[n] is the NUL and nothing moves.
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

void Utf8Ours(benchmark::State& state) {
  const std::string in = MixedText(static_cast<std::size_t>(state.range(0)));
  // One unit per input byte is always enough: sequences of one to three bytes become one UTF-16
  // unit, and four bytes become two.
  std::vector<char16_t> out(in.size());
  for (auto _ : state) {
    int n = os::MultiByteToWideChar(os::kCodePageUtf8, 0, in.data(), static_cast<int>(in.size()),
                                    out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The whole library call: measure, allocate, convert.
void Utf8StringOurs(benchmark::State& state) {
  const std::string in = MixedText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::u16string w = zivedi::Utf8StringToWstring(in);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Utf8Iconv(benchmark::State& state) {
  const std::string in = MixedText(static_cast<std::size_t>(state.range(0)));
  std::vector<char16_t> out(in.size());
  // Opened once, outside the loop, so the converter lookup is not timed. Naming the byte order
  // keeps iconv from writing a byte order mark.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    // iconv advances both pointers and counts both sizes down, so all four are set again each
    // time; otherwise the second iteration would have no input left. The sizes are in bytes, hence
    // the sizeof for the output.
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = reinterpret_cast<char*>(out.data());
    size_t ol = out.size() * sizeof(char16_t);
    // Puts the descriptor back in its initial state before it is reused.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The arguments become part of the run names, 8192 and 1048576 here, and main looks the results up
// by those names. Changing a size means changing the names there too.
BENCHMARK(Base64Ours)->Arg(8 << 10)->Arg(1 << 20);
BENCHMARK(Base64OpenSsl)->Arg(8 << 10)->Arg(1 << 20);
BENCHMARK(Utf8Ours)->Arg(100)->Arg(1 << 20);
BENCHMARK(Utf8StringOurs)->Arg(100)->Arg(1 << 20);
BENCHMARK(Utf8Iconv)->Arg(100)->Arg(1 << 20);

// Keeps each run's throughput to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the rate that SetBytesProcessed produced under the full run name, such as
  // Base64Ours/8192. A later run with the same name replaces it. The base call prints the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // These are throughputs, so higher is better and required is a minimum. For example, 3.0 GB/s
  // against 3.2 GB/s is 0.9375, printed as 0.94x and "ok" for a required 0.9. Nothing is printed
  // when a run was filtered out or the anchor's rate is zero.
  void Ratio(const char* label, const std::string& ours, const std::string& anchor,
             double required) const {
    auto a = rate_.find(ours);
    auto b = rate_.find(anchor);
    if (a == rate_.end() || b == rate_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    if (required > 0)
      std::printf("ratio %-34s %6.2fx  (required %.2fx) %s\n", label, ratio, required,
                  ratio >= required ? "ok" : "BELOW");
    else
      std::printf("ratio %-34s %6.2fx  (for information)\n", label, ratio);
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left is a mistyped option and
  // ends the program before any run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("base64 8 KB vs EVP_EncodeBlock", "Base64Ours/8192", "Base64OpenSsl/8192", 0.9);
  reporter.Ratio("base64 1 MB vs EVP_EncodeBlock", "Base64Ours/1048576", "Base64OpenSsl/1048576",
                 0.9);
  reporter.Ratio("utf8->utf16 100 B vs iconv", "Utf8Ours/100", "Utf8Iconv/100", 2.5);
  reporter.Ratio("utf8->utf16 1 MB vs iconv", "Utf8Ours/1048576", "Utf8Iconv/1048576", 2.5);
  // The whole call also measures and allocates, which the iconv anchor does not.
  reporter.Ratio("Utf8StringToWstring 100 B vs iconv", "Utf8StringOurs/100", "Utf8Iconv/100", 0);
  reporter.Ratio("Utf8StringToWstring 1 MB vs iconv", "Utf8StringOurs/1048576",
                 "Utf8Iconv/1048576", 0);
  benchmark::Shutdown();
  return 0;
}
