#include "ZIVEDICommon/ClientManager.h"
#include "ZIVEDICommon/post_waiting.h"

#include <memory>
#include <new>
#include <utility>

#include "ZIVEDICommon/BrowserManager.h"
#include "ZIVEDICommon/ClientManagerText.h"
#include "ZIVEDICommon/browser_config.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\ClientManager";

// Packet types towards the service.
constexpr std::int32_t kPacketSubscribe = 1;
constexpr std::int32_t kPacketSubUrlFilter = 3;

}  // namespace

CClientManager& CClientManager::GetInstance() {
  static CClientManager instance(CNamedPipeManager::GetInstance(), LocatorAppIdLookup());
  return instance;
}

CClientManager::CClientManager(CNamedPipeManager& pipes, AppIdLookup lookup)
    : m_pipes(pipes), m_lookup(std::move(lookup)) {
  m_context = SubscribeContext{};
  // Created hidden (the layer's windows never show), as a child of the desktop, on this thread.
  Create(os::GetDesktopWindow());
}

CClientManager::~CClientManager() {
  if (os::IsWindow(handle())) Destroy();
}

std::intptr_t CClientManager::OnMessage(std::uint32_t message, std::uintptr_t, std::intptr_t lParam,
                                        bool& handled) {
  if (message != kMsgWindowDataCallBack) {
    handled = false;
    return 0;
  }
  handled = true;
  return OnDataCallBack(lParam);
}

std::int32_t CClientManager::CheckFilters(std::int32_t nType, const FiltersMap& filtersMap,
                                          const std::list<std::u16string>& cbFieldList,
                                          const char16_t* op) {
  const FilterRefusal refusal = CheckSubscribeFilters(nType, filtersMap, cbFieldList);
  if (refusal.text) TraceLog(kUnit, op, kTraceError, __LINE__, u"%s", refusal.text);
  return refusal.code;
}

std::int32_t CClientManager::VEXMonitorSubscribe(std::u16string strSessionId, std::int32_t nType,
                                                 bool bEnable,
                                                 const std::vector<std::u16string>& processVector,
                                                 const FiltersMap& filtersMap,
                                                 const std::list<std::u16string>& cbFieldList,
                                                 SubscribeCallback fncb) {
  constexpr const char16_t* kOp = u"CClientManager::VEXMonitorSubscribe";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (std::int32_t rc = CheckFilters(nType, filtersMap, cbFieldList, kOp); rc != 0) return rc;
  m_strChannelId = strSessionId;
  SubscribeContext context;
  context.m_strSessionId = std::move(strSessionId);
  context.m_nType = nType;
  context.m_bEnable = bEnable;
  context.m_processVector = processVector;
  context.m_filtersMap = filtersMap;
  context.m_cbFieldList = cbFieldList;
  context.m_fncb = fncb;
  return Initialize(std::move(context));
}

std::int32_t CClientManager::Initialize(SubscribeContext context) {
  constexpr const char16_t* kOp = u"CClientManager::Initialize";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (m_bInitialized) return 0;
  m_bInitialized = true;
  m_context = std::move(context);
  CBroserConfig::GetInstance().InitConfigData(m_strChannelId);

  os::UniqueHandle thread = os::CreateThread(&DataCallBackThreadFunc, this, &m_nDataCallBackThreadId);
  if (!thread) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"_beginthreadex failed!");
    return -1;
  }
  thread.reset();

  const std::int32_t rc = m_pipes.Initialize(m_nDataCallBackThreadId, m_strChannelId);
  if (rc == 0) SendContext(m_context);
  return rc;
}

std::int32_t CClientManager::VEXMonitorUpdataSubscribe(
    const std::vector<std::u16string>& processVector, const FiltersMap& filtersMap,
    const std::list<std::u16string>& cbFieldList) {
  constexpr const char16_t* kOp = u"CClientManager::VEXMonitorUpdataSubscribe";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (std::int32_t rc = CheckFilters(m_context.m_nType, filtersMap, cbFieldList, kOp); rc != 0) {
    return rc;
  }
  m_context.m_bEnable = true;
  if (&m_context.m_processVector != &processVector) m_context.m_processVector = processVector;
  if (&m_context.m_filtersMap != &filtersMap) m_context.m_filtersMap = filtersMap;
  if (&m_context.m_cbFieldList != &cbFieldList) m_context.m_cbFieldList = cbFieldList;
  SendContext(m_context);
  return 0;
}

std::int32_t CClientManager::VEXMonitorAddFilters(const SubUrlFilterMap& subUrlFilterMap) {
  constexpr const char16_t* kOp = u"CClientManager::VEXMonitorAddFilters";
  TraceScope scope(kUnit, kOp, __LINE__);
  os::Sleep(m_nAddFiltersPauseMs);
  if (m_strChannelId.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"m_strChannelId is empty");
    return -1;
  }
  std::u16string message;
  if (!BuildSubUrlFilterMessage(m_strChannelId, subUrlFilterMap, m_lookup, &message)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"bFilter is false!");
    return -1;
  }
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> body = ToUtf16LeBody(message, false, &size);
  if (!body) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == body!");
    return 2;
  }
  m_pipes.SendDataToServer(body.get(), static_cast<std::int32_t>(size), kPacketSubUrlFilter);
  return 0;
}

std::u16string CClientManager::SerializeContextToWstring(const SubscribeContext& context) {
  return zivedi::SerializeContextToWstring(m_strChannelId, context, m_lookup);
}

std::int32_t CClientManager::SendContext(const SubscribeContext& context) {
  constexpr const char16_t* kOp = u"CClientManager::SendContext";
  TraceScope scope(kUnit, kOp, __LINE__);
  const std::u16string text = SerializeContextToWstring(context);
  if (text.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"strContext is empty!");
    return 1;
  }
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> body = ToUtf16LeBody(text, false, &size);
  if (!body) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == body!");
    return 2;
  }
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"buf :%s", text.c_str());
  m_pipes.SendDataToServer(body.get(), static_cast<std::int32_t>(size), kPacketSubscribe);
  return 0;
}

std::uint32_t CClientManager::DataCallBackThreadFunc(void* pThis) {
  TraceLog(kUnit, u"CClientManager::DataCallBackThreadFunc", kTraceEnterLeave, __LINE__, u"Enter!");
  auto* self = static_cast<CClientManager*>(pThis);
  os::Message msg;
  for (;;) {
    // Only an error ends a wait early; it is simply waited again.
    if (os::GetMessage(&msg, os::kNullWindow, kMsgFirst, kMsgLast) <= 0) continue;
    if (msg.message != kMsgDataCallBack) continue;
    std::unique_ptr<char[]> body(reinterpret_cast<char*>(msg.lParam));
    // A full queue is waited out rather than the notification dropped.
    const auto post = [&] {
      return os::PostMessage(self->handle(), kMsgWindowDataCallBack, 0,
                             reinterpret_cast<std::intptr_t>(body.get()));
    };
    const auto on_full = [] {
      TraceLog(kUnit, u"CClientManager::DataCallBackThreadFunc", kTraceDetail, __LINE__,
               u"errorid=%u", os::kErrorNotEnoughQuota);
    };
    if (PostWaitingForRoom(post, on_full)) {
      body.release();  // the window's now
    }
  }
}

std::intptr_t CClientManager::OnDataCallBack(std::intptr_t lParam) {
  constexpr const char16_t* kOp = u"CClientManager::OnDataCallBack";
  TraceScope scope(kUnit, kOp, __LINE__);
  char* cbData = reinterpret_cast<char*>(lParam);
  if (!cbData) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == cbData!");
    return 1;
  }
  std::unique_ptr<char16_t[]> data(ParseCallBackData(cbData));
  if (!data) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == data!");
    return 1;
  }
  if (!m_context.m_fncb) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == m_context.m_fncb!");
    return 1;
  }
  m_context.m_fncb(data.get());
  return 0;
}

char16_t* CClientManager::ParseCallBackData(char* cbData) {
  constexpr const char16_t* kOp = u"CClientManager::ParseCallBackData";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!cbData) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == cbData!");
    return nullptr;
  }
  std::unique_ptr<char[]> body(cbData);
  std::string session, information;
  const std::size_t length = std::char_traits<char>::length(cbData);
  if (!SplitSessionIdAndInformationByRecvData(cbData, static_cast<std::uint32_t>(length), session,
                                              information)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"SplitSessionIdAndInformationByRecvData failed!");
    return nullptr;
  }
  if (Utf8StringToWstring(session) != m_strChannelId) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"strChannelId != m_strChannelId!");
    return nullptr;
  }
  const std::u16string info = Utf8StringToWstring(information);
  char16_t* wszData = new (std::nothrow) char16_t[info.size() + 1]();
  if (!wszData) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == wszData!");
    return nullptr;
  }
  info.copy(wszData, info.size());
  return wszData;
}

std::int32_t VEXMonitorSubscribe(std::u16string strSessionId, std::int32_t nType, bool bEnable,
                                 const std::vector<std::u16string>& processVector,
                                 const FiltersMap& filtersMap,
                                 const std::list<std::u16string>& cbFieldList,
                                 SubscribeCallback fncb) {
  return CClientManager::GetInstance().VEXMonitorSubscribe(
      std::move(strSessionId), nType, bEnable, processVector, filtersMap, cbFieldList, fncb);
}

}  // namespace zivedi
