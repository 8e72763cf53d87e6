#pragma once
// Date-times of the system: doubles counting days since 1899-12-30 in local time, the fraction
// being the time of day. Tags, drivers and the memory image all stamp values this way.

#include <cstdint>
#include <string>

namespace qorvil {

using TDateTime = double;

inline constexpr double HoursPerDay = 24.0;
inline constexpr double MSecsPerDay = 86400000.0;
// Day number of 1970-01-01 in the TDateTime count.
inline constexpr int UnixDateDelta = 25569;

struct TDateTimeParts {
    int Year = 1899;
    int Month = 12;  // 1..12
    int Day = 30;    // 1..31
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int MilliSecond = 0;
};

// The current local date-time, to the millisecond.
TDateTime CrossNow();

TDateTime EncodeDateTime(const TDateTimeParts& Parts);
TDateTimeParts DecodeDateTime(TDateTime Value);

// Whole milliseconds between two date-times, whatever their order, truncated.
int64_t MilliSecondsBetween(TDateTime A, TDateTime B);

// Formats a date-time. Understood: yyyy yy (year), mmmm mmm mm m (month: name, short name,
// number), dddd ddd dd d (day: weekday name, short weekday name, number), hh h (hour, 24-hour),
// nn n (minute), ss s (second), zzz z (millisecond), text in double or single quotes copied
// as it stands; every other character is copied. Names are English, as the log files have
// always shown them.
std::string FormatDateTime(const std::string& Format, TDateTime Value);

}  // namespace qorvil
