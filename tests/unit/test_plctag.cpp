/*
 * Tests for TPLCTag, the base of the communication tags, run against a TTestDriver whose words are
 * 16 bits wide and a TProbeTag standing in for a concrete tag. They check when the tag registers
 * with and leaves its protocol driver: on linking, on changes to its address properties, on
 * switching auto-read, and at the end of loading from a form. They also check how BuildTagRec
 * turns elements into protocol words and how TagCommandCallback stores or keeps raw words. The
 * remaining tests cover the update-rate and scan-period rules, what happens when a driver is
 * destroyed under a tag, and that every write result reaches OnCommandResult for number, block and
 * string tags.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "probetag.h"
#include "scada/tags/plcblock.h"
#include "scada/tags/plcstring.h"
#include "scada/tags/plctag.h"
#include "scada/tags/plctagnumber.h"
#include "testdriver.h"

namespace qorvil {
namespace {

using test::TProbeTag;
using test::TTestDriver;

// Each test gets a fresh driver and probe tag, and the tag stays unlinked until the test calls
// SetProtocolDriver.
class PLCTagTest : public testing::Test {
protected:
    TTestDriver Driver;
    TProbeTag Tag;
};

// Linking registers the tag exactly once, and the tag then takes its 16-bit word size from the
// test driver. Passing nullptr unlinks the tag with one DelTag call.
TEST_F(PLCTagTest, LinkingRegistersOnceAndAsksTheWordSize) {
    Tag.SetProtocolDriver(&Driver);
    EXPECT_EQ(Driver.AddTagCalls(), 1);
    EXPECT_TRUE(Driver.IsMyTag(&Tag));
    EXPECT_TRUE(Tag.IsValidTag());
    EXPECT_EQ(Tag.CurrentWordSize(), 16);
    Tag.SetProtocolDriver(&Driver);  // the same driver: nothing
    EXPECT_EQ(Driver.AddTagCalls(), 1);
    Tag.SetProtocolDriver(nullptr);
    EXPECT_EQ(Driver.DelTagCalls(), 1);
    EXPECT_FALSE(Driver.IsMyTag(&Tag));
}

// Name becomes the suffix of the test name through the name generator below, and Change applies
// one setter to the tag.
struct TSetterCase {
    std::string Name;
    std::function<void(TPLCTag&)> Change;
};

class RegistrationRule : public testing::TestWithParam<TSetterCase> {};

// The first Change moves the property away from its default, so the tag leaves the driver once and
// rejoins it: DelTag 1, AddTag 2, counting the AddTag from linking. Repeating the same value
// leaves both counts as they were.
TEST_P(RegistrationRule, AChangeReRegistersOnceTheSameValueTouchesNothing) {
    TTestDriver driver;
    TProbeTag tag;
    tag.SetProtocolDriver(&driver);
    GetParam().Change(tag);
    EXPECT_EQ(driver.DelTagCalls(), 1);
    EXPECT_EQ(driver.AddTagCalls(), 2);
    EXPECT_TRUE(driver.IsMyTag(&tag));
    GetParam().Change(tag);  // now unchanged
    EXPECT_EQ(driver.DelTagCalls(), 1);
    EXPECT_EQ(driver.AddTagCalls(), 2);
}

// Each value must differ from the probe tag's default, otherwise the first Change would not count
// as a change and the expected counts of 1 and 2 would fail.
INSTANTIATE_TEST_SUITE_P(
    Setters, RegistrationRule,
    testing::Values(TSetterCase{"Rack", [](TPLCTag& t) { t.SetPLCHack(2); }},
                    TSetterCase{"Slot", [](TPLCTag& t) { t.SetPLCSlot(2); }},
                    TSetterCase{"Station", [](TPLCTag& t) { t.SetPLCStation(247); }},
                    TSetterCase{"FileDB", [](TPLCTag& t) { t.SetMemFileDB(3); }},
                    TSetterCase{"Address", [](TPLCTag& t) { t.SetMemAddress(10); }},
                    TSetterCase{"SubElement", [](TPLCTag& t) { t.SetMemSubElement(1); }},
                    TSetterCase{"ReadFunction", [](TPLCTag& t) { t.SetMemReadFunction(3); }},
                    TSetterCase{"WriteFunction", [](TPLCTag& t) { t.SetMemWriteFunction(16); }},
                    TSetterCase{"LongAddress", [](TPLCTag& t) { t.SetPath("HR10"); }},
                    TSetterCase{"UpdateTime", [](TPLCTag& t) { t.SetRefreshTime(250); }},
                    TSetterCase{"TagType", [](TPLCTag& t) { t.SetTagType(TTagType::pttFloat); }}),
    [](const auto& info) { return info.param.Name; });

// Switching auto-read off takes the tag out of the driver, and later address changes do not bring
// it back. Switching auto-read on registers the tag again (AddTag 2) and stamps its scan time, so
// the remaining time becomes positive.
TEST_F(PLCTagTest, WithAutoReadOffChangesKeepTheDriverOutUntilItIsSwitchedOn) {
    Tag.SetProtocolDriver(&Driver);
    Tag.SetAutoRead(false);
    EXPECT_EQ(Driver.DelTagCalls(), 1);
    Tag.SetMemAddress(10);
    Tag.SetPLCStation(3);
    EXPECT_EQ(Driver.AddTagCalls(), 1);
    EXPECT_EQ(Driver.DelTagCalls(), 1);
    EXPECT_LT(Tag.RemainingMilisecondsForNextScan(), 0);  // never scanned
    Tag.SetAutoRead(true);
    EXPECT_EQ(Driver.AddTagCalls(), 2);
    EXPECT_TRUE(Driver.IsMyTag(&Tag));
    EXPECT_GT(Tag.RemainingMilisecondsForNextScan(), 0);  // stamped when switched on
}

// While the owning form is loading, linking and typing register nothing and sizes stay at 1. Only
// after both the tag's and the form's Loaded calls does the tag join the driver once, and a
// LongInt then covers 2 of the 16-bit words.
TEST(PLCTagLoading, DriverNamedByAStoredFormIsJoinedOnceWhenLoadingEnds) {
    TTestDriver driver;
    TComponent form(nullptr);
    form.BeginLoading();
    auto* tag = new TProbeTag(&form);
    tag->SetProtocolDriver(&driver);
    tag->SetMemAddress(10);
    tag->SetTagType(TTagType::pttLongInt);
    EXPECT_EQ(driver.AddTagCalls(), 0);
    EXPECT_EQ(tag->TagSizeOnProtocol(), 1);  // sizes wait for the end of loading
    tag->Loaded();
    form.Loaded();
    EXPECT_EQ(driver.AddTagCalls(), 1);
    EXPECT_EQ(tag->TagSizeOnProtocol(), 2);
    EXPECT_EQ(tag->ProtocolDriver(), &driver);
}

// A 16-bit Word with no driver to give a word size is counted in 1-bit words, which makes 16.
TEST(PLCTagLoading, WithoutDriverSizesComeFromOneBitWords) {
    TComponent form(nullptr);
    form.BeginLoading();
    auto* tag = new TProbeTag(&form);
    tag->SetTagType(TTagType::pttWord);
    tag->Loaded();
    form.Loaded();
    EXPECT_EQ(tag->TagSizeOnProtocol(), 16);
}

// Size is the element count, and Count and Offset are the arguments passed to BuildTagRec, where a
// Count of 0 asks for the whole tag.
struct TRecCase {
    std::string Name;
    TTagType Type;
    uint32_t Size;
    int32_t Count;
    int32_t Offset;
    int32_t RawWords;   // words the whole tag covers
    int32_t RecOffset;  // TTagRec.Offset
    int32_t RecSize;    // TTagRec.Size
};

class BuildTagRec : public testing::TestWithParam<TRecCase> {};

// Element count and type are set before linking, so the sizes are computed against 16-bit words.
// For LongIntElementTwo, 4 LongInts of 2 words each make 8 words, and element 2 starts at word 4
// with a size of 2. For ByteElementsOneToTwo, bytes 1 and 2 fall in words 0 and 1, giving offset 0
// and size 2. RealOffset keeps the element offset as it was given.
TEST_P(BuildTagRec, CountsProtocolWordsThatHoldTheRequestedElements) {
    const TRecCase& c = GetParam();
    TTestDriver driver;  // 16-bit words
    TProbeTag tag;
    tag.SetElementCount(c.Size);
    tag.SetTagType(c.Type);
    tag.SetProtocolDriver(&driver);
    TTagRec rec;
    tag.BuildTagRec(rec, c.Count, c.Offset);
    EXPECT_EQ(tag.TagSizeOnProtocol(), c.RawWords);
    EXPECT_EQ(rec.Offset, c.RecOffset);
    EXPECT_EQ(rec.Size, c.RecSize);
    EXPECT_EQ(rec.RealOffset, c.Offset);
    EXPECT_TRUE(tag.IsMyCallback(rec.CallBack));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildTagRec,
    testing::Values(TRecCase{"LongIntElementTwo", TTagType::pttLongInt, 4, 1, 2, 8, 4, 2},
                    TRecCase{"LongIntWhole", TTagType::pttLongInt, 4, 0, 0, 8, 0, 8},
                    TRecCase{"ByteElementThree", TTagType::pttByte, 3, 1, 3, 2, 1, 1},
                    TRecCase{"ByteElementsZeroToTwo", TTagType::pttByte, 3, 3, 0, 2, 0, 2},
                    TRecCase{"ByteElementsOneToTwo", TTagType::pttByte, 3, 2, 1, 2, 0, 2},
                    TRecCase{"FloatWhole", TTagType::pttFloat, 1, 0, 0, 2, 0, 2},
                    TRecCase{"DoubleWhole", TTagType::pttDouble, 1, 0, 0, 4, 0, 4},
                    TRecCase{"DefaultElementFive", TTagType::pttDefault, 8, 1, 5, 8, 5, 1}),
    [](const auto& info) { return info.param.Name; });

// Four Word elements cover 4 words. An answer of 5 values at word 3 fits only its first value into
// the last slot, and the other four are dropped.
TEST_F(PLCTagTest, AnswerAtTheLastWordKeepsOnlyTheFirstValue) {
    Tag.SetElementCount(4);
    Tag.SetTagType(TTagType::pttWord);
    Tag.SetProtocolDriver(&Driver);
    ASSERT_EQ(Tag.TagSizeOnProtocol(), 4);
    Tag.TagCommandCallback({1, 2, 3, 4, 5}, CrossNow(), TTagCommand::tcRead,
                           TProtocolIOResult::ioOk, 3);
    EXPECT_EQ(Tag.RawValues(), (TArrayOfDouble{0, 0, 0, 1}));
}

// The read of {7} sets the baseline. Failed reads then keep it unchanged, while a write answered
// with ioNullDriver still takes its words.
TEST_F(PLCTagTest, FailedAnswersLeaveTheRawWordsAsTheyWere) {
    Tag.SetProtocolDriver(&Driver);
    Tag.TagCommandCallback({7}, CrossNow(), TTagCommand::tcRead, TProtocolIOResult::ioOk, 0);
    for (TProtocolIOResult failed : {TProtocolIOResult::ioTimeOut, TProtocolIOResult::ioCommError,
                                     TProtocolIOResult::ioIllegalRegAddress}) {
        Tag.TagCommandCallback({9}, CrossNow(), TTagCommand::tcRead, failed, 0);
        EXPECT_EQ(Tag.RawValues(), (TArrayOfDouble{7}));
    }
    Tag.TagCommandCallback({8}, CrossNow(), TTagCommand::tcWrite, TProtocolIOResult::ioNullDriver,
                           0);
    EXPECT_EQ(Tag.RawValues(), (TArrayOfDouble{8}));
}

TEST_F(PLCTagTest, AverageUpdateRateNeedsAnEarlierSuccessAndANewTimeStamp) {
    const TDateTime t0 = Tag.ValueTimestamp();
    const TDateTime later = t0 + 250.0 / MSecsPerDay;
    // Before any answer there is no rate, which shows as -1.
    EXPECT_EQ(Tag.AvgUpdateRate(), -1.0);
    // The first success only ends the first-read state.
    Tag.TagCommandCallback({1}, later, TTagCommand::tcScanRead, TProtocolIOResult::ioOk, 0);
    EXPECT_EQ(Tag.AvgUpdateRate(), -1.0);
    // The value's timestamp is the base tag's own: it never moved, so each new scan read counts
    // its distance from it.
    Tag.TagCommandCallback({1}, t0, TTagCommand::tcScanRead, TProtocolIOResult::ioOk, 0);
    EXPECT_EQ(Tag.AvgUpdateRate(), -1.0);  // same timestamp as the value: not counted
    Tag.TagCommandCallback({1}, later, TTagCommand::tcScanRead, TProtocolIOResult::ioOk, 0);
    EXPECT_DOUBLE_EQ(Tag.AvgUpdateRate(), 250.0);
}

// A period of 0 raises ERangeError and leaves the default of 1000 ms in place.
TEST_F(PLCTagTest, ScanPeriodMustBePositive) {
    EXPECT_THROW(Tag.SetRefreshTime(0), ERangeError);
    EXPECT_EQ(Tag.UpdateTime(), 1000);
}

// With auto-read off the tag never registers, yet the driver's destruction still clears the tag's
// pointer, so the later Read finds no driver.
TEST(PLCTagDriverLifetime, DriverGoingAwayIsForgottenAlsoByAnUnregisteredTag) {
    TProbeTag tag;
    {
        TTestDriver driver;
        tag.SetAutoRead(false);
        tag.SetProtocolDriver(&driver);
        EXPECT_FALSE(driver.IsMyTag(&tag));
    }
    EXPECT_EQ(tag.ProtocolDriver(), nullptr);
    tag.Read();  // must not reach the freed driver
}

// A registered tag loses both its driver pointer and its validity when the driver is destroyed.
TEST(PLCTagDriverLifetime, DestroyedDriverReleasesItsRegisteredTags) {
    TProbeTag tag;
    {
        TTestDriver driver;
        tag.SetProtocolDriver(&driver);
    }
    EXPECT_EQ(tag.ProtocolDriver(), nullptr);
    EXPECT_FALSE(tag.IsValidTag());
}

// Every kind of communication tag tells its owner how each write ended, also when the answer
// raises neither write-OK nor write-fault (a port that is down answers ioNullDriver).
struct TWriteResultCase {
    // Make creates one kind of tag, and Write casts it back to that kind to perform a value write.
    std::string Name;
    std::function<std::unique_ptr<TPLCTag>()> Make;
    std::function<void(TPLCTag&)> Write;
};

class WriteResultReachesTheOwner : public testing::TestWithParam<TWriteResultCase> {};

// Only tcScanWrite results are recorded, because these writes are asynchronous. For each answer
// set on the driver, the test writes once and pumps the main thread until a new result appears.
// The final equality proves that each result came exactly once and in order. The main thread is
// drained after the tag is destroyed.
TEST_P(WriteResultReachesTheOwner, OnceForEveryResult) {
    struct TResults {
        std::vector<TProtocolIOResult> Seen;
        void On(TObject*, TTagCommand Command, TProtocolIOResult Result) {
            if (Command == TTagCommand::tcScanWrite) Seen.push_back(Result);
        }
    } results;
    test::TMemoryPort port;
    port.SetActive(true);
    TTestDriver driver;
    driver.SetCommPort(&port);
    std::unique_ptr<TPLCTag> tag = GetParam().Make();
    tag->SetAutoRead(false);
    tag->SetMemAddress(10);
    tag->SetProtocolDriver(&driver);
    // The handler is bound as an object and member-function pair, the same form the other tag
    // events use.
    tag->OnCommandResult = {&results, &TResults::On};

    const std::vector<TProtocolIOResult> answers{
        TProtocolIOResult::ioOk, TProtocolIOResult::ioIllegalValue, TProtocolIOResult::ioNullDriver,
        TProtocolIOResult::ioTimeOut};
    for (const TProtocolIOResult answer : answers) {
        driver.SetWriteResult(answer);
        const size_t before = results.Seen.size();
        GetParam().Write(*tag);
        ASSERT_TRUE(test::PumpMainThreadUntil([&] { return results.Seen.size() > before; }));
    }
    EXPECT_EQ(results.Seen, answers);
    tag.reset();
    test::DrainMainThread();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WriteResultReachesTheOwner,
    testing::Values(
        TWriteResultCase{"Number", [] { return std::make_unique<TPLCTagNumber>(nullptr); },
                         [](TPLCTag& T) { static_cast<TPLCTagNumber&>(T).SetValueRaw(7); }},
        TWriteResultCase{"Block",
                         [] {
                             // The block gets 3 elements so that the three values written below
                             // fill it exactly.
                             auto block = std::make_unique<TPLCBlock>(nullptr);
                             block->SetSize(3);
                             return block;
                         },
                         [](TPLCTag& T) {
                             static_cast<TPLCBlock&>(T).SetValues({1, 2, 3});
                         }},
        TWriteResultCase{"String", [] { return std::make_unique<TPLCString>(nullptr); },
                         [](TPLCTag& T) { static_cast<TPLCString&>(T).SetValue("AB"); }}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace qorvil
