#pragma once
// The clock that plans: monotonic, so that a wall clock set forward or back (daylight saving, a
// time server) makes nothing due early or late. Wall-clock date-times (crossdatetime.h) only
// stamp what users see: values, logs.

#include <chrono>
#include <cstdint>

namespace qorvil {

using TMonotonicTime = std::chrono::steady_clock::time_point;

inline TMonotonicTime MonotonicNow() { return std::chrono::steady_clock::now(); }

// Earlier than any reading of the clock by more than the longest scan period (2147483647 ms, under
// 25 days): what was never done counts as overdue, whatever its period.
inline constexpr TMonotonicTime NeverDone = TMonotonicTime{} - std::chrono::hours(24 * 366);

// Whole milliseconds from From to To, truncated toward zero; negative when To comes first.
inline int64_t MillisecondsFrom(TMonotonicTime From, TMonotonicTime To) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count();
}

}  // namespace qorvil
