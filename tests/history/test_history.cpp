// The history's pure parts: the HISTORY_DB setting, the deadband, which readings become rows, and
// the JSON texts of the answers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "history/historyquery.h"
#include "history/historytarget.h"
#include "history/valuepolicy.h"

namespace qorvil {
namespace {

using TKind = THistoryTarget::TKind;

// One HISTORY_DB setting with the kind and location it must give; for None the location is empty.
struct TTargetCase {
    const char* Setting;
    TKind Kind;
    const char* Location;  // expected, for a target that is not refused
};

class HistoryDbSetting : public testing::TestWithParam<TTargetCase> {};

// Every setting in this suite must be accepted, and the refusal is printed when one is not;
// "/etc/plant" is the folder that relative file names are joined to.
TEST_P(HistoryDbSetting, NamesTheDatabase) {
    const TTargetCase& c = GetParam();
    std::string refusal;
    const auto target = ParseHistoryDb(c.Setting, "/etc/plant", &refusal);
    ASSERT_TRUE(target) << refusal;
    EXPECT_EQ(target->Kind, c.Kind);
    EXPECT_EQ(target->Location, c.Location);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryDbSetting,
    testing::Values(TTargetCase{"", TKind::SQLite, "/etc/plant/qorvilscada.db"},
                    TTargetCase{"  ", TKind::SQLite, "/etc/plant/qorvilscada.db"},
                    TTargetCase{"none", TKind::None, ""}, TTargetCase{" NONE ", TKind::None, ""},
                    TTargetCase{"trend.db", TKind::SQLite, "/etc/plant/trend.db"},
                    TTargetCase{"data/trend.db", TKind::SQLite, "/etc/plant/data/trend.db"},
                    TTargetCase{"/var/lib/trend.db", TKind::SQLite, "/var/lib/trend.db"},
                    TTargetCase{"postgresql://scada@db.plant:5433/history?sslmode=require",
                                TKind::PostgreSQL,
                                "postgresql://scada@db.plant:5433/history?sslmode=require"},
                    TTargetCase{"postgres://scada@db/history", TKind::PostgreSQL,
                                "postgres://scada@db/history"},
                    // A passfile names where the password is, not the password.
                    TTargetCase{"postgresql://scada@db/history?passfile=/etc/pgpass",
                                TKind::PostgreSQL,
                                "postgresql://scada@db/history?passfile=/etc/pgpass"}));

// Settings that carry a password, either after the user name (even an empty one) or as a password
// query parameter.
class HistoryDbPassword : public testing::TestWithParam<const char*> {};

// Each is refused with a reason, and the reason must not echo the password's text.
TEST_P(HistoryDbPassword, IsRefusedWithoutShowingIt) {
    std::string refusal;
    EXPECT_FALSE(ParseHistoryDb(GetParam(), "/etc/plant", &refusal));
    EXPECT_NE(refusal, "");
    EXPECT_EQ(refusal.find("s3cret"), std::string::npos) << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryDbPassword,
    testing::Values("postgresql://scada:s3cret@db/history",
                    "postgres://scada:s3cret@db:5432/history", "postgresql://scada:@db/history",
                    "postgresql://scada@db/history?password=s3cret",
                    "postgresql://scada@db/history?sslmode=require&password=s3cret"));

// Splits a register at "~". Without one there is no deadband; with one, the rest must be a whole,
// finite number of zero or more.
TEST(Deadband, FollowsTheTilde) {
    const auto plain = SplitDeadband("hr:10:f32");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->Register, "hr:10:f32");
    EXPECT_FALSE(plain->Deadband);

    const auto banded = SplitDeadband("hr:10:f32~0.1");
    ASSERT_TRUE(banded);
    EXPECT_EQ(banded->Register, "hr:10:f32");
    EXPECT_EQ(banded->Deadband, 0.1);

    // An empty band, a word, a negative band, trailing letters, infinity and NaN are each refused
    // with a reason.
    for (const char* wrong :
         {"hr:10~", "hr:10~x", "hr:10~-1", "hr:10~1x", "hr:10~inf", "hr:10~nan"}) {
        std::string refusal;
        EXPECT_FALSE(SplitDeadband(wrong, &refusal)) << wrong;
        EXPECT_NE(refusal, "") << wrong;
    }
}

// A reading offered to the policy, and whether it must become a row.
struct TReading {
    int64_t Time;
    double Value;
    const char* Quality;
    // What Offer must answer for this reading.
    bool Recorded;
};

struct TPolicyCase {
    const char* Name;
    // nullopt means no deadband, so any change of value counts.
    std::optional<double> Deadband;
    std::vector<TReading> Readings;
};

class ValuePolicy : public testing::TestWithParam<TPolicyCase> {};

// One policy serves the whole case, so each answer depends on the rows the earlier readings made.
TEST_P(ValuePolicy, RecordsChangesAndOneRowAMinute) {
    TValuePolicy policy(GetParam().Deadband);
    for (const TReading& reading : GetParam().Readings)
        EXPECT_EQ(policy.Offer(reading.Time, reading.Value, reading.Quality), reading.Recorded)
            << "at " << reading.Time << " ms: " << reading.Value << " " << reading.Quality;
}

// NaN serves the policy cases as a reading and the trend cases as a failed point's value.
const double NaN = std::nan("");
const double Inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ValuePolicy,
    testing::Values(
        TPolicyCase{"EveryChange",
                    std::nullopt,
                    {{0, 1, "good", true},
                     {1000, 1, "good", false},
                     {2000, 1.0001, "good", true},
                     {3000, 1.0001, "good", false}}},
        TPolicyCase{"AnUnchangedValueOnceAMinute",
                    std::nullopt,
                    {{0, 5, "good", true},
                     {59999, 5, "good", false},
                     {60000, 5, "good", true},
                     {60001, 5, "good", false},
                     {120000, 5, "good", true}}},
        TPolicyCase{"DeadbandFromTheLastRow",
                    0.5,
                    {{0, 10, "good", true},
                     {1000, 10.4, "good", false},
                     {2000, 9.6, "good", false},
                     {3000, 10.5, "good", true},  // a change of the deadband itself counts
                     {4000, 10.8, "good", false},
                     {5000, 11.0, "good", true}}},  // drifted a deadband from the row of 3000
        TPolicyCase{"QualityChangesWhateverTheValue",
                    100.0,
                    {{0, 1, "good", true},
                     {1000, 1, "time-out", true},
                     {2000, 7, "time-out", false},  // a failure's value means nothing
                     {3000, 1, "Illegal data address", true},
                     {4000, 1, "good", true}}},
        TPolicyCase{"NoDeviceAtTheChangeAndOnceAMinute",
                    std::nullopt,
                    {{0, 3, "good", true},
                     {1000, 0, "no device", true},
                     {30000, 0, "no device", false},
                     {61000, 0, "no device", true},
                     {62000, 3, "good", true}}},
        TPolicyCase{"NaNAndInfinitiesAreValues",
                    1.0,
                    {{0, NaN, "good", true},
                     {1000, NaN, "good", false},
                     {2000, 1, "good", true},
                     {3000, Inf, "good", true},
                     {4000, Inf, "good", false},
                     {5000, -Inf, "good", true}}},
        TPolicyCase{
            "AClockSetBack",
            std::nullopt,
            {{100000, 2, "good", true}, {50000, 2, "good", true}, {51000, 2, "good", false}}}),
    [](const testing::TestParamInfo<TPolicyCase>& Info) { return std::string(Info.param.Name); });

// --- the trend's buckets --------------------------------------------------------------------

TValuePoint Good(int64_t Time, double Value) { return {Time, Value, true}; }
// A failed row: Good is false and its NaN value is never shown.
TValuePoint Failed(int64_t Time) { return {Time, NaN, false}; }

struct TTrendCase {
    const char* Name;
    // The last row before From, carried into the range until a row replaces it.
    std::optional<TValuePoint> Before;
    std::vector<TValuePoint> Points;
    int64_t From, To;
    int Buckets;
    const char* Json;
};

// In the JSON, infinities and NaN become strings, as in SpecialValuesAsStrings: min "-Infinity",
// max "Infinity", last "NaN".
class Trend : public testing::TestWithParam<TTrendCase> {};

// Each bucket comes out as [start, min, max, last, good share], taken over good values only, with
// null where the bucket had none.
TEST_P(Trend, BucketsTheRows) {
    const TTrendCase& c = GetParam();
    EXPECT_EQ(HistoryTrendJson(c.Before, c.Points, c.From, c.To, c.Buckets), c.Json);
}

// Traced: GoodShareByTime holds 4 good over 0..2, fails over 2..8 and is good again over 8..10, so
// 4 of 10 ms give 0.4. RowJustBeforeTheEdge has no value until 9, so 1 of 10 ms gives 0.1. The
// width rounds up: 10 ms in 3 buckets gives width 4 with starts 0, 4 and 8, and 2 ms in 5 buckets
// gives two buckets of width 1. An empty range, zero buckets, or a span too wide for int64 gives
// [].
INSTANTIATE_TEST_SUITE_P(
    Cases, Trend,
    testing::Values(
        TTrendCase{"NoRowsAtAll",
                   std::nullopt,
                   {},
                   0,
                   20,
                   2,
                   "[[0,null,null,null,0],[10,null,null,null,0]]"},
        // The value recorded before the range carries into every bucket: a flat stretch is flat.
        TTrendCase{"CarriedIntoEveryBucket",
                   Good(-500, 7),
                   {},
                   0,
                   30,
                   3,
                   "[[0,7,7,7,1],[10,7,7,7,1],[20,7,7,7,1]]"},
        // A row at a bucket's start belongs to that bucket and replaces the value carried in.
        TTrendCase{
            "RowOnTheEdge", Good(-1, 1), {Good(10, 2)}, 0, 20, 2, "[[0,1,1,1,1],[10,2,2,2,1]]"},
        TTrendCase{"RowJustBeforeTheEdge",
                   std::nullopt,
                   {Good(9, 2)},
                   0,
                   20,
                   2,
                   "[[0,2,2,2,0.1],[10,2,2,2,1]]"},
        TTrendCase{"MinMaxLastWithinABucket",
                   std::nullopt,
                   {Good(0, 5), Good(2, -3), Good(4, 8), Good(6, 1)},
                   0,
                   10,
                   1,
                   "[[0,-3,8,1,1]]"},
        // The share of the bucket's time, not of its rows.
        TTrendCase{
            "GoodShareByTime", Good(-5, 4), {Failed(2), Good(8, 6)}, 0, 10, 1, "[[0,4,6,6,0.4]]"},
        TTrendCase{"AFailureEndsTheValue",
                   Failed(-5),
                   {},
                   0,
                   10,
                   2,
                   "[[0,null,null,null,0],[5,null,null,null,0]]"},
        TTrendCase{
            "LastIsTheLatestValueHad", Good(-5, 4), {Failed(5)}, 0, 10, 1, "[[0,4,4,4,0.5]]"},
        // Never more than the buckets asked for: the width rounds up, the last bucket is short.
        TTrendCase{
            "ShortLastBucket", Good(-1, 1), {}, 0, 10, 3, "[[0,1,1,1,1],[4,1,1,1,1],[8,1,1,1,1]]"},
        TTrendCase{
            "FewerMillisecondsThanBuckets", Good(-1, 1), {}, 0, 2, 5, "[[0,1,1,1,1],[1,1,1,1,1]]"},
        TTrendCase{"SpecialValuesAsStrings",
                   std::nullopt,
                   {Good(0, Inf), Good(1, -Inf), Good(2, NaN)},
                   0,
                   3,
                   1,
                   "[[0,\"-Infinity\",\"Infinity\",\"NaN\",1]]"},
        TTrendCase{"OnlyNaN", Good(-1, NaN), {}, 0, 1, 1, "[[0,\"NaN\",\"NaN\",\"NaN\",1]]"},
        TTrendCase{"EmptyRange", Good(-1, 1), {}, 10, 10, 5, "[]"},
        TTrendCase{"NoBuckets", Good(-1, 1), {}, 0, 10, 0, "[]"},
        TTrendCase{"TheWholeClock",
                   std::nullopt,
                   {},
                   std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(),
                   1,
                   "[]"}),
    [](const testing::TestParamInfo<TTrendCase>& Info) { return std::string(Info.param.Name); });

// Each nullopt field prints null while an empty string prints "". Keys follow a fixed order with
// station after user, and entries keep the order they are given in.
TEST(EntriesJson, EveryFieldNullWhereTheRowHasNone) {
    const std::vector<THistoryEntry> entries = {
        {20, "write", "PLC \"A\"", "north", "hr:10:f32", "21.5", "OK", "file:///plant/a.html",
         "anna", std::nullopt},
        {10, "error", "", "north", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, "line\nbroke\\\x01"},
    };
    EXPECT_EQ(HistoryEntriesJson(entries),
              "[{\"time\":20,\"kind\":\"write\",\"device\":\"PLC \\\"A\\\"\","
              "\"register\":\"hr:10:f32\",\"value\":\"21.5\",\"result\":\"OK\","
              "\"page\":\"file:///plant/a.html\",\"user\":\"anna\",\"station\":\"north\","
              "\"text\":null},"
              "{\"time\":10,\"kind\":\"error\",\"device\":\"\",\"register\":null,\"value\":null,"
              "\"result\":null,\"page\":null,\"user\":null,\"station\":\"north\","
              "\"text\":\"line\\nbroke\\\\\\u0001\"}]");
}

}  // namespace
}  // namespace qorvil
