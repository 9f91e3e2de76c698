// The module's side of the monitor service's pipes, for the end-to-end tests: announces a
// channel, sends a subscription and sub-URL filters, then prints every notification that
// arrives on the callback pipe, one line each, until it has the number it was told to expect.
//   zivedi-test-pipe-manager-client [--pipe NAME] [--channel ID] [--expect N] [--seconds S]
//                                   [--hold] [--errors]
// NAME is the service's pipe (the product's by default). The packets are sent by the manager's
// own thread, later: with --hold the client stays, once it has printed what it received, until
// its standard input ends, so that whoever checks what the service read can do so first.
// With --errors every failure record of the trace log is printed as "trace: LINE".
// Exit code 0 when N notifications arrived in time, 2 when Initialize failed (its code is
// printed), 3 on a time-out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ZIVEDICommon/ClientManagerText.h"
#include "ZIVEDICommon/ClientNamedPipe.h"
#include "ZIVEDIIPC/ipc_protocol.h"
#include "os/error.h"
#include "os/message.h"
#include "end_process.h"
#include "os/thread.h"
#include "os/time.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "support/trace_logger.h"
#include "trace_record.h"

namespace {

std::atomic<int> g_received{0};

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void Notified(const char16_t*) {}

// A trace session of the client's own, enabled for failures only.
namespace errors {
std::uint32_t Register(os::TraceControlCallback, void*, const os::Guid&, const os::Guid&,
                       os::TraceHandle* handle) {
  *handle = 1;
  return 0;
}
std::uint32_t Unregister(os::TraceHandle) { return 0; }
os::TraceHandle LoggerHandle(void*) { return 1; }
std::uint8_t EnableLevel(os::TraceHandle) { return zivedi::kTraceError; }
std::uint32_t Event(os::TraceHandle, void* record) {
  const auto* p = static_cast<const std::uint8_t*>(record);
  zivedi::trace_record::Record r;
  std::string why;
  if (zivedi::trace_record::Decode(p, static_cast<std::size_t>(p[0] | p[1] << 8), &r, &why)) {
    std::printf("trace: %s\n", zivedi::trace_record::FormatLine(r).c_str());
  }
  return 0;
}
void Print(const char*) {}
const zivedi::TraceCalls kCalls = {&Register, &Unregister, &LoggerHandle, &EnableLevel,
                                   &Event,    &os::GetLocalTime, &Print};

void Install() {
  static zivedi::TraceLogger* logger = new zivedi::TraceLogger(kCalls);  // outlives every thread
  std::uint32_t reserved = 0;
  int buffer = 0;
  zivedi::TraceLogger::ControlCallback(os::kWmiEnableEvents, logger, &reserved, &buffer);
  zivedi::SetProcessTraceLogger(logger);
}
}  // namespace errors

// Every browser resolves to a made-up key and device path.
bool Lookup(const std::u16string& name, std::u16string& key, std::u16string& id) {
  key = u"{key-" + name + u"}";
  id = u"\\device\\harddiskvolume1\\" + name + u".exe";
  return true;
}

void Send(zivedi::CNamedPipeManager& m, const std::u16string& text, std::int32_t type) {
  std::uint32_t size = 0;
  auto body = zivedi::ToUtf16LeBody(text, false, &size);
  std::printf("send type %d: %d bytes, result %d\n", type, static_cast<int>(size),
              m.SendDataToServer(body.get(), static_cast<std::int32_t>(size), type));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::u16string channel = u"ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}";
  zivedi::CNamedPipeManager::Settings settings;
  int expect = 1, seconds = 60;
  bool hold = false;
  for (int i = 1; i < argc; i += 2) {
    if (!std::strcmp(argv[i], "--hold")) {
      hold = true;
      --i;
    } else if (!std::strcmp(argv[i], "--errors")) {
      errors::Install();
      --i;
    } else if (i + 1 >= argc) {
      break;
    } else if (!std::strcmp(argv[i], "--pipe")) {
      settings.serverPipeName = u"\\\\.\\pipe\\" + zivedi::Utf8StringToWstring(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--channel")) channel = zivedi::Utf8StringToWstring(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--expect")) expect = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }

  std::atomic<os::ThreadId> sink{0};
  std::thread([&sink] {
    os::Message m;
    os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
    sink = os::GetCurrentThreadId();
    while (os::GetMessage(&m, os::kNullWindow, zivedi::kMsgFirst, zivedi::kMsgLast) > 0) {
      if (m.message != zivedi::kMsgDataCallBack) continue;
      std::unique_ptr<char[]> body(reinterpret_cast<char*>(m.lParam));
      std::string session, information;
      const bool ok = zivedi::SplitSessionIdAndInformationByRecvData(
          body.get(), static_cast<std::uint32_t>(std::strlen(body.get())), session, information);
      std::printf("notification %s: session=%s information=%s\n", ok ? "ok" : "malformed",
                  session.c_str(), Escaped(information).c_str());
      ++g_received;
    }
  }).detach();
  while (!sink) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The waits keep the product's values: 20 s for a busy pipe, 10 s before a reopening.
  zivedi::CNamedPipeManager& manager = *new zivedi::CNamedPipeManager(settings);
  const std::int32_t rc = manager.Initialize(sink, channel);
  std::printf("Initialize: %d (last error %u)\n", rc, static_cast<unsigned>(os::GetLastError()));
  if (rc != 0) {
    std::fflush(stdout);
    zivedi::testing::EndProcess(2);
  }
  zivedi::SubscribeContext context;
  context.m_strSessionId = channel;
  context.m_bEnable = true;
  context.m_processVector = {u"chrome", u"firefox"};
  context.m_filtersMap = {{u"mime", {u"application/zip", u"application/x-msdownload"}},
                          {u"extblacklist", {u"exe", u"zip"}},
                          {u"minsize", {u"1024"}}};
  context.m_cbFieldList = {u"url", u"filename", u"processname"};
  context.m_fncb = &Notified;
  Send(manager, zivedi::SerializeContextToWstring(channel, context, &Lookup),
       zivedi::kPacketSubscription);
  std::u16string filters;
  zivedi::BuildSubUrlFilterMessage(channel, {{u"chrome", {u"*/download/*", u"*.php?file="}}},
                                   &Lookup, &filters);
  Send(manager, filters, zivedi::kPacketSubUrlFilter);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (g_received < expect && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int got = g_received;
  std::printf("received %d of %d\n", got, expect);
  std::fflush(stdout);
  while (hold && std::getchar() != EOF) {
  }
  // The manager's threads run on; leave without tearing down what they use.
  zivedi::testing::EndProcess(got >= expect ? 0 : 3);
}
