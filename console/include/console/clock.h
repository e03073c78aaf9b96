// Time as a parameter: the monotonic clock for pauses and the local wall clock for the
// board's clock frame. Programs install the real clock (SystemClock); tests a FakeClock
// that advances instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>

#include "console/installer.h"

namespace rb {

struct DateTime {
  uint16_t year = 2000;                         // in full
  uint8_t month = 1, day = 1, day_of_week = 0;  // day_of_week: 0 = Sunday
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds Now() = 0;  // monotonic
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
  virtual DateTime LocalNow() = 0;
};

// Virtual time: SleepFor advances Now() at once; LocalNow() is the date set by the test.
class FakeClock : public Clock {
 public:
  std::chrono::nanoseconds Now() override { return now_; }
  void SleepFor(std::chrono::nanoseconds d) override {
    now_ += d;
    slept_ += d;
  }
  DateTime LocalNow() override { return date_; }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  void SetDate(const DateTime& d) { date_ = d; }
  std::chrono::nanoseconds Slept() const { return slept_; }

 private:
  std::chrono::nanoseconds now_{0};
  std::chrono::nanoseconds slept_{0};
  DateTime date_{};
};

// Real time: the monotonic clock for pauses (sleeping, never busy waiting) and the local
// wall clock for dates.
class SystemClock : public Clock {
 public:
  std::chrono::nanoseconds Now() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  DateTime LocalNow() override;
};

// The clock the timing services use: the program installs a SystemClock at start, a test a
// FakeClock; with none installed they stop the program.
using ClockInstaller = Installer<Clock>;
Clock& ActiveClock();

// Timing services.
void DelayMs(uint16_t ms);
// Waits as DelayMs does, until a moment of the active clock: a pause that runs from an
// earlier moment than now. A moment already past returns at once.
void DelayUntil(std::chrono::nanoseconds moment);
void GetSystemDate(uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& day_of_week);
void GetSystemTime(uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& hundredths);
// The date and the time of one clock reading (two separate calls can straddle midnight).
void GetSystemDateTime(uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& day_of_week,
                       uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& hundredths);

}  // namespace rb
