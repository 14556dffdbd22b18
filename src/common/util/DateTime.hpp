#pragma once
// Local wall-clock date-times as day counts since 30 December 1899 00:00 with
// the time of day as the fraction (the form the cloud API also uses on the
// wire). Conversions round to whole milliseconds.
//
// The clock seam: every "now" in the service comes from Now(), which tests
// replace with SetClockForTesting so gaps and business days need no sleeping.
// Waits, back-offs and gaps are measured on MonotonicNow() instead, a clock
// that a change of the wall clock (a time sync, the end of summer time) never
// moves.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace courio {

using TDateTime = double;

constexpr double kMsPerDay = 86400000.0;

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, ms = 0;
};

TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
TDateTimeParts DecodeDateTime(TDateTime value);
TDateTime DateOf(TDateTime value);  // midnight of the value's day
TDateTime TimeOf(TDateTime value);  // the time-of-day fraction
TDateTime IncSecond(TDateTime value, long long seconds);
// Whole seconds between two times: absolute difference, fraction dropped.
long long SecondsBetween(TDateTime a, TDateTime b);
// Drops the milliseconds.
TDateTime TruncToSecond(TDateTime value);

// "yyyy-mm-ddThh:nn:ss" (19 characters).
std::string DateTimeToIso(TDateTime value);
// Accepts "yyyy-mm-dd", "yyyy-mm-ddThh:nn[:ss[.fff]]" (or a blank instead of
// the T), "Thh:nn:ss" and "hh:nn:ss", with an optional trailing "Z" or
// "+hh:mm"/"-hh:mm" zone, which is ignored (times are taken as local).
bool TryIsoToDateTime(std::string_view text, TDateTime& value);
// A time from the cloud, in the forms TryIsoToDateTime accepts, as local time
// in whole seconds: one with a zone ("Z", "+hh:mm", "-hh:mm", "+hhmm", "+hh")
// is converted from that zone to this computer's; one without a zone is
// already local. Fractional seconds are dropped.
bool TryZonedIsoToLocal(std::string_view text, TDateTime& value);
// As TryIsoToDateTime, throwing std::invalid_argument naming the text.
TDateTime IsoToDateTime(std::string_view text);

// Delphi-style patterns: yyyy yy mm dd hh nn ss zzz; other characters copied.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// Local time from the system clock (ignores the test clock).
TDateTime SystemNow();
// The service's "now": the system clock unless a test clock is installed.
// For tests of the running process, $COURIO_TEST_CLOCK_FILE may name a file
// holding a number of seconds (negative: the clock is set back) by which
// Now() runs off the system clock; it is read again at most every 100 ms, so
// a test moves the process's wall clock by rewriting it. A missing or
// unreadable file shifts nothing.
TDateTime Now();
TDateTime Today();
// Installs a clock (nullptr restores the system clock).
void SetClockForTesting(std::function<TDateTime()> clock);

// A point on the monotonic clock.
using TMonoTime = std::chrono::steady_clock::time_point;
// The monotonic clock: steady_clock, unless a test installs one. While a
// test wall clock (SetClockForTesting) is installed and no monotonic one, it
// follows the test wall clock, so a test that moves "now" moves every wait.
TMonoTime MonotonicNow();
// Installs a monotonic clock (nullptr restores the default).
void SetMonotonicClockForTesting(std::function<TMonoTime()> clock);
// Whole milliseconds from `from` to `to` (negative when `to` is earlier).
long long MsBetween(TMonoTime from, TMonoTime to);
// `at` plus `seconds` (fractions kept to the millisecond).
TMonoTime AddSeconds(TMonoTime at, double seconds);
// When a worker sleeping until `due` (on MonotonicNow()) wakes, on the real
// steady clock: never later than `longest` from now; under a test clock, which
// only the test moves, never later than `testing` from now, so a test that
// moves the clock is seen at once.
std::chrono::steady_clock::time_point WakeTimeFor(TMonoTime due, std::chrono::milliseconds longest,
                                                  std::chrono::milliseconds testing);

}  // namespace courio
