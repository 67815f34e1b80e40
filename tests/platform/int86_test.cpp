#include "platform/int86.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/idle.h"
#include "platform/interrupt_flag.h"
#include "platform/pc_bus.h"
#include "platform/transport.h"

#include "support/always_pending.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using platform::FarPointer;
using platform::Registers;

std::string Describe(const Registers& r) {
  std::ostringstream out;
  out << std::hex << std::uppercase << "AX=" << r.ax << " BX=" << r.bx << " CX=" << r.cx << " DX=" << r.dx
      << " SI=" << r.si << " DI=" << r.di << " BP=" << r.bp << " DS=" << r.ds << " ES=" << r.es << " flags=" << r.flags;
  return out.str();
}

bool SameRegisters(const Registers& a, const Registers& b) { return Describe(a) == Describe(b); }

using testing_support::AlwaysPending;

Registers With(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0) {
  Registers r;
  r.ax = ax;
  r.bx = bx;
  r.cx = cx;
  r.dx = dx;
  r.si = 0x5151;
  r.di = 0xD1D1;
  r.es = 0xE5E5;
  r.ds = 0xD5D5;
  return r;
}

Registers Changed(Registers r, std::uint16_t ax, bool carry = false) {
  r.ax = ax;
  r.set_carry(carry);
  return r;
}

TEST(PlainDosHost, AnswersLikeDos5WithoutAMultitasker) {
  AlwaysPending no_blocking;
  struct Row {
    const char* name;
    std::uint8_t number;
    Registers in;
    Registers out;
    bool gives_time_back;
  };
  const Registers version_in = With(0x3000, 0x1234, 0x5678);
  Registers version_out = Changed(version_in, 0x0005);
  version_out.bx = 0;
  version_out.cx = 0;
  const Registers dv = With(0x2B01, 0, 0x4445, 0x5351);
  const Row rows[] = {
      {"DOS version 5.0, no OEM or serial", 0x21, version_in, version_out, false},
      {"setting a date is refused as invalid (no DESQview)", 0x21, dv, Changed(dv, 0x2BFF), false},
      {"the DoubleDOS query gets AL 0", 0x21, With(0xF4AA), With(0xF400), false},
      {"no TopView: BX comes back as it went", 0x15, With(0x1022), With(0x1022), false},
      {"no configuration table call", 0x15, With(0xC000, 0xB0B0), Changed(With(0xC000, 0xB0B0), 0x8600, true), false},
      {"int 15h AX=0 unsupported, DX kept", 0x15, With(0x0000, 0, 0, 0x1111),
       Changed(With(0x0000, 0, 0, 0x1111), 0x8600, true), false},
      {"no Windows", 0x2F, With(0x1600), With(0x1600), false},
      {"no Windows in standard mode", 0x2F, With(0x4680), With(0x4680), false},
      {"no task switcher", 0x2F, With(0x4B02), With(0x4B02), false},
      {"SHARE is installed", 0x2F, With(0x1000), With(0x10FF), false},
      {"time-slice release not supported, but the slice is given back", 0x2F, With(0x1680), With(0x1680), true},
      {"DOS idle", 0x28, With(0x0000), With(0x0000), true},
      {"DESQview pause", 0x15, With(0x1000), With(0x1000), true},
      {"TopView begin critical", 0x15, With(0x101A), With(0x101A), true},
      {"TopView end critical", 0x15, With(0x1025), With(0x1025), true},
      {"DoubleDOS give-up", 0xF4, With(0x0005), With(0x0005), true},
      {"an unknown DOS function changes nothing", 0x21, With(0x6200), With(0x6200), false},
      {"an unknown interrupt changes nothing", 0x60, With(0x1234), With(0x1234), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Registers regs = row.in;
    const std::uint64_t idles = platform::IdleCount();
    platform::Int86(row.number, regs);
    EXPECT_TRUE(SameRegisters(regs, row.out)) << "expected " << Describe(row.out) << "\n     got " << Describe(regs);
    EXPECT_EQ(platform::IdleCount() - idles, row.gives_time_back ? 1u : 0u);
  }
}

TEST(PlainDosHost, KeepsTheVectorTableForSetAndGetVector) {
  const FarPointer saved = platform::GetVector(0x15);
  Registers set = With(0x2515, 0, 0, 0x0105);
  set.ds = 0x2000;
  platform::Int86(0x21, set);
  EXPECT_EQ(platform::GetVector(0x15), (FarPointer{0x2000, 0x0105}));

  Registers get = With(0x3515);
  platform::Int86(0x21, get);
  EXPECT_EQ(get.es, 0x2000);
  EXPECT_EQ(get.bx, 0x0105);

  platform::SetVector(0x0C, FarPointer{0x1234, 0x5678});
  Registers com1 = With(0x350C);
  platform::Int86(0x21, com1);
  EXPECT_EQ((FarPointer{com1.es, com1.bx}), (FarPointer{0x1234, 0x5678}));
  EXPECT_EQ(platform::GetVector(0x0B), (FarPointer{}));  // its neighbour untouched

  platform::SetVector(0x15, saved);
  platform::SetVector(0x0C, FarPointer{});
}

TEST(PlainDosHost, MemoryHoldsOnlyTheAtModelByte) {
  EXPECT_EQ(platform::PeekByte(platform::kBiosModelByte), platform::kModelAt);
  EXPECT_EQ(platform::PeekByte(FarPointer{0xF000, 0xFFFD}), 0);
  EXPECT_EQ(platform::PeekByte(FarPointer{0xF000, 0xFFFF}), 0);
  EXPECT_EQ(platform::PeekByte(FarPointer{0x0000, 0x0000}), 0);
  EXPECT_EQ(platform::PeekByte(FarPointer{0xFFFE, 0x001E}), 0);  // the same linear address, another spelling
}

class RecordingHost : public platform::InterruptHost {
 public:
  void Interrupt(std::uint8_t number, Registers& regs) override {
    numbers.push_back(number);
    regs.bx = 0xBEEF;
  }
  std::uint8_t PeekByte(FarPointer address) override { return static_cast<std::uint8_t>(address.offset); }
  std::vector<std::uint8_t> numbers;
};

TEST(UseInterruptHost, SendsEveryCallToTheInstalledHostUntilRemoved) {
  RecordingHost host;
  platform::UseInterruptHost(&host);
  Registers regs = With(0x3000);
  platform::Int86(0x21, regs);
  const std::uint8_t peeked = platform::PeekByte(FarPointer{0xF000, 0x0042});
  platform::UseInterruptHost(nullptr);

  EXPECT_EQ(host.numbers, std::vector<std::uint8_t>{0x21});
  EXPECT_EQ(regs.bx, 0xBEEF);
  EXPECT_EQ(peeked, 0x42);

  Registers plain = With(0x3000);
  platform::Int86(0x21, plain);
  EXPECT_EQ(plain.al(), 5);
  EXPECT_EQ(host.numbers.size(), 1u);
}

// A source on one end of a pipe; it records what Idle hands it.
class PipeSource : public platform::IdleSource {
 public:
  PipeSource() {
    EXPECT_EQ(::pipe(fds_), 0);
    platform::AddIdleSource(this);
  }
  ~PipeSource() override {
    platform::RemoveIdleSource(this);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Feed() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
  int PollFd() const override { return fds_[0]; }
  short PollEvents() const override { return POLLIN; }
  void OnPoll(short revents) override { seen.push_back(revents); }
  std::vector<short> seen;

 private:
  int fds_[2] = {-1, -1};
};

TEST(Idle, ReturnsAtTheFirstEventAndTellsTheSource) {
  PipeSource source;
  source.Feed();
  const auto before = std::chrono::steady_clock::now();
  platform::Idle(platform::kOneTick);
  ASSERT_EQ(source.seen.size(), 1u);
  EXPECT_TRUE(source.seen[0] & POLLIN);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // sanity only
}

TEST(Idle, WaitsNoLongerThanOneTickAndReportsNothingOnATimeout) {
  PipeSource source;
  const auto before = std::chrono::steady_clock::now();
  platform::Idle(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // clamped to a tick, not ten seconds
  ASSERT_EQ(source.seen.size(), 1u);
  EXPECT_EQ(source.seen[0], 0);
}

TEST(Idle, DoesNotBlockWhileASourceHasPendingWork) {
  AlwaysPending pending;
  PipeSource quiet;
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) platform::Idle(platform::kOneTick);
  // A hundred blocking waits would take five and a half seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(quiet.seen.size(), 100u);
}

TEST(Idle, CountsEveryCallEvenWithoutSources) {
  const std::uint64_t before = platform::IdleCount();
  platform::Idle(0ms);
  platform::Idle(-5ms);
  EXPECT_EQ(platform::IdleCount() - before, 2u);
}

// Removes another source from inside its own OnPoll.
class Remover : public platform::IdleSource {
 public:
  Remover() { platform::AddIdleSource(this); }
  ~Remover() override { platform::RemoveIdleSource(this); }
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    if (victim != nullptr) platform::RemoveIdleSource(victim);
  }
  platform::IdleSource* victim = nullptr;
};

TEST(Idle, DoesNotHandAResultToASourceRemovedDuringTheWait) {
  Remover remover;    // registered first, so it runs first after the wait
  PipeSource victim;  // has data: poll reports it
  victim.Feed();
  remover.victim = &victim;
  platform::Idle(0ms);
  EXPECT_TRUE(victim.seen.empty());
  platform::Idle(0ms);
  EXPECT_TRUE(victim.seen.empty());
}

TEST(Idle, RegistersEachSourceOnce) {
  PipeSource source;
  platform::AddIdleSource(&source);
  platform::Idle(0ms);
  EXPECT_EQ(source.seen.size(), 1u);
}

// Stands in for poll(2) under Idle: records each timeout and answers with
// `answer` (by default at once, nothing ready), so a test counts the waits
// and sees how long each would have lasted without waiting itself.
class PollSpy {
 public:
  using Answer = std::function<int(pollfd*, nfds_t, int)>;
  PollSpy() {
    platform::UseIdlePoll([this](pollfd* fds, nfds_t count, int timeout_ms) {
      timeouts.push_back(timeout_ms);
      return answer ? answer(fds, count, timeout_ms) : 0;
    });
  }
  ~PollSpy() { platform::UseIdlePoll(nullptr); }
  PollSpy(const PollSpy&) = delete;
  PollSpy& operator=(const PollSpy&) = delete;

  std::vector<int> timeouts;
  Answer answer;
};

// A source with a time to be asked again and nothing to poll.
class DeadlineSource : public platform::IdleSource {
 public:
  explicit DeadlineSource(platform::IdleDeadline deadline) : deadline_(deadline) { platform::AddIdleSource(this); }
  ~DeadlineSource() override { platform::RemoveIdleSource(this); }
  DeadlineSource(const DeadlineSource&) = delete;
  DeadlineSource& operator=(const DeadlineSource&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  platform::IdleDeadline NextDeadline() const override { return deadline_; }
  void OnPoll(short) override {}

 private:
  platform::IdleDeadline deadline_;
};

TEST(Idle, WaitsForTheNearestDeadlineOrOneTickWithoutAWaiter) {
  enum class Waiter { None, Forever, At };
  constexpr std::uint8_t kKeyboardIrq = 1;  // unmasked at power-on, no handler: acknowledged and dropped
  struct Row {
    const char* name;
    Waiter waiter;
    std::chrono::microseconds waiter_in;  // Waiter::At: its deadline from now
    std::optional<std::chrono::milliseconds> source_in;  // a source's deadline from now
    std::chrono::milliseconds timeout;  // what Idle is called with
    bool pending;                        // a source has work already
    bool line_busy;                      // a UART still sending
    bool irq_latched;                    // a request the check point will deliver
    int expected;                        // the poll's timeout in ms; -1: none
  } rows[] = {
      {"no waiter: one tick at most", Waiter::None, {}, {}, 10s, false, false, false, 55},
      {"no waiter: a shorter timeout", Waiter::None, {}, {}, 10ms, false, false, false, 10},
      {"no waiter: a source's deadline within the tick", Waiter::None, {}, 20ms, 55ms, false, false, false, 20},
      {"a waiter without a deadline: until an event", Waiter::Forever, {}, {}, 55ms, false, false, false, -1},
      {"a waiter's deadline minutes away", Waiter::At, 180s, {}, 55ms, false, false, false, 180000},
      {"a source's deadline nearer than the waiter's", Waiter::At, 180s, 300ms, 55ms, false, false, false, 300},
      {"a source's deadline and a waiter without one", Waiter::Forever, {}, 800ms, 55ms, false, false, false, 800},
      {"a waiter's deadline passed", Waiter::At, -5ms, {}, 55ms, false, false, false, 0},
      {"a fraction of a millisecond rounds up", Waiter::At, 300us, {}, 55ms, false, false, false, 1},
      {"a waiter keeps a timeout shorter than a tick", Waiter::Forever, {}, {}, 0ms, false, false, false, 0},
      {"a waiter and work pending", Waiter::Forever, {}, {}, 55ms, true, false, false, 0},
      {"a waiter and a line still sending: a tick at most", Waiter::Forever, {}, {}, 55ms, false, true, false, 55},
      {"a waiter and an interrupt to deliver", Waiter::Forever, {}, {}, 55ms, false, false, true, 0},
  };
  testing_support::FakeClock clock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PollSpy spy;
    const auto now = clock.Monotonic();
    std::optional<DeadlineSource> source;
    if (row.source_in) source.emplace(now + *row.source_in);
    std::optional<AlwaysPending> pending;
    if (row.pending) pending.emplace();
    std::optional<platform::IdleUntil> waiter;
    if (row.waiter == Waiter::Forever) waiter.emplace(std::nullopt);
    if (row.waiter == Waiter::At) waiter.emplace(now + row.waiter_in);
    if (row.line_busy) platform::SetLineBusy(true);
    if (row.irq_latched) {
      platform::SetIrqLine(kKeyboardIrq, true);
      platform::SetIrqLine(kKeyboardIrq, false);
      platform::SetIrqLine(kKeyboardIrq, true);
    }
    platform::Idle(row.timeout);
    if (row.line_busy) platform::SetLineBusy(false);
    if (row.irq_latched) platform::SetIrqLine(kKeyboardIrq, false);
    EXPECT_EQ(spy.timeouts, std::vector<int>{row.expected});
  }
}

// No wake-up without input: the time-slice call of a waiter with no deadline
// polls once, without a timeout, and returns when the input comes.
TEST(Idle, AWaiterWithoutADeadlineSleepsUntilInput) {
  PipeSource source;
  PollSpy spy;
  spy.answer = [&](pollfd* fds, nfds_t count, int timeout_ms) {
    if (timeout_ms < 0) source.Feed();  // the caller types while the door sleeps
    return ::poll(fds, count, timeout_ms);
  };
  const platform::IdleUntil until(std::nullopt);
  Registers idle_call;
  platform::Int86(0x28, idle_call);  // the DOS idle call, answered by Idle
  EXPECT_EQ(spy.timeouts, std::vector<int>{-1});
  ASSERT_EQ(source.seen.size(), 1u);
  EXPECT_TRUE(source.seen[0] & POLLIN);
}

void SleepUntilHangUpInChild() {
  platform::InstallHangUpSignals();
  int timeouts = 0;
  bool waited_forever = true;
  platform::UseIdlePoll([&](pollfd* fds, nfds_t count, int timeout_ms) {
    ++timeouts;
    waited_forever = waited_forever && timeout_ms < 0;
    if (timeouts == 1) ::raise(SIGHUP);  // the board hangs up while the door sleeps
    return ::poll(fds, count, timeout_ms);
  });
  const platform::IdleUntil until(std::nullopt);
  platform::Idle();
  std::_Exit(timeouts == 1 && waited_forever && platform::HangUpSignalled() ? 0 : 1);
}

// A signal wakes a sleep with no deadline through the hang-up wake pipe.
TEST(Idle, AWaiterWithoutADeadlineWakesAtAHangUpSignal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(SleepUntilHangUpInChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

int g_flag_turned_on = 0;

TEST(InterruptFlag, AGuardTurnsItOffAndRestoresWhatWasThere) {
  platform::SetInterruptFlagHook([] { ++g_flag_turned_on; });
  platform::SetInterruptFlag(true);
  g_flag_turned_on = 0;
  {
    platform::InterruptsOff outer;
    EXPECT_FALSE(platform::InterruptsEnabled());
    {
      platform::InterruptsOff inner;
      EXPECT_FALSE(platform::InterruptsEnabled());
    }
    EXPECT_FALSE(platform::InterruptsEnabled());  // the inner guard found it off and leaves it off
    EXPECT_EQ(g_flag_turned_on, 0);
  }
  EXPECT_TRUE(platform::InterruptsEnabled());
  EXPECT_EQ(g_flag_turned_on, 1);  // the check point runs when the flag comes back on
  platform::SetInterruptFlag(true);
  EXPECT_EQ(g_flag_turned_on, 1);  // already on: no change, no check point
  platform::SetInterruptFlagHook(nullptr);
}

}  // namespace
