#pragma once
// The monitor client's front: subscribes, updates the subscription and sends sub-URL filters
// through the pipe manager, and turns each notification into a call of the subscription's
// callback on the thread that created the object (its hidden window belongs to that thread,
// so the callback runs inside that thread's message loop, one at a time).
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ZIVEDICommon/ClientNamedPipe.h"
#include "ZIVEDICommon/SubscribeContext.h"
#include "os/message.h"
#include "os/thread.h"
#include "os/window.h"

namespace zivedi {

// Window message of the hidden window; lParam: a body as kMsgDataCallBack carries it.
inline constexpr std::uint32_t kMsgWindowDataCallBack = os::kWmUser + 1800;

class CClientManager : public os::Window {
 public:
  // The process's one object over the process's pipe manager and the real locator. The first
  // call creates it, and its window, on the calling thread.
  static CClientManager& GetInstance();

  // Tests give their own transport and application-id lookup. Both must outlive the object.
  CClientManager(CNamedPipeManager& pipes, AppIdLookup lookup);
  ~CClientManager() override;

  // 0 success; -3 filters map empty; -4 field list empty; -5 no "mime" filter; -6 the mode's
  // required filter missing; -7 unknown mode; otherwise Initialize's result.
  std::int32_t VEXMonitorSubscribe(std::u16string strSessionId, std::int32_t nType, bool bEnable,
                                   const std::vector<std::u16string>& processVector,
                                   const FiltersMap& filtersMap,
                                   const std::list<std::u16string>& cbFieldList,
                                   SubscribeCallback fncb);

  // 0 success or already initialised (the first subscription stays); -1 data-callback thread
  // not started; 1 to 8 from the pipe manager's Initialize.
  std::int32_t Initialize(SubscribeContext context);

  // Replaces what the live subscription watches and sends it again. 0 handed over (before any
  // subscription nothing can be serialised, so nothing is sent); -3 to -7 as above.
  std::int32_t VEXMonitorUpdataSubscribe(const std::vector<std::u16string>& processVector,
                                         const FiltersMap& filtersMap,
                                         const std::list<std::u16string>& cbFieldList);

  // Pauses one second, then sends the sub-URL filters: 0 handed over; -1 no channel id or no
  // entry resolved; 2 no memory.
  std::int32_t VEXMonitorAddFilters(const SubUrlFilterMap& subUrlFilterMap);

  // 0 handed over; 1 the context serialised to empty text; 2 no memory.
  std::int32_t SendContext(const SubscribeContext& context);

  std::u16string SerializeContextToWstring(const SubscribeContext& context);

  // Forwards every kMsgDataCallBack body to the window; never returns.
  static std::uint32_t DataCallBackThreadFunc(void* pThis);

  // 0 when the callback was called, else 1. Takes the body.
  std::intptr_t OnDataCallBack(std::intptr_t lParam);

  // The information of a notification for our channel as a new[] wide text, or null. Frees the
  // body whatever happens.
  char16_t* ParseCallBackData(char* cbData);

  // Tests only: the pause at the start of VEXMonitorAddFilters.
  void SetAddFiltersPauseForTesting(std::uint32_t ms) { m_nAddFiltersPauseMs = ms; }

 protected:
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                          bool& handled) override;

 private:
  // The argument checks shared by subscribe and update: 0 or -3 to -7.
  static std::int32_t CheckFilters(std::int32_t nType, const FiltersMap& filtersMap,
                                   const std::list<std::u16string>& cbFieldList,
                                   const char16_t* op);

  bool m_bInitialized = false;
  std::u16string m_strChannelId;
  SubscribeContext m_context;
  os::ThreadId m_nDataCallBackThreadId = 0;

  CNamedPipeManager& m_pipes;
  AppIdLookup m_lookup;
  std::uint32_t m_nAddFiltersPauseMs = 1000;
};

// The process's client manager's VEXMonitorSubscribe.
std::int32_t VEXMonitorSubscribe(std::u16string strSessionId, std::int32_t nType, bool bEnable,
                                 const std::vector<std::u16string>& processVector,
                                 const FiltersMap& filtersMap,
                                 const std::list<std::u16string>& cbFieldList,
                                 SubscribeCallback fncb);

}  // namespace zivedi
