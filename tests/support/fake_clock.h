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
  // Moves both clocks on; the time of day keeps its milliseconds, so many small
  // steps add up, and passing midnight turns the date over.
  void Advance(std::chrono::milliseconds by);

 private:
  void SetMillisecondsOfDay(std::uint64_t ms);

  platform::LocalTime now_;
  std::uint64_t ms_of_day_ = 0;
  std::chrono::steady_clock::time_point monotonic_{};
};

}  // namespace testing_support
