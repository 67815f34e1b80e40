#include "support/fake_clock.h"

namespace testing_support {

FakeClock::FakeClock() {
  now_.year = 2026;
  now_.month = 12;
  now_.day = 22;
  now_.day_of_week = 2;
  SetTicks(0);
  platform::UseClock(this);
}

FakeClock::~FakeClock() { platform::UseClock(nullptr); }

void FakeClock::SetTicks(std::uint32_t ticks) {
  now_.ticks = ticks;
  const std::uint64_t ms = static_cast<std::uint64_t>(ticks) * 86'400'000ull / platform::kTicksPerDay;
  now_.hour = static_cast<int>(ms / 3'600'000);
  now_.minute = static_cast<int>(ms / 60'000 % 60);
  now_.second = static_cast<int>(ms / 1000 % 60);
  now_.hundredths = static_cast<int>(ms / 10 % 100);
}

void FakeClock::SetDate(int year, int month, int day, int day_of_week) {
  now_.year = year;
  now_.month = month;
  now_.day = day;
  now_.day_of_week = day_of_week;
}

void FakeClock::SetTime(int hour, int minute, int second, int hundredths) {
  const auto ms = static_cast<std::uint32_t>(((hour * 60 + minute) * 60 + second) * 1000 + hundredths * 10);
  now_.hour = hour;
  now_.minute = minute;
  now_.second = second;
  now_.hundredths = hundredths;
  now_.ticks = platform::TicksForMilliseconds(ms);
}

void FakeClock::Advance(std::chrono::milliseconds by) {
  monotonic_ += by;
  const std::uint64_t ms_now =
      static_cast<std::uint64_t>(now_.ticks) * 86'400'000ull / platform::kTicksPerDay + static_cast<std::uint64_t>(by.count());
  SetTicks(platform::TicksForMilliseconds(static_cast<std::uint32_t>(ms_now % 86'400'000ull)));
}

}  // namespace testing_support
