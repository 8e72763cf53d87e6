/*
 * Tests for TPLCTagNumber, the single-number tag. Most tests feed it answers directly through the
 * callback of a request built with BuildTagRec, exactly as a driver would. TJournal records every
 * event together with the value the tag showed at that moment, so the tests can check the order of
 * events, the value, the counters, the last statuses and Modified. Without a driver, written
 * values come back at once and are later delivered asynchronously through the main thread. Further
 * tests cover limits, variant conversion, text formatting, scale processors and the bit mapper
 * editor hook. The DriverTag fixture then runs sync and async writes, read-only refusals and
 * cached scan reads through a TTestDriver over a TMemoryPort.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crossdatetime.h"
#include "common/exceptions.h"
#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "messageof.h"
#include "scada/tags/plctagnumber.h"
#include "scada/tags/valueprocessor.h"
#include "testdriver.h"

namespace qorvil {
namespace {

using IO = TProtocolIOResult;
using Cmd = TTagCommand;

// A NaN compares unequal even to itself, so the tests use it to probe change detection, limits and
// text output.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A name generator for parameterized suites: each case supplies its own Name.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& Info) {
    return Info.param.Name;
}

using test::MessageOf;

// Every event of a tag, in the order it came, with the value the tag showed at that moment.
class TJournal {
public:
    // Binds all nine events of the tag to this journal. Any handler set earlier on the tag is
    // replaced.
    void Attach(TPLCTagNumber& Tag) {
        Tag.OnReadOK = {this, &TJournal::ReadOK};
        Tag.OnReadFail = {this, &TJournal::ReadFail};
        Tag.OnWriteOK = {this, &TJournal::WriteOK};
        Tag.OnWriteFail = {this, &TJournal::WriteFail};
        Tag.OnValueChangeFirst = {this, &TJournal::ChangeFirst};
        Tag.OnValueChangeLast = {this, &TJournal::ChangeLast};
        Tag.OnUpdate = {this, &TJournal::Update};
        Tag.OnAsyncValueChange = {this, &TJournal::AsyncChange};
        Tag.OnCommandResult = {this, &TJournal::CommandResult};
    }

    // Entries look like "ReadOK=7", with the value written by an ostream, so a NaN appears as
    // "nan".
    std::vector<std::string> Events;
    // Values passed to OnAsyncValueChange, in the order they were delivered.
    std::vector<TArrayOfDouble> AsyncValues;
    // Each OnCommandResult, with the number of other events that had come before it.
    struct TResult {
        Cmd Command;
        IO Result;
        size_t EventsBefore;
        // Defaulted equality lets the tests compare the whole Results vector with an expected one.
        bool operator==(const TResult&) const = default;
    };
    std::vector<TResult> Results;

private:
    // The reference dynamic_cast throws std::bad_cast if the sender is not a TPLCTagNumber.
    void Record(const char* Event, TObject* Sender) {
        std::ostringstream entry;
        entry << Event << '=' << dynamic_cast<TPLCTagNumber&>(*Sender).Value();
        Events.push_back(entry.str());
    }
    void ReadOK(TObject* Sender) { Record("ReadOK", Sender); }
    void ReadFail(TObject* Sender) { Record("ReadFail", Sender); }
    void WriteOK(TObject* Sender) { Record("WriteOK", Sender); }
    void WriteFail(TObject* Sender) { Record("WriteFail", Sender); }
    void ChangeFirst(TObject* Sender) { Record("ChangeFirst", Sender); }
    void ChangeLast(TObject* Sender) { Record("ChangeLast", Sender); }
    void Update(TObject* Sender) { Record("Update", Sender); }
    void AsyncChange(TObject*, const TArrayOfDouble& Value) { AsyncValues.push_back(Value); }
    // EventsBefore records how many events had come before this result. The tests use it to prove
    // that the result came after all of the answer's other events.
    void CommandResult(TObject*, Cmd Command, IO Result) {
        Results.push_back({Command, Result, Events.size()});
    }
};

using TEvents = std::vector<std::string>;

// The four communication counters: reads OK, read errors, writes OK, write errors.
using TCounters = std::array<uint32_t, 4>;
// The order matches TCounters: reads OK, read errors, writes OK, write errors.
TCounters CountersOf(const TPLCTagNumber& Tag) {
    return {Tag.CommReadsOK(), Tag.CommReadErrors(), Tag.CommWritesOk(), Tag.CommWriteErrors()};
}

// The four last-result statuses: scan read, scan write, read, write.
using TStatuses = std::array<IO, 4>;
// AnswerCases indexes this array by the numeric value of TTagCommand, so the order here must match
// the command enumerators from 0 to 3.
TStatuses StatusesOf(const TPLCTagNumber& Tag) {
    return {Tag.LastASyncReadStatus(), Tag.LastASyncWriteStatus(), Tag.LastSyncReadStatus(),
            Tag.LastSyncWriteStatus()};
}

// Two wall-clock stamps exactly one second apart.
const TDateTime T1 = EncodeDateTime({2024, 3, 15, 13, 45, 30, 0});
const TDateTime T2 = EncodeDateTime({2024, 3, 15, 13, 45, 31, 0});

// A tag without a driver that is answered directly, as its driver would answer it.
class NumberTag : public testing::Test {
protected:
    void SetUp() override { Journal.Attach(*Tag); }
    // A short drain lets queued main-thread deliveries run while the tag and the journal still
    // exist.
    void TearDown() override { test::DrainMainThread(std::chrono::milliseconds(1)); }

    // Count 0 and offset 0 request the whole tag. The request's callback is then invoked directly
    // with the given words, stamp, command and result, at word offset 0.
    void Answer(Cmd Command, IO Result, const TArrayOfDouble& Words, TDateTime TimeStamp) {
        TTagRec request;
        Tag->BuildTagRec(request, 0, 0);
        request.CallBack(Words, TimeStamp, Command, Result, 0);
    }

    // A tag that has had its first successful read (value 0 at T1) and a program write that
    // left it Modified; the journal starts empty.
    void Settle() {
        Answer(Cmd::tcScanRead, IO::ioOk, {0}, T1);
        Tag->SetValueRaw(0);
        // Clearing the journal means each case sees only the events of its own answer.
        Journal.Events.clear();
        Journal.Results.clear();
    }

    // The tag is held by a unique_ptr so a test can destroy it while deliveries are still queued.
    std::unique_ptr<TPLCTagNumber> Tag = std::make_unique<TPLCTagNumber>(nullptr);
    TJournal Journal;
};

// ---------------------------------------------------------------------------------------------
// One answer: its events in order, value, counters, statuses and Modified

struct TAnswerCase {
    const char* Name;
    // With Settled set, the counters start at {1,0,0,0} from Settle's read.
    bool Settled;  // Settle() ran first
    Cmd Command;
    IO Result;
    TArrayOfDouble Words;
    bool NewTimestamp;  // T2 instead of the value's own timestamp
    TEvents Events;
    double ValueAfter;
    TCounters CountersAfter;
    bool StillModified;  // for a settled tag, which starts Modified
};

class AnswerCases : public NumberTag, public testing::WithParamInterface<TAnswerCase> {};

TEST_P(AnswerCases, FollowTheCallbackRules) {
    const TAnswerCase& c = GetParam();
    if (c.Settled) Settle();
    const TStatuses statusesBefore = StatusesOf(*Tag);
    const TDateTime timestampBefore = Tag->ValueTimestamp();
    // Both ioOk and ioNullDriver take the answer's words as the tag's value.
    const bool valueTaken = c.Result == IO::ioOk || c.Result == IO::ioNullDriver;
    // Every command that is not a write, including tcInternalUpdate, counts as a read here.
    const bool isRead = c.Command != Cmd::tcScanWrite && c.Command != Cmd::tcWrite;

    Answer(c.Command, c.Result, c.Words, c.NewTimestamp ? T2 : timestampBefore);

    EXPECT_EQ(Journal.Events, c.Events);
    // Every answer ends with its command and result, after all of its other events.
    EXPECT_TRUE((Journal.Results ==
                 std::vector<TJournal::TResult>{{c.Command, c.Result, c.Events.size()}}));
    EXPECT_EQ(Tag->Value(), c.ValueAfter);
    EXPECT_EQ(CountersOf(*Tag), c.CountersAfter);
    if (c.Settled) {
        EXPECT_EQ(Tag->Modified(), c.StillModified);
    }
    // Only a taken read result moves the timestamp; writes never do.
    const bool timestampMoves = valueTaken && isRead && !c.Words.empty() && c.NewTimestamp;
    // For example, a read of {4} with T2 moves the stamp to T2. The same read with ioCommError,
    // with no words, or as a write keeps the earlier stamp.
    EXPECT_EQ(Tag->ValueTimestamp(), timestampMoves ? T2 : timestampBefore);

    TStatuses expected = statusesBefore;
    // The answer's command picks which of the four status slots takes its result. tcInternalUpdate
    // stores no status at all.
    if (c.Command != Cmd::tcInternalUpdate) expected[static_cast<size_t>(c.Command)] = c.Result;
    EXPECT_EQ(StatusesOf(*Tag), expected);
}

// For example, ChangedReadWithNewTimestamp on a settled tag adds one read to the {1,0,0,0} left by
// Settle, giving {2,0,0,0}, and clears Modified. WriteOkBeforeTheChange emits WriteOK=0 before the
// change events show 9. A write answered with ioNullDriver takes the value without counting it or
// clearing Modified.
INSTANTIATE_TEST_SUITE_P(
    PLCTagNumber, AnswerCases,
    testing::Values(
        TAnswerCase{"FirstScanRead",
                    false,
                    Cmd::tcScanRead,
                    IO::ioOk,
                    {7},
                    true,
                    {"ReadOK=7", "ChangeFirst=7", "ChangeLast=7", "Update=7"},
                    7,
                    {1, 0, 0, 0},
                    false},
        // The first result of any kind shows the value, even unchanged and even failed.
        TAnswerCase{"FirstReadFailedStillShowsTheValue",
                    false,
                    Cmd::tcRead,
                    IO::ioTimeOut,
                    {},
                    true,
                    {"ReadFail=0", "ChangeFirst=0", "ChangeLast=0"},
                    0,
                    {0, 1, 0, 0},
                    false},
        TAnswerCase{"FirstReadOfUnchangedValue",
                    false,
                    Cmd::tcScanRead,
                    IO::ioOk,
                    {0},
                    false,
                    {"ReadOK=0", "ChangeFirst=0", "ChangeLast=0"},
                    0,
                    {1, 0, 0, 0},
                    false},
        TAnswerCase{"NewTimestampSameValueOnlyUpdates",
                    true,
                    Cmd::tcScanRead,
                    IO::ioOk,
                    {0},
                    true,
                    {"ReadOK=0", "Update=0"},
                    0,
                    {2, 0, 0, 0},
                    false},
        TAnswerCase{"SameTimestampSameValue",
                    true,
                    Cmd::tcRead,
                    IO::ioOk,
                    {0},
                    false,
                    {"ReadOK=0"},
                    0,
                    {2, 0, 0, 0},
                    false},
        TAnswerCase{"ChangedReadWithNewTimestamp",
                    true,
                    Cmd::tcRead,
                    IO::ioOk,
                    {4},
                    true,
                    {"ReadOK=4", "ChangeFirst=4", "ChangeLast=4", "Update=4"},
                    4,
                    {2, 0, 0, 0},
                    false},
        TAnswerCase{"FailedReadKeepsEverything",
                    true,
                    Cmd::tcScanRead,
                    IO::ioCommError,
                    {4},
                    true,
                    {"ReadFail=0"},
                    0,
                    {1, 1, 0, 0},
                    true},
        TAnswerCase{"ReadWithoutElementsIsAFault",
                    true,
                    Cmd::tcScanRead,
                    IO::ioOk,
                    {},
                    true,
                    {"ReadFail=0"},
                    0,
                    {1, 1, 0, 0},
                    true},
        // ioNullDriver is taken like a success but counted as nothing and brings no update.
        TAnswerCase{"NullDriverReadTakesTheValueUncounted",
                    true,
                    Cmd::tcScanRead,
                    IO::ioNullDriver,
                    {4},
                    true,
                    {"ChangeFirst=4", "ChangeLast=4"},
                    4,
                    {1, 0, 0, 0},
                    true},
        // The write-OK events still see the old value.
        TAnswerCase{"WriteOkBeforeTheChange",
                    true,
                    Cmd::tcScanWrite,
                    IO::ioOk,
                    {9},
                    true,
                    {"WriteOK=0", "ChangeFirst=9", "ChangeLast=9"},
                    9,
                    {1, 0, 1, 0},
                    false},
        TAnswerCase{"WriteOfUnchangedValue",
                    true,
                    Cmd::tcWrite,
                    IO::ioOk,
                    {0},
                    true,
                    {"WriteOK=0"},
                    0,
                    {1, 0, 1, 0},
                    false},
        TAnswerCase{"NullDriverWriteTakesTheValueUncounted",
                    true,
                    Cmd::tcWrite,
                    IO::ioNullDriver,
                    {9},
                    false,
                    {"ChangeFirst=9", "ChangeLast=9"},
                    9,
                    {1, 0, 0, 0},
                    true},
        TAnswerCase{"RefusedWriteIsAFault",
                    true,
                    Cmd::tcScanWrite,
                    IO::ioReadOnlyProtocol,
                    {9},
                    false,
                    {"WriteFail=0"},
                    0,
                    {1, 0, 0, 1},
                    true},
        TAnswerCase{"WriteWithoutWordsIsAFault",
                    true,
                    Cmd::tcWrite,
                    IO::ioNullDriver,
                    {},
                    false,
                    {"WriteFail=0"},
                    0,
                    {1, 0, 0, 1},
                    true},
        // A recomputation from the words held counts nothing and stores no status.
        TAnswerCase{"InternalUpdate",
                    true,
                    Cmd::tcInternalUpdate,
                    IO::ioOk,
                    {3},
                    true,
                    {"ChangeFirst=3", "ChangeLast=3"},
                    3,
                    {1, 0, 0, 0},
                    true},
        TAnswerCase{"FailedInternalUpdateCountsNothing",
                    true,
                    Cmd::tcInternalUpdate,
                    IO::ioCommError,
                    {3},
                    false,
                    {},
                    0,
                    {1, 0, 0, 0},
                    true}),
    CaseName<TAnswerCase>);

// ---------------------------------------------------------------------------------------------
// Sequences of answers

TEST_F(NumberTag, OnlyTheFirstFailedReadShowsTheValue) {
    // The first failed read still emits the change events with the unchanged value 0. The second
    // failed read emits only ReadFail.
    Answer(Cmd::tcScanRead, IO::ioTimeOut, {}, T1);
    Answer(Cmd::tcScanRead, IO::ioTimeOut, {}, T1);
    EXPECT_EQ(Journal.Events,
              (TEvents{"ReadFail=0", "ChangeFirst=0", "ChangeLast=0", "ReadFail=0"}));
}

TEST_F(NumberTag, AWriteResultDoesNotEndTheFirstUpdatePeriod) {
    // The write result shows the value, yet the tag stays in its first-read state. So the first
    // failed read that follows again brings the change events, and only the second one does not.
    Answer(Cmd::tcWrite, IO::ioOk, {0}, T1);
    Answer(Cmd::tcScanRead, IO::ioTimeOut, {}, T1);
    Answer(Cmd::tcScanRead, IO::ioTimeOut, {}, T1);
    EXPECT_EQ(Journal.Events,
              (TEvents{"WriteOK=0", "ChangeFirst=0", "ChangeLast=0",                    // write
                       "ReadFail=0", "ChangeFirst=0", "ChangeLast=0", "ReadFail=0"}));  // reads
}

// Due times count on the monotonic clock from when a value and a scan update arrived, whatever
// wall-clock stamp the value carries (T1 lies years back, as after the clock was set forward):
// a step of the wall clock makes the tag due neither at once nor never.
TEST_F(NumberTag, DueTimesCountFromArrivalNotFromTheWallStamp) {
    // With a 60-second period, both due times after an answer stamped T1 stay above 50 s, because
    // they are counted from when the answer arrived.
    Tag->SetRefreshTime(60000);
    Answer(Cmd::tcScanRead, IO::ioOk, {6}, T1);
    EXPECT_GT(Tag->RemainingMiliseconds(), 50000);
    EXPECT_GT(Tag->RemainingMilisecondsForNextScan(), 50000);
}

TEST_F(NumberTag, SameValueWithNewTimestampsChangesOnceAndUpdatesEachTime) {
    // The second answer has the same value 6 but a new stamp, so it brings ReadOK and Update and
    // no change events.
    Answer(Cmd::tcScanRead, IO::ioOk, {6}, T1);
    Answer(Cmd::tcScanRead, IO::ioOk, {6}, T2);
    EXPECT_EQ(Journal.Events, (TEvents{"ReadOK=6", "ChangeFirst=6", "ChangeLast=6", "Update=6",
                                       "ReadOK=6", "Update=6"}));
}

TEST_F(NumberTag, NaNCountsAsChangedEveryTime) {
    // Both answers carry the stamp T1, so no Update follows. Because NaN never equals the held
    // NaN, the change events fire again.
    Answer(Cmd::tcScanRead, IO::ioOk, {NaN}, T1);
    Journal.Events.clear();
    Answer(Cmd::tcScanRead, IO::ioOk, {NaN}, T1);
    EXPECT_EQ(Journal.Events, (TEvents{"ReadOK=nan", "ChangeFirst=nan", "ChangeLast=nan"}));
}

// ---------------------------------------------------------------------------------------------
// Without a driver: a value held in memory

TEST_F(NumberTag, WithoutDriverAValueComesBackAtOnceAndLaterAsynchronously) {
    // Without a driver the value is taken inside SetValue itself and shows only change events, no
    // write events, while no counter moves. The status records ioNullDriver, and
    // OnAsyncValueChange is queued on the main thread rather than called at once.
    Tag->SetValue(5);
    EXPECT_EQ(Tag->Value(), 5);
    EXPECT_EQ(Journal.Events, (TEvents{"ChangeFirst=5", "ChangeLast=5"}));
    EXPECT_EQ(CountersOf(*Tag), (TCounters{0, 0, 0, 0}));
    EXPECT_EQ(Tag->LastASyncWriteStatus(), IO::ioNullDriver);
    EXPECT_TRUE(Journal.AsyncValues.empty()) << "the delayed delivery waits for the main loop";
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return !Journal.AsyncValues.empty(); }));
    EXPECT_EQ(Journal.AsyncValues, std::vector<TArrayOfDouble>{{5}});
}

TEST_F(NumberTag, SynchronousWriteWithoutDriverIsTakenToo) {
    // With synchronous writes the driverless value is taken in the same way, and the status goes
    // to the sync-write slot instead.
    Tag->SetSyncWrites(true);
    Tag->SetValue(5);
    EXPECT_EQ(Tag->Value(), 5);
    EXPECT_EQ(Tag->LastSyncWriteStatus(), IO::ioNullDriver);
}

TEST_F(NumberTag, EachDelayedDeliveryCarriesItsOwnValueInOrder) {
    // Two writes queue two separate deliveries, and the drain runs them in the order {1} then {2}.
    Tag->SetValue(1);
    Tag->SetValue(2);
    test::DrainMainThread();
    EXPECT_EQ(Journal.AsyncValues, (std::vector<TArrayOfDouble>{{1}, {2}}));
}

TEST_F(NumberTag, ADestroyedTagReceivesNoQueuedDelivery) {
    // Destroying the tag before the drain means its queued delivery reaches no handler.
    Tag->SetValue(5);
    Tag.reset();
    test::DrainMainThread();
    EXPECT_TRUE(Journal.AsyncValues.empty());
}

TEST_F(NumberTag, ATypedWriteWithoutDriverYieldsNoWordsAndCountsAFault) {
    // Without a driver the word sizes stay at one bit, so a 16-bit element has no words.
    Tag->SetTagType(TTagType::pttWord);
    Journal.Events.clear();
    // The Word type yields no words to send, so the write counts as a fault, and the value stays
    // 0.
    Tag->SetValue(1);
    // Before the first read result even a failed write shows the value.
    EXPECT_EQ(Journal.Events, (TEvents{"WriteFail=0", "ChangeFirst=0", "ChangeLast=0"}));
    EXPECT_EQ(Tag->CommWriteErrors(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Limits

struct TLimitCase {
    const char* Name;
    bool EnableMin;
    bool EnableMax;
    double Value;
    bool Refused;
};

class LimitCases : public NumberTag, public testing::WithParamInterface<TLimitCase> {};

// Both bounds hold values, and each case enables them separately. A refused value raises "Out of
// bounds!" after emitting WriteFail, moves no counter and leaves Modified false.
TEST_P(LimitCases, RefuseOnlyEnabledBounds) {
    const TLimitCase& c = GetParam();
    Tag->SetMaxLimit(100);  // from 0 and 0, the maximum first
    Tag->SetMinLimit(-10);
    Tag->SetEnableMinValue(c.EnableMin);
    Tag->SetEnableMaxValue(c.EnableMax);
    if (c.Refused) {
        EXPECT_EQ(MessageOf([&] { Tag->SetValue(c.Value); }), "Out of bounds!");
        EXPECT_EQ(Journal.Events, (TEvents{"WriteFail=0"})) << "told before raising";
        EXPECT_EQ(Tag->CommWriteErrors(), 0u);
        EXPECT_FALSE(Tag->Modified()) << "nothing was written";
    } else {
        Tag->SetValue(c.Value);
        EXPECT_EQ(Tag->LastASyncWriteStatus(), IO::ioNullDriver);
    }
}

// The bounds are inclusive, so exactly 100 and exactly -10 pass. NaN passes because every
// comparison with it is false.
INSTANTIATE_TEST_SUITE_P(PLCTagNumber, LimitCases,
                         testing::Values(TLimitCase{"AboveMax", true, true, 101, true},
                                         TLimitCase{"AtMax", true, true, 100, false},
                                         TLimitCase{"BelowMin", true, true, -11, true},
                                         TLimitCase{"AtMin", true, true, -10, false},
                                         TLimitCase{"AboveDisabledMax", true, false, 101, false},
                                         TLimitCase{"BelowDisabledMin", false, true, -11, false},
                                         TLimitCase{"NaNPasses", true, true, NaN, false}),
                         CaseName<TLimitCase>);

// The limits start at 0 and 0, so setting either one to 0 fails the strict check. A NaN minimum
// also fails, and a refused value leaves the old limit in place.
TEST_F(NumberTag, LimitsMustKeepMinimumBelowMaximum) {
    EXPECT_EQ(MessageOf([&] { Tag->SetMinLimit(0); }),
              "The minimum value must be less than maximum!");
    EXPECT_EQ(MessageOf([&] { Tag->SetMaxLimit(0); }),
              "The maximum value must be greater than minimum!");
    Tag->SetMaxLimit(10);
    EXPECT_EQ(MessageOf([&] { Tag->SetMinLimit(10); }),
              "The minimum value must be less than maximum!");
    EXPECT_EQ(MessageOf([&] { Tag->SetMinLimit(NaN); }),
              "The minimum value must be less than maximum!");
    EXPECT_EQ(Tag->MinValue(), 0) << "a refused limit is not stored";
    Tag->SetMinLimit(-1);
    EXPECT_EQ(MessageOf([&] { Tag->SetMaxLimit(-2); }),
              "The maximum value must be greater than minimum!");
    EXPECT_EQ(Tag->MaxValue(), 10);
}

TEST_F(NumberTag, LimitsAreNotCheckedWhileLoadedFromAForm) {
    // While the tag is loading, a minimum of 5 is accepted even though the maximum is still 0,
    // because the stored maximum is only set afterwards.
    Tag->BeginLoading();
    Tag->SetMinLimit(5);  // the stored maximum comes after
    Tag->SetMaxLimit(50);
    Tag->Loaded();
    EXPECT_EQ(Tag->MinValue(), 5);
    EXPECT_EQ(Tag->MaxValue(), 50);
}

// ---------------------------------------------------------------------------------------------
// Variants

struct TVariantCase {
    const char* Name;
    TVariant Value;
    std::optional<double> Number;  // none: refused
};

class VariantCases : public NumberTag, public testing::WithParamInterface<TVariantCase> {};

// IsValidValue agrees with what SetVariantValue accepts. A refused variant raises "Invalid value!"
// and leaves the value at 0.
TEST_P(VariantCases, SetTheValueOrAreRefused) {
    const TVariantCase& c = GetParam();
    EXPECT_EQ(Tag->IsValidValue(c.Value), c.Number.has_value());
    if (c.Number) {
        Tag->SetVariantValue(c.Value);
        EXPECT_EQ(Tag->Value(), *c.Number);
        EXPECT_EQ(Tag->GetVariantValue(), TVariant(*c.Number));
    } else {
        EXPECT_EQ(MessageOf([&] { Tag->SetVariantValue(c.Value); }), "Invalid value!");
        EXPECT_EQ(Tag->Value(), 0);
    }
}

// true converts to -1 and false to 0. TCurrency 123450 becomes 12.345, which is the held integer
// over 10000. Number-like text is parsed, while UInt64, dates, empty variants and other text are
// refused.
INSTANTIATE_TEST_SUITE_P(
    PLCTagNumber, VariantCases,
    testing::Values(TVariantCase{"Int8", int8_t{-5}, -5},
                    TVariantCase{"Int64", int64_t{1} << 40, 1099511627776.0},
                    TVariantCase{"UInt32", uint32_t{4000000000}, 4000000000.0},
                    TVariantCase{"Single", 1.5f, 1.5}, TVariantCase{"Double", 2.25, 2.25},
                    TVariantCase{"Currency", TCurrency{123450}, 12.345},
                    TVariantCase{"True", true, -1}, TVariantCase{"False", false, 0},
                    TVariantCase{"NumberText", std::string("12.5"), 12.5},
                    TVariantCase{"OtherText", std::string("abc"), std::nullopt},
                    TVariantCase{"UInt64", uint64_t{7}, std::nullopt},
                    TVariantCase{"Date", TVariantDate{45000}, std::nullopt},
                    TVariantCase{"Empty", std::monostate{}, std::nullopt}),
    CaseName<TVariantCase>);

// ---------------------------------------------------------------------------------------------
// Text

// The value that GetValueAsText shows as the given date-time: milliseconds, day 693594 being
// 1899-12-30.
double MilliSecondsOf(const TDateTimeParts& Parts) {
    // Whole days are shifted by 693594 and multiplied by 86400000, and the time of day is added in
    // rounded milliseconds. That gives the count of milliseconds that the date-time formats read
    // back.
    const TDateTime D = EncodeDateTime(Parts);
    const double day = std::floor(D);
    return (day + 693594) * 86400000.0 + std::round((D - day) * 86400000.0);
}

struct TTextCase {
    const char* Name;
    double Value;
    const char* Format;
    const char* Text;  // between the prefix "<" and the suffix ">"
};

class TextCases : public NumberTag, public testing::WithParamInterface<TTextCase> {};

TEST_P(TextCases, ChooseDateTimeNumberOrDefault) {
    const TTextCase& c = GetParam();
    // The result is compared with the text wrapped in the "<" and ">" passed as prefix and suffix.
    // Going by the cases, a lowercase m, a slash or quoted text makes the format a date-time
    // format, while uppercase letters and E+ exponents keep it numeric. For example, 3723000 ms is
    // 1 h 2 min 3 s, so "hh:nn:ss" shows 01:02:03.
    Tag->SetValue(c.Value);
    EXPECT_EQ(Tag->GetValueAsText("<", ">", c.Format, {}), std::string("<") + c.Text + ">");
}

// A date-time written as milliseconds, used by the date-time format cases.
const double Noon = MilliSecondsOf({2024, 3, 15, 12, 34, 56, 789});

INSTANTIATE_TEST_SUITE_P(
    PLCTagNumber, TextCases,
    testing::Values(TTextCase{"NumberFormat", 3.14159, "0.00", "3.14"},
                    TTextCase{"UpperCaseLettersAreNoDateTime", 3.14159, "0.0 MM", "3.1 MM"},
                    TTextCase{"ScientificIsNoDateTime", 1234.5, "0.00E+00", "1.23E+03"},
                    TTextCase{"BlankFormatGivesDefaultText", 3.14159, "  ", "3.14159"},
                    TTextCase{"EmptyFormatGivesDefaultText", 0.1, "", "0.1"},
                    TTextCase{"LetterMMakesADateTime", Noon, "0.0 mm", "0.0 03"},
                    TTextCase{"FullDateTime", Noon, "yyyy-mm-dd hh:nn:ss.zzz",
                              "2024-03-15 12:34:56.789"},
                    TTextCase{"FractionOfAMillisecondIsDropped", Noon + 0.9, "ss.zzz", "56.789"},
                    TTextCase{"SlashMakesADateTime", Noon, "0/0", "0/0"},
                    TTextCase{"QuotedXXMakesADateTime", 7, "\"xx\"0", "xx0"},
                    TTextCase{"SingleQuotedXXMakesADateTime", 7, "'xx'0", "xx0"},
                    TTextCase{"CountOfMillisecondsAsTimeOfDay", 3723000, "hh:nn:ss", "01:02:03"},
                    TTextCase{"NoDateTimeGivesDefaultText", NaN, "hh:nn", "NaN"}),
    CaseName<TTextCase>);

// An empty prefix together with " V" as suffix gives a number followed by its unit.
TEST_F(NumberTag, TextWithUnitSuffix) {
    Tag->SetValue(3.14159);
    EXPECT_EQ(Tag->GetValueAsText("", " V", "0.00", {}), "3.14 V");
}

// ---------------------------------------------------------------------------------------------
// Scale processor

class TTimesTen final : public TScaleProcessor {
public:
    using TScaleProcessor::TScaleProcessor;
    // The raw value is the shown value divided by ten, and the shown value is the raw value times
    // ten.
    double SetInGetOut(TComponent*, double Input) override { return Input * 10; }
    double SetOutGetIn(TComponent*, double Output) override { return Output / 10; }
};

// SetValue(50) goes through SetOutGetIn and stores 5 as the raw value. Value reads it back through
// SetInGetOut as 50, and the events and the async delivery both carry the scaled 50.
TEST_F(NumberTag, ScaleProcessorStandsBetweenRawValueAndValue) {
    TTimesTen scale(nullptr);
    Tag->SetScaleProcessor(&scale);
    Tag->SetValue(50);
    EXPECT_EQ(Tag->ValueRaw(), 5);
    EXPECT_EQ(Tag->Value(), 50);
    EXPECT_EQ(Journal.Events, (TEvents{"ChangeFirst=50", "ChangeLast=50"}));
    test::DrainMainThread();
    EXPECT_EQ(Journal.AsyncValues, std::vector<TArrayOfDouble>{{50}}) << "the scaled value";
}

TEST_F(NumberTag, BareScaleProcessorChangesNothing) {
    // A bare TScaleProcessor passes values through unchanged, so raw and shown values are both 7.
    TScaleProcessor bare(nullptr);
    Tag->SetScaleProcessor(&bare);
    Tag->SetValue(7);
    EXPECT_EQ(Tag->ValueRaw(), 7);
    EXPECT_EQ(Tag->Value(), 7);
}

TEST_F(NumberTag, ADestroyedScaleProcessorLeavesTheTagWithNone) {
    auto scale = std::make_unique<TTimesTen>(nullptr);
    Tag->SetScaleProcessor(scale.get());
    Tag->SetValue(50);
    // Destroying the processor clears the tag's pointer, after which Value shows the raw value
    // directly.
    scale.reset();
    EXPECT_EQ(Tag->ScaleProcessor(), nullptr);
    EXPECT_EQ(Tag->Value(), Tag->ValueRaw());
}

// ---------------------------------------------------------------------------------------------
// Bit mapper

class TBitMapperProbe {
public:
    // Records the tag and the owner it was opened on. The insert hook and create procedure are
    // ignored.
    void Open(TPLCNumberMappable* Tag, TComponent* Owner, const TBitMapperInsertHook&,
              const TBitMapperCreateProc&) {
        OpenedOn = Tag;
        OwnerSeen = Owner;
    }
    TPLCNumberMappable* OpenedOn = nullptr;
    TComponent* OwnerSeen = nullptr;
};

TEST(PLCTagNumberBitMapper, NeedsAnInstalledEditor) {
    TComponent owner(nullptr);
    auto* tag = new TPLCTagNumber(&owner);
    // With no editor installed, opening the bit mapper raises this message.
    EXPECT_EQ(MessageOf([&] { tag->OpenBitMapper({}, {}); }),
              "None bit mapper tool has been assigned!");

    TBitMapperProbe probe;
    InstallBitMapperEditor(
        [&probe](TPLCNumberMappable* Tag, TComponent* Owner, const TBitMapperInsertHook& Insert,
                 const TBitMapperCreateProc& Create) { probe.Open(Tag, Owner, Insert, Create); });
    tag->OpenBitMapper({}, {});
    // The hook is reset afterwards so later tests again find no editor installed.
    InstallBitMapperEditor({});
    EXPECT_EQ(probe.OpenedOn, tag);
    // The editor receives the tag itself and the tag's owner component.
    EXPECT_EQ(probe.OwnerSeen, &owner);
}

// ---------------------------------------------------------------------------------------------
// With a driver

class DriverTag : public testing::Test {
protected:
    static constexpr int32_t Address = 10;

    // The port must be active before the driver uses it, and the device word starts at 0. The
    // address and auto-read setting are applied before linking, so the tag joins the driver with
    // its final settings.
    void SetUp() override {
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
        Driver.SetDeviceWord(Address, 0);
        Tag->SetMemAddress(Address);
        Tag->SetAutoRead(false);  // only its own requests answer it, unless a test scans it
        Tag->SetProtocolDriver(&Driver);
        Journal.Attach(*Tag);
    }
    void TearDown() override {
        // Destroying the tag before draining means any of its queued answers are dropped and not
        // delivered to a dead object.
        Tag.reset();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    test::TMemoryPort Port;
    test::TTestDriver Driver;
    std::unique_ptr<TPLCTagNumber> Tag = std::make_unique<TPLCTagNumber>(nullptr);
    TJournal Journal;
};

// An asynchronous write leaves the value at 0 and the tag Modified until the device confirms it.
// WriteOK still sees the old 0, and the change events then see 5.
TEST_F(DriverTag, ScanWriteTakesTheValueWhenTheDeviceConfirmsIt) {
    Tag->SetValue(5);
    EXPECT_EQ(Tag->Value(), 0);
    EXPECT_TRUE(Tag->Modified());
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Tag->CommWritesOk() == 1; }));
    EXPECT_EQ(Tag->Value(), 5);
    EXPECT_FALSE(Tag->Modified());
    EXPECT_EQ(Tag->LastASyncWriteStatus(), IO::ioOk);
    EXPECT_EQ(Driver.DeviceWord(Address), 5);
    EXPECT_EQ(Journal.Events, (TEvents{"WriteOK=0", "ChangeFirst=5", "ChangeLast=5"}));
}

TEST_F(DriverTag, SynchronousWriteIsAnsweredBeforeItReturns) {
    // The write is confirmed inside SetValue, so the value, Modified and the sync status are all
    // settled on return.
    Tag->SetSyncWrites(true);
    Tag->SetValue(5);
    EXPECT_EQ(Tag->Value(), 5);
    EXPECT_FALSE(Tag->Modified());
    EXPECT_EQ(Tag->LastSyncWriteStatus(), IO::ioOk);
    EXPECT_EQ(Driver.DeviceWord(Address), 5);
}

TEST_F(DriverTag, WithoutAutoWriteAScanWriteIsTakenAtOnceAndNotCounted) {
    // With auto-write off the write is completed locally: the events fire as for a confirmed
    // write, but no counter moves and the device receives nothing.
    Tag->SetAutoWrite(false);
    Tag->SetValue(5);
    EXPECT_EQ(Tag->Value(), 5);
    EXPECT_FALSE(Tag->Modified());
    EXPECT_EQ(Journal.Events, (TEvents{"WriteOK=0", "ChangeFirst=5", "ChangeLast=5"}));
    EXPECT_EQ(CountersOf(*Tag), (TCounters{0, 0, 0, 0}));
    test::DrainMainThread();
    EXPECT_EQ(Driver.Writes(), 0) << "nothing reaches the device";
}

struct TReadOnlyCase {
    const char* Name;
    bool SyncWrites;
};

class ReadOnlyDriver : public DriverTag, public testing::WithParamInterface<TReadOnlyCase> {};

// The Read leaves the counters at {1,0,0,0}. Whether the write is sync or scan, the refusal adds
// one write error and stores ioReadOnlyProtocol in the matching slot. The value stays 0 and the
// tag stays Modified.
TEST_P(ReadOnlyDriver, RefusesWritesAsWriteFaults) {
    Tag->Read();  // past the first read, a failed write shows nothing more than its fault
    Journal.Events.clear();
    Driver.SetReadOnly(true);
    Tag->SetSyncWrites(GetParam().SyncWrites);
    Tag->SetValue(5);
    EXPECT_EQ(Journal.Events, (TEvents{"WriteFail=0"}));
    EXPECT_EQ(CountersOf(*Tag), (TCounters{1, 0, 0, 1}));
    EXPECT_EQ(GetParam().SyncWrites ? Tag->LastSyncWriteStatus() : Tag->LastASyncWriteStatus(),
              IO::ioReadOnlyProtocol);
    EXPECT_EQ(Tag->Value(), 0);
    EXPECT_TRUE(Tag->Modified());
}

INSTANTIATE_TEST_SUITE_P(PLCTagNumber, ReadOnlyDriver,
                         testing::Values(TReadOnlyCase{"ScanWrite", false},
                                         TReadOnlyCase{"SyncWrite", true}),
                         CaseName<TReadOnlyCase>);

TEST_F(DriverTag, ConversionRangeErrorIsRaisedBeforeAnythingIsSent) {
    // 3e9 is above the signed 32-bit maximum of 2147483647, so converting it for a LongInt raises
    // an error before any request, event or counter is made.
    Tag->SetTagType(TTagType::pttLongInt);
    Journal.Events.clear();
    EXPECT_THROW(Tag->SetValue(3e9), ERangeError);
    test::DrainMainThread();
    EXPECT_EQ(Driver.Writes(), 0);
    EXPECT_EQ(CountersOf(*Tag), (TCounters{0, 0, 0, 0}));
    EXPECT_TRUE(Journal.Events.empty());
}

TEST_F(DriverTag, SynchronousReadIgnoresAutoRead) {
    // A synchronous read reaches the device even though auto-read is off.
    Driver.SetDeviceWord(Address, 42);
    Tag->Read();
    EXPECT_EQ(Tag->Value(), 42);
    EXPECT_EQ(Tag->LastSyncReadStatus(), IO::ioOk);
    EXPECT_EQ(Tag->CommReadsOK(), 1u);
}

TEST_F(DriverTag, ResendingWritesTheCurrentRawValue) {
    // Write sends the raw value the tag holds (5) and overwrites the 99 the device has.
    Tag->SetSyncWrites(true);
    Tag->SetValue(5);
    Driver.SetDeviceWord(Address, 99);  // the device changed on its own
    Tag->Write();
    EXPECT_EQ(Driver.DeviceWord(Address), 5);
}

// The driver's cache holds the device's words once the scan thread has made two more steps.
void WaitForCache(test::TTestDriver& Driver) {
    // The wait does not pump the main thread, so no queued answers run while the cache fills.
    const int steps = Driver.ScanSteps();
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return Driver.ScanSteps() >= steps + 2; }))
        << "the scan thread stopped stepping";
}

TEST_F(DriverTag, ScanReadIsAnsweredFromTheCacheInTheMainThread) {
    // Switching auto-read on registers the tag for scanning. The ScanRead answer is queued, so the
    // status stays ioNone until the main thread is pumped.
    Tag->SetRefreshTime(1000000);  // no cyclic update comes in the meantime
    Tag->SetAutoRead(true);
    Driver.SetDeviceWord(Address, 42);
    WaitForCache(Driver);
    Tag->ScanRead();
    EXPECT_EQ(Tag->LastASyncReadStatus(), IO::ioNone) << "answered later, in the main loop";
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Tag->CommReadsOK() == 1; }));
    EXPECT_EQ(Tag->Value(), 42);
    EXPECT_EQ(Tag->LastASyncReadStatus(), IO::ioOk);
}

TEST_F(DriverTag, ScanReadOfAnUnscannedTagAsksNothing) {
    // An unscanned tag's ScanRead sends nothing. The write serves as a marker, because its answer
    // travels back through the same thread.
    Tag->ScanRead();
    Tag->SetValue(1);  // its answer comes back through the same thread, after any read's
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Tag->CommWritesOk() == 1; }));
    test::DrainMainThread();  // a write's answer may overtake a read's
    EXPECT_EQ(Tag->LastASyncReadStatus(), IO::ioNone);
    EXPECT_EQ(Tag->CommReadsOK() + Tag->CommReadErrors(), 0u);
}

TEST_F(DriverTag, AScannedTagFollowsTheDevice) {
    // With a 5 ms period, repeated scans carry each change of the device word into the tag's
    // value.
    Tag->SetRefreshTime(5);
    Driver.SetDeviceWord(Address, 42);
    Tag->SetAutoRead(true);
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Tag->Value() == 42; }));
    Driver.SetDeviceWord(Address, 43);
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Tag->Value() == 43; }));
    EXPECT_EQ(Tag->LastASyncReadStatus(), IO::ioOk);
}

}  // namespace
}  // namespace qorvil
