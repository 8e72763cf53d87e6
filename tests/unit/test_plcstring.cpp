/*
 * Tests the conversion of text to and from arrays of word values under a string layout, and the
 * behaviour of a PLC string tag with and without a driver. Parameterized suites feed named cases
 * to PackString and UnpackString, and a round-trip suite runs twenty encodings through both.
 * Fixture tests check a driverless tag's value, notifications, layout changes and size bounds. The
 * driver-backed tests check that a tag's size follows the driver's 16-bit words, and that a write
 * reaches the device words and is scanned back into a second tag. Each fixture drains the main
 * thread at teardown so queued deliveries run before the test ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "scada/tags/plcstring.h"
#include "testdriver.h"

namespace qorvil {
namespace {

using test::TMemoryPort;
using test::TTestDriver;
using enum TPLCStringTypes;
using enum TStringEncodings;

// Builds a layout from its fields in order: string type, bits per character (7 or 8 in these
// tests), maximum characters, encoding and bits per device word.
TStringLayout Layout(TPLCStringTypes Type, uint8_t ByteSize, uint32_t StringSize,
                     TStringEncodings Encoding, uint32_t WordBits) {
    return {Type, ByteSize, StringSize, Encoding, WordBits};
}

// --- text to words -----------------------------------------------------------------------------

struct TPackCase {
    std::string Name;
    TStringLayout Layout;
    std::string Text;
    // Expected words, each holding WordBits bits of the packed characters and stored as a double.
    TArrayOfDouble Words;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const TPackCase& Case, std::ostream* Out) { *Out << Case.Name; }

class PackString : public testing::TestWithParam<TPackCase> {};

TEST_P(PackString, LaysTheCharactersOutBitByBit) {
    const TPackCase& c = GetParam();
    EXPECT_EQ(qorvil::PackString(c.Layout, c.Text), c.Words);
}

// A C string takes StringSize plus one characters, so size 10 gives 11 eight-bit words. The
// SIEMENS layout puts the maximum and then the current length before the text, so "ABCDEF" cut to
// 4 becomes 4, 4, A, B, C, D. In 16-bit words the first character is the low byte, as in 0x6163
// for "ca". The 7-bit prefixed case fills 22 fields of 7 bits, 154 bits, which round up to ten
// 16-bit words. With room for four bytes, "caf" fits but the two bytes of the accented e do not,
// so it and the x are left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackString,
    testing::Values(TPackCase{"CStringInEightBitWords",
                              Layout(stC, 8, 10, UTF_8, 8),
                              "AB",
                              {65, 66, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    TPackCase{"LengthPrefixedCutToStringSize",
                              Layout(stSIEMENS, 8, 4, UTF_8, 8),
                              "ABCDEF",
                              {4, 4, 65, 66, 67, 68}},
                    // A at bits 0-6, B at 7-13, C at 14-20: C's two low bits end word 0.
                    TPackCase{"SevenBitCharactersStraddleWords",
                              Layout(stC, 7, 3, UTF_8, 16),
                              "ABC",
                              {0x41 | 0x42 << 7 | (0x43 & 3) << 14, 0x43 >> 2}},
                    TPackCase{"SevenBitLengthPrefixed",
                              Layout(stSIEMENS, 7, 20, UTF_8, 16),
                              "Hi",
                              {20 | 2 << 7 | (0x48 & 3) << 14, 0x48 >> 2 | 0x69 << 5, 0, 0, 0, 0, 0,
                               0, 0, 0}},
                    TPackCase{"Cp1252Bytes",
                              Layout(stC, 8, 10, CP1252, 16),
                              "caf\u00e9",
                              {0x6163, 0xE966, 0, 0, 0, 0}},
                    TPackCase{"Utf8NeverCutInsideACharacter",
                              Layout(stC, 8, 4, UTF_8, 8),
                              "caf\u00e9x",
                              {'c', 'a', 'f', 0, 0}},
                    TPackCase{"UnrepresentableCharacterIsAQuestionMark",
                              Layout(stC, 8, 3, CP437, 8),
                              "a\u20acb",
                              {'a', '?', 'b', 0}},
                    TPackCase{"IllFormedUtf8IsAQuestionMark",
                              Layout(stC, 8, 3, CP1252, 8),
                              "a\xff"
                              "b",
                              {'a', '?', 'b', 0}}),
    [](const auto& info) { return info.param.Name; });

// --- words to text -----------------------------------------------------------------------------

struct TUnpackCase {
    std::string Name;
    TStringLayout Layout;
    TArrayOfDouble Words;
    std::string Text;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const TUnpackCase& Case, std::ostream* Out) { *Out << Case.Name; }

class UnpackString : public testing::TestWithParam<TUnpackCase> {};

// Each case checks where decoding stops: at the stored current length, at the stored maximum, at
// the end of the words, or at a zero character.
TEST_P(UnpackString, EndsWhereTheLayoutOrTheWordsSay) {
    const TUnpackCase& c = GetParam();
    EXPECT_EQ(qorvil::UnpackString(c.Layout, c.Words), c.Text);
}

// With a stored maximum of 2 and a current length of 5, only two characters come out even though
// three follow. A C string with no zero keeps every character it is given, even past StringSize.
// One 8-bit word holds a single 7-bit character plus one leftover bit, so only A comes out. The
// word -1 reads as the 16-bit 0xFFFF, which is two 0xFF bytes. A NaN word reads as zero, and that
// zero ends the C string before the 65. Byte 0x81 has no CP1252 character and becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackString,
    testing::Values(
        TUnpackCase{"ZeroCurrentLengthIsEmpty",
                    Layout(stSIEMENS, 8, 4, UTF_8, 8),
                    {4, 0, 65, 66, 0, 0},
                    ""},
        TUnpackCase{"CurrentLengthAboveMaximumTakesTheMaximum",
                    Layout(stSIEMENS, 8, 4, UTF_8, 8),
                    {2, 5, 65, 66, 67},
                    "AB"},
        TUnpackCase{"LengthPrefixedEndsWithTheWords",
                    Layout(stSIEMENS, 8, 4, UTF_8, 8),
                    {4, 4, 65, 66},
                    "AB"},
        TUnpackCase{"CStringWithoutZeroTakesEveryCharacter",
                    Layout(stC, 8, 2, UTF_8, 8),
                    {65, 66, 67},
                    "ABC"},
        TUnpackCase{"IncompleteLastCharacterIsDropped", Layout(stC, 7, 2, UTF_8, 8), {65}, "A"},
        TUnpackCase{"SevenBitCharactersAcrossWords",
                    Layout(stC, 7, 3, UTF_8, 16),
                    {0x41 | 0x42 << 7 | (0x43 & 3) << 14, 0x43 >> 2},
                    "ABC"},
        TUnpackCase{"Cp1252Byte233IsEAcute", Layout(stC, 8, 1, CP1252, 8), {233}, "\u00e9"},
        TUnpackCase{
            "ByteWithoutCharacterIsReplaced", Layout(stC, 8, 1, CP1252, 8), {0x81}, "\ufffd"},
        TUnpackCase{"NegativeWordIsItsTwosComplement",
                    Layout(stC, 8, 2, CP8859_1, 16),
                    {-1},
                    "\u00ff\u00ff"},
        TUnpackCase{
            "WordThatIsNoNumberReadsAsZero", Layout(stC, 8, 2, UTF_8, 8), {std::nan(""), 65}, ""}),
    [](const auto& info) { return info.param.Name; });

struct TEncodingCase {
    std::string Name;
    TStringEncodings Encoding;
    std::string Sample;  // text the code page can hold
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const TEncodingCase& Case, std::ostream* Out) { *Out << Case.Name; }

class Encodings : public testing::TestWithParam<TEncodingCase> {};

TEST_P(Encodings, TextReadsBackAsWritten) {
    // Forty characters hold the prefix plus the longest sample in any of these code pages, so no
    // case is cut before the round trip compares.
    const TStringLayout layout = Layout(stC, 8, 40, GetParam().Encoding, 16);
    const std::string text = "Tag 1: " + GetParam().Sample;
    const TArrayOfDouble words = qorvil::PackString(layout, text);
    EXPECT_EQ(qorvil::UnpackString(layout, words), text);
}

INSTANTIATE_TEST_SUITE_P(
    AllTwenty, Encodings,
    testing::Values(TEncodingCase{"UTF_8", UTF_8, "\u6e29\u5ea6"},
                    TEncodingCase{"CP437", CP437, "\u00e7a \u2591"},
                    TEncodingCase{"CP646", CP646, "plain"},
                    TEncodingCase{"CP850", CP850, "\u00e7\u00e3o"},
                    TEncodingCase{"CP852", CP852, "\u0141\u00f3d\u017a"},
                    TEncodingCase{"CP856", CP856, "\u05e9\u05dc\u05d5\u05dd"},
                    TEncodingCase{"CP866", CP866, "\u041f\u0440\u0438"},
                    TEncodingCase{"CP874", CP874, "\u0e2a\u0e27\u0e31\u0e2a"},
                    TEncodingCase{"CP1250", CP1250, "\u0141\u00f3d\u017a"},
                    TEncodingCase{"CP1251", CP1251, "\u041f\u0440\u0438"},
                    TEncodingCase{"CP1252", CP1252, "caf\u00e9 \u20ac"},
                    TEncodingCase{"CP1253", CP1253, "\u0393\u03b5\u03b9"},
                    TEncodingCase{"CP1254", CP1254, "\u015f\u011f"},
                    TEncodingCase{"CP1255", CP1255, "\u05e9\u05dc\u05d5\u05dd"},
                    TEncodingCase{"CP1256", CP1256, "\u0633\u0644\u0627\u0645"},
                    TEncodingCase{"CP1257", CP1257, "\u0105\u010d\u0119"},
                    TEncodingCase{"CP1258", CP1258, "\u0110\u00e2u"},
                    TEncodingCase{"CP8859_1", CP8859_1, "\u00fc\u00df"},
                    TEncodingCase{"CP8859_2", CP8859_2, "\u0141\u00f3d\u017a"},
                    TEncodingCase{"CP8859_5", CP8859_5, "\u041f\u0440\u0438"}),
    [](const auto& info) { return info.param.Name; });

// --- the tag -----------------------------------------------------------------------------------

// What a string tag told its user.
struct TStringEvents {
    // Counts OnValueChangeLast calls, which happen at once inside the setter.
    int Changes = 0;
    // Filled only when the main thread is drained, because OnAsyncStringChange is delivered later.
    std::vector<std::string> Delivered;  // delayed deliveries, in order

    void Change(TObject*) { ++Changes; }
    void Async(TObject*, const std::string& Text) { Delivered.push_back(Text); }

    // Binds both tag events to this object, so it must stay alive while deliveries are still
    // queued.
    void Watch(TPLCString& Tag) {
        Tag.OnValueChangeLast = {this, &TStringEvents::Change};
        Tag.OnAsyncStringChange = {this, &TStringEvents::Async};
    }
};

class StringWithoutDriver : public testing::Test {
protected:
    void SetUp() override { Events.Watch(Tag); }
    // Runs any queued deliveries while Events still exists.
    void TearDown() override { test::DrainMainThread(); }

    // A tag with no owner and no driver.
    TPLCString Tag{nullptr};
    TStringEvents Events;
};

TEST_F(StringWithoutDriver, WrittenTextComesBackAtOnceWithOneNotification) {
    // The default size is 10 characters plus the terminator, one per 8-bit word, because there is
    // no driver.
    EXPECT_EQ(Tag.Size(), 11u);
    Tag.SetValue("AB");
    EXPECT_EQ(Tag.Value(), "AB");
    EXPECT_EQ(Events.Changes, 1);
    // Without a driver nothing is sent: no write is counted, the async status reports the null
    // driver, and the tag is not left modified.
    EXPECT_EQ(Tag.CommWritesOk(), 0u);
    EXPECT_EQ(Tag.LastASyncWriteStatus(), TProtocolIOResult::ioNullDriver);
    EXPECT_FALSE(Tag.Modified());
}

TEST_F(StringWithoutDriver, DelayedDeliveryCarriesTheTextOfEachChange) {
    Tag.SetValue("AB");
    Tag.SetValue("CD");
    // Each SetValue queued its own delivery with the text it set, and draining runs them in order.
    test::DrainMainThread();
    EXPECT_EQ(Events.Delivered, (std::vector<std::string>{"AB", "CD"}));
}

TEST_F(StringWithoutDriver, NewLayoutReReadsTheHeldWordsSilently) {
    Tag.SetStringType(stSIEMENS);
    Tag.SetValue("AB");  // words 10, 2, A, B, 0 ...
    ASSERT_EQ(Events.Changes, 1);
    // Reading the same words as a C string turns the prefix words 10 and 2 into characters, then A
    // and B, and stops at the zero, without raising a change notification.
    Tag.SetStringType(stC);
    EXPECT_EQ(Tag.Value(),
              "\x0a\x02"
              "AB");
    EXPECT_EQ(Events.Changes, 1);
}

TEST_F(StringWithoutDriver, SwapSettingsAndElementTypesLeaveTheTextAlone) {
    Tag.SetValue("AB");
    Tag.SetSwapBytes(true);
    // The requested element type is ignored, and the tag type stays default.
    Tag.SetTagType(TTagType::pttDouble);
    EXPECT_EQ(Tag.TagType(), TTagType::pttDefault);
    EXPECT_EQ(Tag.Value(), "AB");
    EXPECT_EQ(Events.Changes, 1);
}

TEST_F(StringWithoutDriver, TextAndVariantAccess) {
    Tag.SetValue("AB");
    // The prefix and suffix wrap the text, and the number format has no effect on a string.
    EXPECT_EQ(Tag.GetValueAsText("[", "]", "0.00", {}), "[AB]");
    EXPECT_EQ(Tag.GetVariantValue(), TVariant{std::string("AB")});
    // Each variant is stored as text: 0.1f shows as "0.1" rather than its double expansion, the
    // currency -125000 shows as -12.5, and true shows as "True".
    const std::vector<std::pair<TVariant, std::string>> written = {
        {12.5, "12.5"},
        {0.1f, "0.1"},
        {int32_t{-7}, "-7"},
        {uint8_t{200}, "200"},
        {true, "True"},
        {TCurrency{-125000}, "-12.5"},
        {std::string("xyz"), "xyz"},
    };
    for (const auto& [variant, text] : written) {
        EXPECT_TRUE(Tag.IsValidValue(variant)) << text;
        Tag.SetVariantValue(variant);
        EXPECT_EQ(Tag.Value(), text);
    }
    // An empty variant is the only value here that is refused.
    EXPECT_FALSE(Tag.IsValidValue(TVariant{}));
}

// --- sizes ---------------------------------------------------------------------------------------

TEST(StringSizes, RefusedSizesAreNotStored) {
    TPLCString tag(nullptr);
    // Runs the change and fails the test unless it throws an Exception with exactly the given
    // message.
    const auto refused = [](const std::function<void()>& Change, const char* Message) {
        try {
            Change();
            ADD_FAILURE() << "no exception for " << Message;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), Message);
        }
    };
    refused([&] { tag.SetStringSize(256); }, "String size out of bounds!");
    // A refused size leaves the default of 10 in place.
    EXPECT_EQ(tag.StringSize(), 10u);
    tag.SetStringSize(200);
    // Byte sizes 0, 6 and 9 are all refused with the same message.
    for (uint8_t byteSize : {0, 6, 9}) {
        refused([&] { tag.SetByteSize(byteSize); }, "The byte size can be 7 or 8 only!");
    }
    EXPECT_EQ(tag.ByteSize(), 8);
    tag.SetByteSize(7);
    EXPECT_EQ(tag.StringSize(), 127u);  // cut to what 7-bit characters allow
    // Once characters are 7 bits, 128 is out of bounds, where 200 was accepted before.
    refused([&] { tag.SetStringSize(128); }, "String size out of bounds!");
    EXPECT_EQ(tag.StringSize(), 127u);
    // The requested size of 3 does not override the size that the layout gives.
    tag.SetSize(3);
    EXPECT_EQ(tag.Size(), 112u);  // 128 characters of 7 bits in 8-bit words
}

// --- with a driver over 16-bit device words, its threads running ---------------------------------

class StringOnDriver : public testing::Test {
protected:
    // The device word where both the writer and the reader start.
    static constexpr uint32_t Address = 200;

    void SetUp() override {
        // The port is active before the driver is given it, so the driver's threads have a working
        // port.
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
    }
    void TearDown() override { test::DrainMainThread(); }

    // Two scan steps after a write the driver's cache holds the device's words.
    void WaitForCache() {
        // Records the current scan step count and pumps the main thread until two more steps have
        // passed, failing if the scan thread stops.
        const int steps = Driver.ScanSteps();
        ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Driver.ScanSteps() >= steps + 2; }))
            << "the scan thread stopped stepping";
    }
    void Link(TPLCString& Tag) {
        Tag.SetMemAddress(Address);
        Tag.SetProtocolDriver(&Driver);
    }
    // Reads Count device words directly from the driver, starting at Address.
    TArrayOfDouble Device(size_t Count) {
        TArrayOfDouble words;
        for (size_t i = 0; i < Count; ++i) {
            words.push_back(Driver.DeviceWord(static_cast<int32_t>(Address + i)));
        }
        return words;
    }

    TMemoryPort Port;
    TTestDriver Driver;
};

TEST_F(StringOnDriver, SizeFollowsTheDriversWordsAndResizingReRegisters) {
    TPLCString tag(nullptr);
    Link(tag);
    // 11 characters of 8 bits is 88 bits, which rounds up to six 16-bit words.
    EXPECT_EQ(tag.Size(), 6u);  // 11 characters of 8 bits in 16-bit words
    const int added = Driver.AddTagCalls();
    const int removed = Driver.DelTagCalls();
    // Each of these three layout changes removes the tag from the driver and adds it again once.
    tag.SetStringType(stSIEMENS);
    tag.SetByteSize(7);
    tag.SetStringSize(20);
    // 20 characters plus the two length prefixes is 22 fields of 7 bits, 154 bits, which rounds up
    // to ten 16-bit words.
    EXPECT_EQ(tag.Size(), 10u);  // 22 characters of 7 bits
    EXPECT_EQ(Driver.AddTagCalls() - added, 3);
    EXPECT_EQ(Driver.DelTagCalls() - removed, 3);
    EXPECT_TRUE(Driver.IsMyTag(&tag));
    TTagRec request;
    // The request that the tag builds for the driver carries the same ten-word size.
    tag.BuildTagRec(request, 0, 0);
    EXPECT_EQ(request.Size, 10);
}

TEST_F(StringOnDriver, DriverNamedByAStoredFormSizesTheTagWhenLoadingEnds) {
    TComponent form(nullptr);
    // While the form is loading, the driver set on the tag is not registered yet.
    form.BeginLoading();
    auto* tag = new TPLCString(&form);
    tag->SetProtocolDriver(&Driver);
    tag->SetStringSize(20);
    // 21 characters in 8-bit words.
    EXPECT_EQ(tag->Size(), 21u);  // no driver yet: 8-bit words
    EXPECT_EQ(Driver.AddTagCalls(), 0);
    // Only after both the tag and the form finish loading is the tag registered, and 21 characters
    // then fit in eleven 16-bit words (168 bits).
    tag->Loaded();
    form.Loaded();
    EXPECT_EQ(tag->Size(), 11u);
    EXPECT_TRUE(Driver.IsMyTag(tag));
}

struct TDeviceCase {
    std::string Name;
    TPLCStringTypes Type;
    uint8_t ByteSize;
    TStringEncodings Encoding;
    std::string Text;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const TDeviceCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Adds a device case parameter to the driver fixture.
class StringThroughDevice : public StringOnDriver, public testing::WithParamInterface<TDeviceCase> {
protected:
    void Configure(TPLCString& Tag) {
        Tag.SetStringType(GetParam().Type);
        Tag.SetByteSize(GetParam().ByteSize);
        Tag.SetStringEncoding(GetParam().Encoding);
    }
};

TEST_P(StringThroughDevice, WrittenWordsReachTheDeviceAndAreScannedBack) {
    const TDeviceCase& c = GetParam();
    TPLCString writer(nullptr);
    Configure(writer);
    // The writer does not scan, and its writes are synchronous, so SetValue returns only after the
    // device words are written with ioOk.
    writer.SetAutoRead(false);
    Link(writer);
    writer.SetSyncWrites(true);
    writer.SetValue(c.Text);
    EXPECT_EQ(writer.Value(), c.Text);
    EXPECT_EQ(writer.LastSyncWriteStatus(), TProtocolIOResult::ioOk);
    // Uses the tag's default string size of 10 and the driver's 16-bit words, so the device must
    // hold exactly what PackString produces for that layout.
    const TStringLayout layout{c.Type, c.ByteSize, 10, c.Encoding, 16};
    EXPECT_EQ(Device(writer.Size()), qorvil::PackString(layout, c.Text));

    // Waiting lets the driver's cache hold the written words before the reader is linked.
    WaitForCache();
    TPLCString reader(nullptr);
    Configure(reader);
    // Long enough to show that the reader is not scanned at every pass, short enough that a
    // first scan racing a slow machine is followed by another within the wait.
    reader.SetRefreshTime(2000);
    Link(reader);
    // Pumps until the reader's scanned value equals the text that was written.
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return reader.Value() == c.Text; }));
    EXPECT_GE(reader.CommReadsOK(), 1u);
    // Scanned once per period, not at every pass of the driver's update thread.
    EXPECT_GT(reader.RemainingMilisecondsForNextScan(), 0);
}

// Covers both string types at both character widths, with a non-ASCII code page where 8 bits allow
// it.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StringThroughDevice,
    testing::Values(TDeviceCase{"CStringCp1252", stC, 8, CP1252, "caf\u00e9"},
                    TDeviceCase{"CStringSevenBit", stC, 7, UTF_8, "Pump 3"},
                    TDeviceCase{"LengthPrefixedSevenBit", stSIEMENS, 7, CP646, "Valve"},
                    TDeviceCase{"LengthPrefixedCp1252", stSIEMENS, 8, CP1252, "\u00e9t\u00e9"}),
    [](const auto& info) { return info.param.Name; });

// A synchronous write first stores AB. The driver then refuses writes, and XY is written
// asynchronously. Once one write error is counted, the value is still AB and the async status
// holds the refusal.
TEST_F(StringOnDriver, RefusedWriteKeepsTheTextAndCountsAFault) {
    TPLCString tag(nullptr);
    tag.SetAutoRead(false);
    Link(tag);
    tag.SetSyncWrites(true);
    tag.SetValue("AB");
    Driver.SetWriteResult(TProtocolIOResult::ioIllegalValue);
    tag.SetSyncWrites(false);
    tag.SetValue("XY");
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return tag.CommWriteErrors() == 1; }));
    EXPECT_EQ(tag.Value(), "AB");
    EXPECT_EQ(tag.LastASyncWriteStatus(), TProtocolIOResult::ioIllegalValue);
}

}  // namespace
}  // namespace qorvil
