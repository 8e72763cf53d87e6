#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/crossdatetime.h"

namespace qorvil {
namespace {

TEST(CrossDateTime, DayZeroIsTheEndOf1899) {
    EXPECT_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
    EXPECT_EQ(EncodeDateTime({1970, 1, 1, 0, 0, 0, 0}), UnixDateDelta);
    EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 31, 12, 0, 0, 0}), 1.5);
}

TEST(CrossDateTime, DecodeGivesBackEveryEncodedField) {
    const TDateTimeParts cases[] = {
        {2026, 3, 7, 14, 5, 9, 123}, {2000, 2, 29, 23, 59, 59, 999}, {1999, 12, 31, 0, 0, 0, 1}};
    for (const TDateTimeParts& p : cases) {
        const TDateTimeParts back = DecodeDateTime(EncodeDateTime(p));
        EXPECT_EQ(back.Year, p.Year);
        EXPECT_EQ(back.Month, p.Month);
        EXPECT_EQ(back.Day, p.Day);
        EXPECT_EQ(back.Hour, p.Hour);
        EXPECT_EQ(back.Minute, p.Minute);
        EXPECT_EQ(back.Second, p.Second);
        EXPECT_EQ(back.MilliSecond, p.MilliSecond);
    }
}

TEST(CrossDateTime, FormatsTheExchangeLogTimeStamp) {
    const TDateTime t = EncodeDateTime({2026, 3, 7, 14, 5, 9, 123});
    EXPECT_EQ(FormatDateTime("mmm-dd hh:nn:ss.zzz", t), "Mar-07 14:05:09.123");
}

TEST(CrossDateTime, FormatsNamesNumbersAndQuotedText) {
    const TDateTime t = EncodeDateTime({2026, 12, 16, 9, 3, 4, 5});
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd", t), "2026-12-16");
    EXPECT_EQ(FormatDateTime("d/m/yy h:n:s.z", t), "16/12/26 9:3:4.5");
    EXPECT_EQ(FormatDateTime("dddd, mmmm d", t), "Wednesday, December 16");
    EXPECT_EQ(FormatDateTime("ddd \"at\" hh'h'", t), "Wed at 09h");
}

TEST(CrossDateTime, MilliSecondsBetweenIsWholeAndOrderFree) {
    const TDateTime a = EncodeDateTime({2026, 12, 16, 10, 0, 0, 0});
    const TDateTime b = EncodeDateTime({2026, 12, 16, 10, 0, 1, 0});
    EXPECT_EQ(MilliSecondsBetween(a, b), 1000);
    EXPECT_EQ(MilliSecondsBetween(b, a), 1000);
    EXPECT_EQ(MilliSecondsBetween(a, a + 1.5 / MSecsPerDay), 1);  // truncated
}

// The local date and time of day, to the second, in the same thread again and again (a thread
// keeps the last second it converted) and in a thread of its own.
TEST(CrossDateTime, NowIsTheLocalDateAndTime) {
    auto localSecondOf = [](time_t Seconds) {
        tm local{};
        localtime_r(&Seconds, &local);
        return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec, 0});
    };
    auto check = [&] {
        for (int i = 0; i < 3; ++i) {
            const time_t before = time(nullptr);
            const TDateTime now = CrossNow();
            const time_t after = time(nullptr);
            EXPECT_GE(now, localSecondOf(before) - 0.5 / MSecsPerDay);
            EXPECT_LT(now, localSecondOf(after) + 1000.5 / MSecsPerDay);
        }
    };
    check();
    std::thread other(check);
    other.join();
}

}  // namespace
}  // namespace qorvil
