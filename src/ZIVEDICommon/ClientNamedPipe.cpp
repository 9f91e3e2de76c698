#include "ZIVEDICommon/ClientNamedPipe.h"
#include "ZIVEDICommon/post_waiting.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "ZIVEDICommon/ClientManagerText.h"
#include "ZIVEDIIPC/ipc_data.h"
#include "ZIVEDIIPC/ipc_protocol.h"
#include "os/error.h"
#include "os/event.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\ClientNamedPipe";

// Read by every receiving thread, which gets only its pipe instance.
std::atomic<os::ThreadId> g_nDataCallBackThreadId{0};

constexpr std::uint32_t kPipeBufferSize = 512;
constexpr std::uint32_t kMaxRetryTimes = 3;

bool IsUsableHandle(os::RawHandle h) { return h != os::kNullHandle && h != os::kInvalidHandle; }

void* HandleArg(os::RawHandle h) { return reinterpret_cast<void*>(h); }

}  // namespace

CNamedPipeManager::CNamedPipeManager() : CNamedPipeManager(Settings{}) {}

CNamedPipeManager::CNamedPipeManager(Settings settings) : m_settings(std::move(settings)) {}

// The sending thread may still write on the service pipe: it stays open for the process.
CNamedPipeManager::~CNamedPipeManager() { m_hPipe.release(); }

CNamedPipeManager& CNamedPipeManager::GetInstance() {
  static CNamedPipeManager instance;
  return instance;
}

std::int32_t CNamedPipeManager::Initialize(os::ThreadId nDataCallBackThreadId,
                                           std::u16string strChannelId) {
  constexpr const char16_t* kOp = u"CNamedPipeManager::Initialize";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (m_bInitialized) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"Is Already Initialized!");
    return 0;
  }
  if (strChannelId.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"strChannelId is strChannelId!");
    return 1;
  }
  if (nDataCallBackThreadId == 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"0 == nDataCallBackThreadId!");
    return 2;
  }
  m_strPipeName = kPipeNamePrefix + strChannelId;
  m_strChannelId = std::move(strChannelId);
  g_nDataCallBackThreadId = nDataCallBackThreadId;
  m_bInitialized = true;

  os::UniqueHandle server = os::CreateThread(&CreateNamedPipeThreadFunc, this);
  if (!server) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"_beginthreadex failed!");
    return 3;
  }
  server.reset();

  {
    // The sending thread sets it before it takes its first message. Closed on every way out and
    // once the thread is ready, before the service pipe is opened.
    const os::UniqueHandle ready = os::CreateEvent(true, false);
    if (!ready) {
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
      return 4;
    }
    m_hReadyEvent = ready.get();
    os::ThreadId send_id = 0;
    os::UniqueHandle sender = os::CreateThread(&SendDataToServerThreadFunc, this, &send_id);
    if (!sender) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"_beginthreadex failed!");
      m_hReadyEvent = os::kNullHandle;
      return 5;
    }
    m_nSendThreadId = send_id;
    sender.reset();

    const bool started = os::WaitForSingleObject(ready.get(), os::kInfinite) == os::kWaitObject0;
    m_hReadyEvent = os::kNullHandle;
    if (!started) return 6;
  }

  os::RawHandle pipe = ConnectServerNamedPipe();
  if (pipe == os::kInvalidHandle) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"ConnectServerNamedPipe failed!");
    return 7;
  }
  if (!NoticeConnect(pipe)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NoticeConnect failed!");
    return 8;
  }
  return 0;
}

std::int32_t CNamedPipeManager::SendDataToServer(const void* data, std::int32_t bufLen,
                                                 std::int32_t type) {
  constexpr const char16_t* kOp = u"CNamedPipeManager::SendDataToServer";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!m_bInitialized) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"Is need to Initialize!");
    return 1;
  }
  if (!data || bufLen <= 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == data || bufLen <= 0!");
    return 2;
  }
  std::unique_ptr<std::uint8_t[]> body(new (std::nothrow) std::uint8_t[bufLen]);
  std::unique_ptr<PacketHeader> header(new (std::nothrow) PacketHeader{});
  std::unique_ptr<PacketData> packet(new (std::nothrow) PacketData);
  if (!body || !header || !packet) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == body!");
    return 3;
  }
  std::memcpy(body.get(), data, static_cast<std::size_t>(bufLen));
  PackageHeader(header.get(), bufLen, type);
  PackageData(packet.get(), std::move(header), std::move(body));
  if (os::PostThreadMessage(m_nSendThreadId, kMsgSendPacket, 0,
                            reinterpret_cast<std::intptr_t>(packet.get()))) {
    static_cast<void>(packet.release());  // the sending thread owns it now
  } else {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
  }
  return 0;
}

bool CNamedPipeManager::NoticeConnect(os::RawHandle hPipe) {
  constexpr const char16_t* kOp = u"CNamedPipeManager::NoticeConnect";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!IsUsableHandle(hPipe)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__,
             u"NULL == hPipe || INVALID_HANDLE_VALUE == hPipe!");
    return false;
  }
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> body = ToUtf16LeBody(m_strChannelId, true, &size);
  if (!body) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == body!");
    return false;
  }
  SendDataToServer(body.get(), static_cast<std::int32_t>(size), kPacketConnectNotice);
  return true;
}

os::RawHandle CNamedPipeManager::ConnectServerNamedPipe() {
  constexpr const char16_t* kOp = u"CNamedPipeManager::ConnectServerNamedPipe";
  TraceScope scope(kUnit, kOp, __LINE__);
  os::UniqueHandle pipe;
  for (;;) {
    // Identification only: whoever serves this name may learn who we are, never act as us.
    pipe = os::CreateFile(m_settings.serverPipeName, os::kGenericRead | os::kGenericWrite, 0,
                          os::kOpenExisting, os::kSecuritySqosPresent | os::kSecurityIdentification);
    const os::ErrorCode error = os::GetLastError();
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"hPipe:%d\n", pipe.get());
    if (pipe) break;
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"CreateFile failed! error = %d", error);
    if (error != os::kErrorPipeBusy) {
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", error);
      break;
    }
    if (!os::WaitNamedPipe(m_settings.serverPipeName, m_settings.busyWaitMs)) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__,
               u"Could not open pipe: 20 second wait timed out.");
      break;
    }
  }
  // The manager keeps it; the sending thread alone closes it again.
  const os::RawHandle raw = pipe.get();
  UpdataNamedPipe(std::move(pipe));
  return raw;
}

os::RawHandle CNamedPipeManager::ReConnectServerNamedPipe() {
  constexpr const char16_t* kOp = u"CNamedPipeManager::ReConnectServerNamedPipe";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (m_nRetryTimes > kMaxRetryTimes) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"m_nRetryTimes > 3!");
    return os::kInvalidHandle;
  }
  CloseNamedPipe();
  os::Sleep(m_settings.reconnectPauseMs);
  os::RawHandle pipe = ConnectServerNamedPipe();
  if (pipe != os::kInvalidHandle) {
    m_nRetryTimes = 0;
  } else {
    ++m_nRetryTimes;
  }
  return pipe;
}

bool CNamedPipeManager::CreateServerNamedPipe(const char16_t* lpszPipeName) {
  constexpr const char16_t* kOp = u"CNamedPipeManager::CreateServerNamedPipe";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!lpszPipeName) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == lpszPipeName!");
    return false;
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"lpszPipeName:%s", lpszPipeName);
  bool connected = false;
  bool first = true;
  // An instance given up on stays open until the next one exists, so that the name is never
  // free for someone else to take over.
  os::UniqueHandle given_up;
  for (;;) {
    // The first instance must create the name: if someone else holds it, serve nothing.
    const std::uint32_t open_mode =
        os::kPipeAccessDuplex | (first ? os::kFileFlagFirstPipeInstance : 0);
    os::UniqueHandle pipe = os::CreateNamedPipe(
        lpszPipeName, open_mode,
        os::kPipeTypeByte | os::kPipeReadmodeByte | os::kPipeWait | os::kPipeRejectRemoteClients,
        os::kPipeUnlimitedInstances, kPipeBufferSize, kPipeBufferSize, 0,
        os::PipeSecurity::kServiceAccounts);
    given_up.reset();
    if (!pipe) {
      const os::ErrorCode error = os::GetLastError();
      // Someone else serves the name: wait until it is free again rather than go deaf for
      // the life of the process.
      if (first && (error == os::kErrorAccessDenied || error == os::kErrorPipeBusy)) {
        TraceLog(kUnit, kOp, kTraceError, __LINE__,
                 u"lpszPipeName is held by another process! errorid=%u", error);
        os::Sleep(m_settings.reconnectPauseMs);
        continue;
      }
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", error);
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"hPipe is  INVALID_HANDLE_VALUE!");
      return connected;
    }
    first = false;
    connected = os::ConnectNamedPipe(pipe.get()) || os::GetLastError() == os::kErrorPipeConnected;
    if (!connected) {
      const os::ErrorCode error = os::GetLastError();
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", error);
      // A client that connected and closed again before we looked costs only its instance;
      // giving up here would leave the callback pipe unserved for good.
      if (error == os::kErrorNoData) {
        given_up = std::move(pipe);
        continue;
      }
      return false;
    }
    // Notifications end in launching a program as the desktop user: only the system account,
    // an administrator or our own account may deliver them.
    if (!os::IsPipeClientTrusted(pipe.get())) {
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"IsPipeClientTrusted failed!");
      given_up = std::move(pipe);
      continue;
    }
    os::UniqueHandle receiver =
        os::CreateThread(&RecvDataFromServerThreadFunc, HandleArg(pipe.get()));
    if (receiver) {
      pipe.release();  // the receiving thread's now
    } else {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"_beginthreadex failed!");
    }
  }
}

os::RawHandle CNamedPipeManager::GetConnectedPipeHandle() {
  constexpr const char16_t* kOp = u"CNamedPipeManager::GetConnectedPipeHandle";
  TraceScope scope(kUnit, kOp, __LINE__);
  std::lock_guard<std::mutex> hold(m_cs);
  return m_hPipe.get();
}

void CNamedPipeManager::UpdataNamedPipe(os::UniqueHandle hPipe) {
  constexpr const char16_t* kOp = u"CNamedPipeManager::UpdataNamedPipe";
  TraceScope scope(kUnit, kOp, __LINE__);
  std::lock_guard<std::mutex> hold(m_cs);
  m_hPipe = std::move(hPipe);
}

void CNamedPipeManager::CloseNamedPipe() {
  constexpr const char16_t* kOp = u"CNamedPipeManager::CloseNamedPipe";
  TraceScope scope(kUnit, kOp, __LINE__);
  os::UniqueHandle taken;
  {
    std::lock_guard<std::mutex> hold(m_cs);
    taken = std::exchange(m_hPipe, os::UniqueHandle(os::kInvalidHandle));
  }
}

std::uint32_t CNamedPipeManager::CreateNamedPipeThreadFunc(void* pThis) {
  TraceLog(kUnit, u"CNamedPipeManager::CreateNamedPipeThreadFunc", kTraceEnterLeave, __LINE__,
           u"Enter!");
  if (auto* self = static_cast<CNamedPipeManager*>(pThis)) {
    self->CreateServerNamedPipe(self->m_strPipeName.c_str());
  }
  return 0;
}

std::uint32_t CNamedPipeManager::SendDataToServerThreadFunc(void* pThis) {
  constexpr const char16_t* kOp = u"CNamedPipeManager::SendDataToServerThreadFunc";
  TraceLog(kUnit, kOp, kTraceEnterLeave, __LINE__, u"Enter!");
  os::Message msg;
  os::PeekMessage(&msg, os::kNullWindow, 0, 0, os::kPmNoRemove);
  auto* self = static_cast<CNamedPipeManager*>(pThis);
  if (!self) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == pThis!");
    return 0;
  }
  os::SetEvent(self->m_hReadyEvent);
  for (;;) {
    if (os::GetMessage(&msg, os::kNullWindow, kMsgFirst, kMsgLast) <= 0) {
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
      continue;
    }
    if (msg.message != kMsgSendPacket) continue;
    std::unique_ptr<PacketData> packet(reinterpret_cast<PacketData*>(msg.lParam));
    if (!packet) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == pData");
      continue;
    }
    if (!packet->pHeader || !packet->pBody) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == pHeader || NULL == pBody");
      continue;
    }
    const std::int32_t bodyLen = packet->pHeader->bodyLen;
    if (bodyLen <= 0) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"bodyLen <= 0");
      continue;
    }
    const std::size_t total = static_cast<std::size_t>(bodyLen) + kHeaderSize;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[total]);
    if (!buffer) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == buffer");
      continue;
    }
    std::memcpy(buffer.get(), packet->pHeader.get(), kHeaderSize);
    std::memcpy(buffer.get() + kHeaderSize, packet->pBody.get(), static_cast<std::size_t>(bodyLen));
    os::RawHandle pipe = self->GetConnectedPipeHandle();
    if (!NamedPipeWriteFile(pipe, buffer.get(), static_cast<std::int32_t>(total))) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NamedPipeWriteFile failed!");
      self->ReConnectServerNamedPipe();
    }
  }
}

std::uint32_t CNamedPipeManager::RecvDataFromServerThreadFunc(void* hPipe) {
  constexpr const char16_t* kOp = u"CNamedPipeManager::RecvDataFromServerThreadFunc";
  TraceLog(kUnit, kOp, kTraceEnterLeave, __LINE__, u"Enter!");
  os::UniqueHandle owned(reinterpret_cast<os::RawHandle>(hPipe));
  const os::RawHandle pipe = owned.get();
  const char16_t* failure = u"RecvHeaderData error";
  std::int32_t bodyLen = 0, type = 0;
  if (RecvHeaderData(pipe, &bodyLen, &type)) {
    for (;;) {
      if (bodyLen > 0) {
        const std::size_t size = static_cast<std::size_t>(bodyLen);
        std::unique_ptr<std::uint8_t[]> body(new (std::nothrow) std::uint8_t[size + 1]);
        if (!body) {
          failure = u"NULL == bodyBuf!";
          break;
        }
        body[size] = 0;
        if (!RecvData(pipe, body.get(), bodyLen)) {
          failure = u"RecvBodyData error";
          break;
        }
        // A full queue is waited out (which holds back this pipe) rather than the
        // notification dropped.
        const auto post = [&] {
          return os::PostThreadMessage(g_nDataCallBackThreadId, kMsgDataCallBack, 0,
                                       reinterpret_cast<std::intptr_t>(body.get()));
        };
        const auto on_full = [&] {
          TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::kErrorNotEnoughQuota);
        };
        if (PostWaitingForRoom(post, on_full)) {
          body.release();  // the data-callback thread owns it now
        } else {
          TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
        }
      }
      if (!RecvHeaderData(pipe, &bodyLen, &type)) {
        failure = u"RecvHeaderData error";
        break;
      }
    }
  }
  TraceLog(kUnit, kOp, kTraceError, __LINE__, u"%s", failure);
  if (owned) {
    owned.reset();
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"CloseHandle");
  }
  return 0;
}

}  // namespace zivedi
