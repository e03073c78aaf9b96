// The timing services over the active clock, and the real clock.
#include "console/clock.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "console/console.h"

namespace rb {

std::chrono::nanoseconds SystemClock::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::SleepFor(std::chrono::nanoseconds d) {
  // sleep_for resumes after a signal handler ran, so a pause keeps its length.
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

DateTime SystemClock::LocalNow() {
  // The standard library's local time serves both platforms; std::localtime's one buffer is
  // no hazard for these single-threaded programs.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const std::tm* found = std::localtime(&seconds);
  const std::tm local = found != nullptr ? *found : std::tm{};
  const auto into_second = now - std::chrono::system_clock::from_time_t(seconds);
  const long long hundredths =
      std::chrono::duration_cast<std::chrono::milliseconds>(into_second).count() / 10;
  DateTime d;
  d.year = static_cast<uint16_t>(local.tm_year + 1900);
  d.month = static_cast<uint8_t>(local.tm_mon + 1);
  d.day = static_cast<uint8_t>(local.tm_mday);
  d.day_of_week = static_cast<uint8_t>(local.tm_wday);
  d.hour = static_cast<uint8_t>(local.tm_hour);
  d.minute = static_cast<uint8_t>(local.tm_min);
  d.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);  // leap second
  d.hundredths = static_cast<uint8_t>(std::clamp<long long>(hundredths, 0, 99));
  return d;
}

Clock& ActiveClock() {
  Clock* clock = ClockInstaller::Current();
  if (clock == nullptr) NothingInstalled("clock");
  return *clock;
}

void DelayUntil(std::chrono::nanoseconds moment) {
  // The console's own wait, as for DelayMs; a moment already past waits no longer.
  const auto left = moment - ActiveClock().Now();
  ActiveConsole().Pause(std::max(left, std::chrono::nanoseconds::zero()));
}

void DelayMs(uint16_t ms) {
  // The wait is the console's: it knows what its terminal needs meanwhile.
  ActiveConsole().Pause(std::chrono::milliseconds(ms));
}

void GetSystemDate(uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& day_of_week) {
  const DateTime d = ActiveClock().LocalNow();
  year = d.year;
  month = d.month;
  day = d.day;
  day_of_week = d.day_of_week;
}

void GetSystemTime(uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& hundredths) {
  const DateTime d = ActiveClock().LocalNow();
  hour = d.hour;
  minute = d.minute;
  second = d.second;
  hundredths = d.hundredths;
}

void GetSystemDateTime(uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& day_of_week,
                       uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& hundredths) {
  const DateTime d = ActiveClock().LocalNow();
  year = d.year;
  month = d.month;
  day = d.day;
  day_of_week = d.day_of_week;
  hour = d.hour;
  minute = d.minute;
  second = d.second;
  hundredths = d.hundredths;
}

}  // namespace rb
