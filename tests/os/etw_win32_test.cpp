// The real provider calls, as far as Wine carries them (it never enables a provider).
#include <gtest/gtest.h>

#include <vector>

#include "os/etw.h"

namespace {

constexpr os::Guid kControl = {0x0D1DA8A1, 0x2B7C, 0x4E51, {0x9A, 0x11, 0x3C, 0x55, 0x21, 0x7E, 0x60, 0x01}};
constexpr os::Guid kClass = {0x0D1DA8A1, 0x2B7C, 0x4E51, {0x9A, 0x11, 0x3C, 0x55, 0x21, 0x7E, 0x60, 0x02}};

std::uint32_t IgnoreRequests(std::uint32_t, void*, std::uint32_t*, void*) { return 0; }

TEST(EtwWin32, RegistrationsComeAndGoAgain) {
  // More than a process holds at once, each ended before the next round.
  for (int round = 0; round < 3; ++round) {
    std::vector<os::TraceHandle> handles;
    for (int i = 0; i < 8; ++i) {
      os::TraceHandle h = 0;
      ASSERT_EQ(os::RegisterTraceGuids(&IgnoreRequests, nullptr, kControl, kClass, &h), 0u)
          << "round " << round << ", registration " << i;
      handles.push_back(h);
    }
    for (os::TraceHandle h : handles) EXPECT_EQ(os::UnregisterTraceGuids(h), 0u);
  }
}

TEST(EtwWin32, MissingCallbackOrHandleIsRejected) {
  os::TraceHandle h = 0;
  EXPECT_EQ(os::RegisterTraceGuids(nullptr, nullptr, kControl, kClass, &h), 87u);
  EXPECT_EQ(os::RegisterTraceGuids(&IgnoreRequests, nullptr, kControl, kClass, nullptr), 87u);
}

}  // namespace
