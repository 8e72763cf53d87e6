/*
 * Converts between TDateTime doubles and calendar parts, reads the local clock and formats
 * date-times. Encoding counts days since 1970 through the civil-date helpers, shifts them by
 * UnixDateDelta and adds the time of day as a fraction. Decoding first rounds to whole
 * milliseconds and then splits the value back into parts. CrossNow joins the real-time clock with
 * a per-thread cache of the local calendar for the current second. FormatDateTime decodes the
 * value once and walks the format by runs of one letter.
 */
#include "crossdatetime.h"

#include <array>
#include <cctype>
#include <cmath>
#include <ctime>

namespace qorvil {

namespace {

// Indexed by Month - 1. The day-name tables below start at Sunday, so weekday 0 is Sunday.
constexpr std::array<const char*, 12> LongMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 7> ShortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil-date algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so February and its leap day end the year; January and
    // February move into the previous year.
    y -= m <= 2;
    // Floor division, so negative years fall into the right era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil: z = 0 gives 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// A date-time as whole milliseconds since 1899-12-30, rounded so that a value that was encoded
// from whole milliseconds decodes to the same ones.
int64_t ToMilliSeconds(TDateTime Value) { return std::llround(Value * MSecsPerDay); }

// Pads only single digits: 7 gives "07", and 123 stays "123".
std::string TwoDigits(int V) {
    std::string s = std::to_string(V);
    return s.size() < 2 ? "0" + s : s;
}

// Pads to three digits: 7 gives "007", 45 gives "045".
std::string ThreeDigits(int V) {
    std::string s = std::to_string(V);
    return std::string(s.size() < 3 ? 3 - s.size() : 0, '0') + s;
}

// Length of the run of the same letter (case-insensitive) starting at Pos.
size_t RunLength(const std::string& Format, size_t Pos) {
    // Lowering the case makes "Mm" a single run of length 2.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(Format[Pos])));
    size_t n = 0;
    while (Pos + n < Format.size() &&
           std::tolower(static_cast<unsigned char>(Format[Pos + n])) == c) {
        ++n;
    }
    return n;
}

int64_t MilliSecondsOfDay(int Hour, int Minute, int Second) {
    return ((static_cast<int64_t>(Hour) * 60 + Minute) * 60 + Second) * 1000;
}

TDateTime FromDayAndMilliSeconds(int64_t Days, int64_t MilliSecondsOfDay) {
    // Example: 43200000 ms is 0.5 of a day, so day 25569 becomes 25569.5, which is noon on
    // 1970-01-01.
    return static_cast<double>(Days) + static_cast<double>(MilliSecondsOfDay) / MSecsPerDay;
}

// The local day and the start of one second in it. Stamps are taken many thousand times a
// second, and the time-zone rules behind the local time are by far the dearest part of one;
// so each thread keeps the second it converted last.
struct TLocalSecond {
    time_t Second = 0;
    bool Known = false;
    int64_t Days = 0;
    int64_t MilliSecondsOfDay = 0;
};

const TLocalSecond& LocalSecond(time_t Second) {
    // thread_local, so no lock is needed. Known tells a first call apart from a cached Second of
    // 0.
    thread_local TLocalSecond last;
    if (!last.Known || last.Second != Second) {
        tm local{};
        localtime_r(&Second, &local);
        last.Second = Second;
        last.Known = true;
        last.Days =
            DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) + UnixDateDelta;
        last.MilliSecondsOfDay = MilliSecondsOfDay(local.tm_hour, local.tm_min, local.tm_sec);
    }
    return last;
}

}  // namespace

TDateTime EncodeDateTime(const TDateTimeParts& P) {
    // The parts are not checked; an Hour of 25 adds a day and a fraction, so it decodes as 01:00
    // of the next day.
    const int64_t days = DaysFromCivil(P.Year, P.Month, P.Day) + UnixDateDelta;
    return FromDayAndMilliSeconds(days,
                                  MilliSecondsOfDay(P.Hour, P.Minute, P.Second) + P.MilliSecond);
}

TDateTimeParts DecodeDateTime(TDateTime Value) {
    const int64_t total = ToMilliSeconds(Value);
    const auto msPerDay = static_cast<int64_t>(MSecsPerDay);
    // C++ division truncates toward zero, so a value before 1899-12-30 gives a negative remainder.
    // A total of -1 becomes day -1 and 86399999 ms, which is 1899-12-29 23:59:59.999.
    int64_t days = total / msPerDay;
    int64_t ms = total % msPerDay;
    if (ms < 0) {
        ms += msPerDay;
        --days;
    }
    TDateTimeParts P;
    CivilFromDays(days - UnixDateDelta, P.Year, P.Month, P.Day);
    P.MilliSecond = static_cast<int>(ms % 1000);
    P.Second = static_cast<int>(ms / 1000 % 60);
    P.Minute = static_cast<int>(ms / 60000 % 60);
    // ms is below one day here, so Hour is 0..23 without a modulo.
    P.Hour = static_cast<int>(ms / 3600000);
    return P;
}

TDateTime CrossNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const TLocalSecond& second = LocalSecond(ts.tv_sec);
    // The nanoseconds are truncated to whole milliseconds and added to the cached start of the
    // second.
    return FromDayAndMilliSeconds(second.Days, second.MilliSecondsOfDay + ts.tv_nsec / 1000000);
}

int64_t MilliSecondsBetween(TDateTime A, TDateTime B) {
    // A date-time near today carries about half a microsecond of rounding error; the small
    // allowance keeps a difference of exactly N milliseconds from truncating to N - 1.
    constexpr double RoundingAllowance = 1e-3;
    // fabs makes the order of A and B irrelevant, and the cast truncates. Example: a true 5 ms
    // computed as 4.9999995 becomes 5.0009995 and truncates to 5.
    return static_cast<int64_t>(std::fabs(A - B) * MSecsPerDay + RoundingAllowance);
}

std::string FormatDateTime(const std::string& Format, TDateTime Value) {
    const TDateTimeParts P = DecodeDateTime(Value);
    std::string out;
    size_t i = 0;
    while (i < Format.size()) {
        const char c = Format[i];
        // Quoted text is copied without its quotes. An unclosed quote copies the rest of the
        // format.
        if (c == '"' || c == '\'') {
            const size_t close = Format.find(c, i + 1);
            const size_t end = close == std::string::npos ? Format.size() : close;
            out.append(Format, i + 1, end - i - 1);
            i = end == Format.size() ? end : end + 1;
            continue;
        }
        // The whole run makes one field, so "yyy" gives the full year (n > 2) and "mmmmm" the long
        // month name. Minutes are 'n', because 'm' is always the month.
        const size_t n = RunLength(Format, i);
        switch (std::tolower(static_cast<unsigned char>(c))) {
            case 'y':
                out += n <= 2 ? TwoDigits(P.Year % 100) : std::to_string(P.Year);
                break;
            case 'm':
                out += n >= 4   ? LongMonthNames[P.Month - 1]
                       : n == 3 ? ShortMonthNames[P.Month - 1]
                       : n == 2 ? TwoDigits(P.Month)
                                : std::to_string(P.Month);
                break;
            case 'd': {
                const int64_t days = ToMilliSeconds(Value) / static_cast<int64_t>(MSecsPerDay);
                // 1899-12-30 was a Saturday.
                const int weekday = static_cast<int>(((days + 6) % 7 + 7) % 7);
                out += n >= 4   ? LongDayNames[weekday]
                       : n == 3 ? ShortDayNames[weekday]
                       : n == 2 ? TwoDigits(P.Day)
                                : std::to_string(P.Day);
                break;
            }
            case 'h':
                out += n >= 2 ? TwoDigits(P.Hour) : std::to_string(P.Hour);
                break;
            case 'n':
                out += n >= 2 ? TwoDigits(P.Minute) : std::to_string(P.Minute);
                break;
            case 's':
                out += n >= 2 ? TwoDigits(P.Second) : std::to_string(P.Second);
                break;
            case 'z':
                out += n >= 3 ? ThreeDigits(P.MilliSecond) : std::to_string(P.MilliSecond);
                break;
            default:
                // Other characters are copied run by run, so "--" stays "--".
                out.append(n, c);
                break;
        }
        i += n;
    }
    return out;
}

}  // namespace qorvil
