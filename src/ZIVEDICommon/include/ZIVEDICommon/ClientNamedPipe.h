#pragma once
// The transport to the network-monitor service. The module opens the service's pipe as a
// client and only writes to it (every write on one sending thread, fed by thread messages);
// it serves its own callback pipe, "\\.\pipe\" + channel id, where the service connects and
// writes notifications, one receiving thread per connection. Each received body goes, as a
// thread message, to the data-callback thread given to Initialize.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "os/handle.h"
#include "os/message.h"
#include "os/thread.h"

namespace zivedi {

inline constexpr const char16_t* kServerPipeName =
    u"\\\\.\\pipe\\ZIVEDI-SERVER-PIPENAME-{B5ABA0F7-F531-468e-8D47-0D0C942BBE19}";
inline constexpr const char16_t* kPipeNamePrefix = u"\\\\.\\pipe\\";

// Thread messages of the monitor client; its receiving loops take only kMsgFirst..kMsgLast.
inline constexpr std::uint32_t kMsgFirst = os::kWmUser + 100;
inline constexpr std::uint32_t kMsgLast = os::kWmUser + 200;
// To the sending thread; lParam: a PacketData* that the receiver owns and frees.
inline constexpr std::uint32_t kMsgSendPacket = os::kWmUser + 101;
// To the data-callback thread; lParam: the body plus one zero byte, new[]-allocated, owned by
// the receiver (delete[]).
inline constexpr std::uint32_t kMsgDataCallBack = os::kWmUser + 102;

class CNamedPipeManager {
 public:
  // The product's values. Tests give each run its own service pipe and shorten the waits.
  struct Settings {
    std::u16string serverPipeName = kServerPipeName;
    std::uint32_t busyWaitMs = 20000;       // per wait for a free instance of the service pipe
    // Before reopening the service pipe after a failed write, and between tries to take the
    // callback pipe's name back from another process.
    std::uint32_t reconnectPauseMs = 10000;
  };

  CNamedPipeManager();
  explicit CNamedPipeManager(Settings settings);
  // Releases only the lock and the texts: the threads and pipes live as long as the process.
  ~CNamedPipeManager();
  CNamedPipeManager(const CNamedPipeManager&) = delete;
  CNamedPipeManager& operator=(const CNamedPipeManager&) = delete;

  static CNamedPipeManager& GetInstance();

  // 0 success (or already initialised); 1 empty channel id; 2 zero thread id; 3 pipe-server
  // thread not started; 4 ready event not created; 5 sending thread not started; 6 wait for
  // it failed; 7 service pipe not opened; 8 connect notice not queued. Anything past 2 leaves
  // the manager initialised with whatever threads started.
  std::int32_t Initialize(os::ThreadId nDataCallBackThreadId, std::u16string strChannelId);

  // Queues one packet: 0 queued (even if the post then failed; that is traced); 1 not
  // initialised; 2 no data; 3 no memory.
  std::int32_t SendDataToServer(const void* data, std::int32_t bufLen, std::int32_t type);

  // One receiving loop on `hPipe`, as a connected client's thread runs it; for the fuzzer,
  // which feeds it through SetPipeIoCallsForTesting.
  static std::uint32_t RunReceiveLoopForTesting(os::RawHandle hPipe) {
    return RecvDataFromServerThreadFunc(reinterpret_cast<void*>(hPipe));
  }

 private:
  bool NoticeConnect(os::RawHandle hPipe);
  os::RawHandle ConnectServerNamedPipe();
  os::RawHandle ReConnectServerNamedPipe();
  bool CreateServerNamedPipe(const char16_t* lpszPipeName);
  os::RawHandle GetConnectedPipeHandle();
  void UpdataNamedPipe(os::UniqueHandle hPipe);
  void CloseNamedPipe();

  static std::uint32_t CreateNamedPipeThreadFunc(void* pThis);
  static std::uint32_t SendDataToServerThreadFunc(void* pThis);
  // Owns the pipe it is given and closes it when the client is gone.
  static std::uint32_t RecvDataFromServerThreadFunc(void* hPipe);

  std::u16string m_strChannelId;
  std::u16string m_strPipeName;
  std::atomic<bool> m_bInitialized{false};
  std::mutex m_cs;  // guards m_hPipe
  os::UniqueHandle m_hPipe{os::kInvalidHandle};
  // Initialize's, seen by the sending thread while it starts.
  std::atomic<os::RawHandle> m_hReadyEvent{os::kNullHandle};
  std::atomic<os::ThreadId> m_nSendThreadId{0};
  std::uint32_t m_nRetryTimes = 0;  // only the sending thread touches it
  const Settings m_settings;
};

}  // namespace zivedi
