#include "support/fake_clock.h"

namespace testing_support {
namespace {

constexpr std::uint64_t kMsPerDay = 86'400'000;

}  // namespace

FakeClock::FakeClock() {
  now_.year = 2026;
  now_.month = 12;
  now_.day = 22;
  now_.day_of_week = 2;
  SetTicks(0);
  platform::UseClock(this);
}

FakeClock::~FakeClock() { platform::UseClock(nullptr); }

void FakeClock::SetMillisecondsOfDay(std::uint64_t ms) {
  ms_of_day_ = ms;
  now_.hour = static_cast<int>(ms / 3'600'000);
  now_.minute = static_cast<int>(ms / 60'000 % 60);
  now_.second = static_cast<int>(ms / 1000 % 60);
  now_.hundredths = static_cast<int>(ms / 10 % 100);
  now_.millisecond = static_cast<int>(ms % 1000);
  now_.ticks = platform::TicksForMilliseconds(static_cast<std::uint32_t>(ms));
}

void FakeClock::SetTicks(std::uint32_t ticks) {
  // The first millisecond of that tick, so the tick count reads back exactly.
  const std::uint64_t ticks_per_day = platform::kTicksPerDay;
  SetMillisecondsOfDay((static_cast<std::uint64_t>(ticks) * kMsPerDay + ticks_per_day - 1) / ticks_per_day);
  now_.ticks = ticks;
  platform::RestartBiosTicks();
}

void FakeClock::SetDate(int year, int month, int day, int day_of_week) {
  now_.year = year;
  now_.month = month;
  now_.day = day;
  now_.day_of_week = day_of_week;
}

void FakeClock::SetTime(int hour, int minute, int second, int hundredths) {
  SetMillisecondsOfDay(static_cast<std::uint64_t>(((hour * 60 + minute) * 60 + second) * 1000 + hundredths * 10));
  platform::RestartBiosTicks();
}

void FakeClock::Advance(std::chrono::milliseconds by) {
  monotonic_ += by;
  MoveWallClock(by.count());
}

void FakeClock::StepWallClock(std::chrono::milliseconds by) { MoveWallClock(by.count()); }

void FakeClock::MoveWallClock(std::int64_t by) {
  constexpr auto kDay = static_cast<std::int64_t>(kMsPerDay);
  const std::int64_t ms = static_cast<std::int64_t>(ms_of_day_) + by;
  // Whole days moved, rounded down, so a step back past midnight is day -1.
  const std::int64_t days = ms >= 0 ? ms / kDay : -((-ms + kDay - 1) / kDay);
  if (days != 0) {
    using namespace std::chrono;
    const sys_days date = sys_days{year_month_day{year{now_.year}, month{static_cast<unsigned>(now_.month)},
                                                  day{static_cast<unsigned>(now_.day)}}} +
                          std::chrono::days{days};
    const year_month_day ymd{date};
    now_.year = static_cast<int>(ymd.year());
    now_.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    now_.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    now_.day_of_week = static_cast<int>(weekday{date}.c_encoding());
  }
  SetMillisecondsOfDay(static_cast<std::uint64_t>(ms - days * kDay));
}

}  // namespace testing_support
