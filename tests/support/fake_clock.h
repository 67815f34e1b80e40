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

  // Sets the BIOS tick count (the time of day follows from it), as at
  // start-up: the tick counter counts on from it.
  void SetTicks(std::uint32_t ticks);
  void SetDate(int year, int month, int day, int day_of_week);
  // Sets the time of day as at start-up: the tick counter follows it.
  void SetTime(int hour, int minute, int second, int hundredths = 0);
  // Moves both clocks on; the time of day keeps its milliseconds, so many small
  // steps add up, and passing midnight turns the date over.
  void Advance(std::chrono::milliseconds by);
  // Steps the wall clock alone, forward or back, as NTP or a daylight-saving
  // change does while a program runs: the date and time of day move, the
  // monotonic clock (and with it the tick counter) does not.
  void StepWallClock(std::chrono::milliseconds by);

 private:
  void SetMillisecondsOfDay(std::uint64_t ms);
  // Moves the date and time of day by `ms`, turning the date over or back.
  void MoveWallClock(std::int64_t ms);

  platform::LocalTime now_;
  std::uint64_t ms_of_day_ = 0;
  std::chrono::steady_clock::time_point monotonic_{};
};

}  // namespace testing_support
