#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "support/trace_log.h"
#include "trace_capture.h"

namespace {

using zivedi::TraceLog;
using zivedi::TraceLogger;
using zivedi::testing::FakeTraceSystem;
namespace rec = zivedi::trace_record;

std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }

// A logger over the fake, installed as the process's for the test.
class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The constructor registers at once, so the fake has to exist by now; as a member it is built
    // before SetUp runs.
    logger_ = std::make_unique<TraceLogger>(FakeTraceSystem::kCalls);
    previous_ = zivedi::SetProcessTraceLogger(logger_.get());
  }
  void TearDown() override {
    // The earlier logger goes back in before this one is destroyed, so the process pointer never
    // refers to a dead object here.
    zivedi::SetProcessTraceLogger(previous_);
    logger_.reset();
  }
  // The level is stored first because the logger reads it while it handles the enable request. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void Enable(std::uint8_t level) {
    fake_.level = level;
    ASSERT_EQ(fake_.Enable(), 0u);
  }

  FakeTraceSystem fake_;
  std::unique_ptr<TraceLogger> logger_;
  TraceLogger* previous_ = nullptr;
};

TEST_F(TraceLogTest, RegistersAtConstructionAndUnregistersAtDestruction) {
  EXPECT_TRUE(logger_->registered());
  // The logger hands itself over as the registration context, which is how the static
  // ControlCallback reaches the right instance.
  EXPECT_EQ(fake_.context, logger_.get());
  EXPECT_FALSE(logger_->enabled());
  logger_.reset();
  EXPECT_EQ(fake_.unregister_calls, 1);
  EXPECT_EQ(fake_.unregistered, fake_.registration);
  // The process's logger is gone with it.
  EXPECT_EQ(zivedi::trace_detail::ProcessLogger(), nullptr);
}

// A logger that threads may still reach is unregistered, never destroyed: a write that passed
// the enable test before reaches the system no more, and destruction does not unregister again.
TEST_F(TraceLogTest, UnregisteredLoggerWritesNothingEvenPastTheEnableTest) {
  Enable(4);
  TraceLog(u"u", u"o", 2, 1, u"before");
  ASSERT_EQ(fake_.event_calls, 1);
  logger_->Unregister();
  EXPECT_EQ(fake_.unregister_calls, 1);
  EXPECT_EQ(fake_.unregistered, fake_.registration);
  EXPECT_FALSE(logger_->registered());
  EXPECT_FALSE(logger_->IsEnabledFor(2));
  logger_->Write(u"u", u"o", 2, 1, u"after", {});
  logger_->Write(u"u", u"o", 2, 1, std::u16string(40000, u'x'), {});  // the variable record
  EXPECT_EQ(fake_.event_calls, 1);
  logger_.reset();
  EXPECT_EQ(fake_.unregister_calls, 1);
}

TEST(TraceLogRegistration, FailureLeavesTheLoggerSilentAndNothingToUnregister) {
  FakeTraceSystem fake;
  // Has to be set before the logger is built, since registration happens in its constructor.
  fake.register_result = 5;
  {
    // The inner scope ends the logger's life before the unregister count is read.
    TraceLogger logger(FakeTraceSystem::kCalls);
    EXPECT_FALSE(logger.registered());
    EXPECT_FALSE(logger.IsEnabledFor(2));
  }
  EXPECT_EQ(fake.unregister_calls, 0);
}

TEST_F(TraceLogTest, WithoutASessionNothingIsWrittenOrPrinted) {
  TraceLog(u"u", u"o", 2, 1, u"failure %d", 1);
  TraceLog(u"u", u"o", 4, 1, u"Enter!");
  EXPECT_EQ(fake_.event_calls, 0);
  EXPECT_EQ(fake_.printed(), "");
  // No process logger at all: still nothing.
  zivedi::SetProcessTraceLogger(nullptr);
  // The request still reaches logger_ through its registration context, so a session is on;
  // TraceLog writes nothing because it finds no process logger.
  Enable(4);
  TraceLog(u"u", u"o", 2, 1, u"failure");
  EXPECT_EQ(fake_.event_calls, 0);
}

// The level a session asks for, the level the logger then uses, and the exact lines, in order,
// that get through from one call each at levels 2, 3 and 4.
struct LevelCase {
  std::uint8_t session_level;
  unsigned effective;
  std::vector<std::u16string> written;
};

TEST_F(TraceLogTest, EnableLevelDecidesWhatIsWritten) {
  // A line passes when its level is not above the effective one: at 3, levels 2 and 3 pass and 4
  // is dropped.
  const LevelCase cases[] = {
      {0, 3, {u"[u - o - 2] two", u"[u - o - 3] three"}},  // no level given: details, no Enter!
      {2, 2, {u"[u - o - 2] two"}},
      {3, 3, {u"[u - o - 2] two", u"[u - o - 3] three"}},
      {4, 4, {u"[u - o - 2] two", u"[u - o - 3] three", u"[u - o - 4] four"}},
      {5, 5, {u"[u - o - 2] two", u"[u - o - 3] three", u"[u - o - 4] four"}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE("session level " + std::to_string(c.session_level));
    // Without this, printed() and Lines() would still hold the previous case's output and the
    // exact comparisons would fail.
    fake_.Clear();
    Enable(c.session_level);
    EXPECT_EQ(fake_.printed(), "Tracing enabled for Level " + std::to_string(c.effective) + "\n");
    EXPECT_EQ(logger_->enable_level(), c.effective);
    TraceLog(u"u", u"o", 2, 2, u"two");
    TraceLog(u"u", u"o", 3, 3, u"three");
    TraceLog(u"u", u"o", 4, 4, u"four");
    EXPECT_EQ(fake_.Lines(), c.written);
  }
}

TEST_F(TraceLogTest, FixedRecordLayout) {
  fake_.logger_handle = 0x1122334455667788ull;
  Enable(4);
  // The line number is the largest 32-bit value, which would show as -1 if it were formatted as
  // signed.
  TraceLog(u"Config\\ZivediConfig.cpp", u"CZivediConfig::ParseConfigXml", 3, 4294967295u,
           u"errorid=%u, %s", 87u, u"\u00e9\u4e2d");
  const auto records = fake_.records();
  ASSERT_EQ(records.size(), 1u);
  const std::vector<std::uint8_t>& b = records[0];
  const std::u16string line =
      u"[Config\\ZivediConfig.cpp - CZivediConfig::ParseConfigXml - 4294967295] errorid=87, "
      u"\u00e9\u4e2d";
  // 80 bytes come before the text, each UTF-16 unit takes 2, and the terminating NUL takes the
  // last 2.
  ASSERT_EQ(b.size(), 82 + 2 * line.size());
  EXPECT_EQ(fake_.record_sessions(), std::vector<os::TraceHandle>{0x1122334455667788ull});

  // The bytes themselves, where they matter to a session.
  EXPECT_EQ(b[0] | b[1] << 8, static_cast<int>(b.size()));
  const std::uint8_t header[] = {0, 0, 20, 3, 0, 0};  // header type, marker, type, level, version
  EXPECT_TRUE(std::equal(header, header + 6, b.begin() + 2));
  EXPECT_TRUE(std::all_of(b.begin() + 8, b.begin() + 24, [](std::uint8_t x) { return x == 0; }));
  // The first three GUID fields are stored little-endian, so 0x6E5E5CBC begins BC 5C 5E 6E; the
  // last eight bytes keep their order.
  const std::uint8_t class_guid[] = {0xBC, 0x5C, 0x5E, 0x6E, 0xCF, 0x8A, 0xA6, 0x4F,
                                     0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B};
  EXPECT_TRUE(std::equal(class_guid, class_guid + 16, b.begin() + 24));
  const std::uint8_t context_and_flags[] = {0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00};
  EXPECT_TRUE(std::equal(context_and_flags, context_and_flags + 8, b.begin() + 40));
  const std::uint8_t control_guid[] = {0xA7, 0xE9, 0x87, 0x16, 0x57, 0x6C, 0x20, 0x40,
                                       0xB4, 0x18, 0x0D, 0x91, 0x3C, 0xAE, 0xE6, 0x89};
  EXPECT_TRUE(std::equal(control_guid, control_guid + 16, b.begin() + 48));
  // Eight little-endian 16-bit values: 0x07EA is 2026, then month 12, weekday 2, day 22 and
  // 18:30:01.123. They can only match because the clock behind the record is fixed.
  const std::uint8_t time[] = {0xEA, 0x07, 12, 0, 2, 0, 22, 0, 18, 0, 30, 0, 1, 0, 123, 0};
  EXPECT_TRUE(std::equal(time, time + 16, b.begin() + 64));
  EXPECT_EQ(b[80], '[');  // UTF-16LE: low byte first
  EXPECT_EQ(b[81], 0);
  EXPECT_EQ(b[b.size() - 4], 0x2D);  // U+4E2D
  EXPECT_EQ(b[b.size() - 3], 0x4E);
  EXPECT_EQ(b[b.size() - 2], 0);
  EXPECT_EQ(b[b.size() - 1], 0);

  rec::Record r;
  std::string error;
  ASSERT_TRUE(rec::Decode(b.data(), b.size(), &r, &error)) << error;
  EXPECT_EQ(r.type, rec::kTypeFixed);
  EXPECT_EQ(r.event_class, rec::kModuleEventClassGuid);
  EXPECT_EQ(r.provider, rec::kModuleControlGuid);
  EXPECT_EQ(r.flags, 0x00020000u);
  EXPECT_EQ(U8(r.text), U8(line));
}

// n = message + 1 + unit + operation + 21 decides the record; the unit and operation here are
// one character each and the line number has one digit.
struct SizeCase {
  std::size_t n;
  std::uint8_t type;
  bool overflow;
};

TEST_F(TraceLogTest, LineLengthPicksTheRecordKind) {
  Enable(4);
  // Both sides of each limit: up to 1023 the record is fixed, from 1024 variable, and once 2n
  // reaches 61440 a short notice goes out in place of the message, as a fixed record.
  const SizeCase cases[] = {
      {1023, rec::kTypeFixed, false},
      {1024, rec::kTypeVariable, false},
      {30719, rec::kTypeVariable, false},  // 2n = 61438
      {30720, rec::kTypeFixed, true},      // 2n = 61440
      {100000, rec::kTypeFixed, true},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    fake_.Clear();
    // n is larger than the line that results: for n = 1023 the message has 999 characters and the
    // prefix "[u - o - 7] " has 12, so the line has 1011.
    const std::u16string message(c.n - 1 - 1 - 1 - 21, u'm');
    TraceLog(u"u", u"o", 2, 7, u"%s", message);
    const auto decoded = fake_.Decoded();
    ASSERT_EQ(decoded.size(), 1u);
    const rec::Record& r = decoded[0];
    EXPECT_EQ(r.type, c.type);
    const std::u16string line =
        c.overflow ? u"[u - o - 7] etw logger buffer is bigger than 60k so it is over flow"
                   : u"[u - o - 7] " + message;
    EXPECT_EQ(r.text.size(), line.size());
    EXPECT_TRUE(r.text == line);
    if (r.type == rec::kTypeVariable) {
      // Here the count includes the NUL, and the 82 is 80 bytes plus the 2-byte count. In the
      // fixed case below there is no count, and the 82 includes the NUL instead.
      EXPECT_EQ(r.text_bytes, 2 * (line.size() + 1));
      EXPECT_EQ(r.size, 82 + r.text_bytes);
    } else {
      EXPECT_EQ(r.size, 82 + 2 * line.size());
    }
  }
}

TEST_F(TraceLogTest, MissingUnitOperationOrFormatWritesNothing) {
  // With a session on at level 4, only the null argument can be what stops each of the three
  // calls.
  Enable(4);
  TraceLog(nullptr, u"o", 2, 1, u"x");
  TraceLog(u"u", nullptr, 2, 1, u"x");
  TraceLog(u"u", u"o", 2, 1, zivedi::RuntimeFormat(static_cast<const char16_t*>(nullptr)));
  EXPECT_EQ(fake_.event_calls, 0);
  TraceLog(u"u", u"o", 2, 1, u"");  // an empty message is still a line
  EXPECT_EQ(fake_.Lines(), std::vector<std::u16string>{u"[u - o - 1] "});
}

TEST_F(TraceLogTest, VanishedSessionIsEchoedOnceThenSilentUntilTheNextEnable) {
  Enable(4);
  fake_.event_result = 6;
  TraceLog(u"u", u"o", 2, 1, u"first");
  TraceLog(u"u", u"o", 2, 2, u"second");
  TraceLog(u"u", u"o", 2, 3, u"third");
  // The first failure with 6 turned tracing off, so the second and third calls never reached the
  // event function.
  EXPECT_EQ(fake_.event_calls, 1);
  EXPECT_EQ(fake_.printed(), "Tracing enabled for Level 4\nTraceEvent() event failed, 6\n");
  EXPECT_FALSE(logger_->enabled());

  fake_.event_result = 0;
  Enable(4);
  TraceLog(u"u", u"o", 2, 4, u"back");
  // Nothing was cleared in between, so this also shows that the failed write left no line behind.
  EXPECT_EQ(fake_.Lines(), std::vector<std::u16string>{u"[u - o - 4] back"});
}

TEST_F(TraceLogTest, OtherWriteFailuresAreEchoedEachTimeAndKeepTracingOn) {
  Enable(4);
  fake_.Clear();
  fake_.event_result = 8;  // the session's buffers are full: the record is lost
  TraceLog(u"u", u"o", 2, 1, u"a");
  TraceLog(u"u", u"o", 2, 2, u"b");
  EXPECT_EQ(fake_.printed(), "TraceEvent() event failed, 8\nTraceEvent() event failed, 8\n");
  EXPECT_TRUE(logger_->enabled());
}

TEST_F(TraceLogTest, ControlRequests) {
  std::uint32_t reserved = 0;
  int buffer = 0;
  // Missing context or buffer: nothing happens.
  EXPECT_EQ(TraceLogger::ControlCallback(os::kWmiEnableEvents, nullptr, &reserved, &buffer), 0u);
  EXPECT_EQ(TraceLogger::ControlCallback(os::kWmiEnableEvents, logger_.get(), &reserved, nullptr), 0u);
  EXPECT_FALSE(logger_->enabled());
  // An unknown request is refused with 87, while failures during an enable are printed and still
  // return 0.
  EXPECT_EQ(fake_.Request(7), 87u);

  // No session handle in the request: echoed, tracing unchanged.
  fake_.logger_handle = os::kInvalidTraceHandle;
  fake_.logger_handle_error = 5;
  EXPECT_EQ(fake_.Enable(), 0u);
  EXPECT_FALSE(logger_->enabled());
  EXPECT_EQ(fake_.printed(), "GetTraceLoggerHandle failed with, 5.\n");

  // The level cannot be read: echoed, not enabled.
  fake_.Clear();
  fake_.logger_handle = 0x42;
  fake_.logger_handle_error = 0;
  // A level of 0 by itself enables at 3; the error set next to it is what tells an unreadable
  // level from one that was not given.
  fake_.level = 0;
  fake_.level_error = 6;
  EXPECT_EQ(fake_.Enable(), 0u);
  EXPECT_FALSE(logger_->enabled());
  EXPECT_EQ(fake_.printed(), "GetTraceEnableLevel failed with, 6.\n");

  // An enable while enabled replaces the session and the level; a disable forgets the session.
  fake_.level_error = 0;
  Enable(4);
  fake_.logger_handle = 0x43;
  Enable(2);
  // No disable came between the two enables: the second handle and level simply take over.
  EXPECT_EQ(logger_->session(), 0x43u);
  EXPECT_EQ(logger_->enable_level(), 2);
  EXPECT_EQ(fake_.Disable(), 0u);
  EXPECT_FALSE(logger_->enabled());
  EXPECT_EQ(logger_->session(), 0u);
  TraceLog(u"u", u"o", 2, 1, u"after disable");
  EXPECT_EQ(fake_.event_calls, 0);
}

TEST_F(TraceLogTest, ManyThreadsWhileSessionsComeAndGo) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Even rounds enable and odd rounds disable, so a session can go away while a writer is in
      // the middle of a call. The fake is called directly, as the fixture's Enable would also
      // write the shared level each time.
      if (i % 2) {
        fake_.Disable();
      } else {
        fake_.Enable();
      }
    }
  });
  std::vector<std::thread> writers;
  // 2000 characters give n = 2024 and so a variable record. One call in three uses it, the others
  // stay fixed, and both kinds are in flight together.
  const std::u16string long_text(2000, u'x');
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        if (i % 3) {
          TraceLog(u"u", u"o", 3, static_cast<std::uint32_t>(t), u"%d", i);
        } else {
          TraceLog(u"u", u"o", 3, static_cast<std::uint32_t>(t), u"%s", long_text);
        }
      }
    });
  }
  // The writers finish before stop is set, so the toggling lasts as long as there is writing; all
  // threads are joined before the records are read.
  for (auto& w : writers) w.join();
  stop = true;
  toggler.join();
  // Every record that went out is whole.
  for (const rec::Record& r : fake_.Decoded()) EXPECT_EQ(r.text.substr(0, 6), u"[u - o");
}

}  // namespace
