// A clock that tests set by hand; installed for the life of the object.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace testing_support {

class FakeClock : public platform::HostClock {
 public:
  FakeClock();
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  platform::LocalTime Now() override { return now_; }
  std::chrono::steady_clock::time_point Monotonic() override { return monotonic_; }

  // Sets the BIOS tick count (the time of day follows from it).
  void SetTicks(std::uint32_t ticks);
  void SetDate(int year, int month, int day, int day_of_week);
  void SetTime(int hour, int minute, int second, int hundredths = 0);
  void Advance(std::chrono::milliseconds by);

 private:
  platform::LocalTime now_;
  std::chrono::steady_clock::time_point monotonic_{};
};

}  // namespace testing_support
