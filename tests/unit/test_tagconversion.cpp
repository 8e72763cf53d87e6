/*
 * Checks the two conversions between a tag's elements and the words a protocol delivers:
 * PLCValuesToTagValues reads words into elements, and TagValuesToPLCValues turns elements back
 * into words, merging narrower elements into the raw words they share. Layout builds the
 * TTagWordLayout a driver would set, with both word sizes looked up in TypeBits by type number and
 * the swap flags taken from a bit set. Parametrised tables cover reading, writing, every swap
 * combination and range errors; plain tests cover pass-through, round trips at an offset, and NaN
 * and infinities carried bit for bit without raising FE_INVALID.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "scada/tags/tagconversion.h"

namespace qorvil {
namespace {

using TT = TTagType;
using PT = TProtocolTagType;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// 2^63, the first value past the signed 64-bit range; it is exact as a double.
constexpr double TwoTo63 = 9223372036854775808.0;

// Swap settings as a set: bytes, words, double words.
enum : uint32_t { SwB = 1, SwW = 2, SwD = 4 };

// Bits of one element or word by the number the two type enumerations share (0: a bit).
constexpr std::array<uint8_t, 11> TypeBits = {1, 8, 8, 16, 16, 32, 32, 32, 64, 64, 64};

// A tag whose driver has set both word sizes from the types.
TTagWordLayout Layout(TT Tag, PT Protocol = PT::ptWord, uint32_t Swaps = 0) {
    TTagWordLayout layout;
    layout.TagType = Tag;
    layout.ProtocolTagType = Protocol;
    // Type numbers index TypeBits directly, so they must lie in 0..10.
    layout.CurrentWordSize = TypeBits[static_cast<size_t>(Tag)];
    layout.ProtocolWordSize = TypeBits[static_cast<size_t>(Protocol)];
    // Each flag comes from its own bit: Swaps = 5 sets SwapBytes and SwapDWords.
    layout.SwapBytes = (Swaps & SwB) != 0;
    layout.SwapWords = (Swaps & SwW) != 0;
    layout.SwapDWords = (Swaps & SwD) != 0;
    return layout;
}

// Widens the float with those bits to a double, so expected single values compare exactly with
// what the conversion returns.
double Single(uint32_t Bits) { return std::bit_cast<float>(Bits); }
double Double(uint64_t Bits) { return std::bit_cast<double>(Bits); }
// Comparing bits rather than values also checks NaN payloads and the sign of zero.
uint64_t BitsOf(double D) { return std::bit_cast<uint64_t>(D); }

// Uses each case's Name as its test name, so names must be unique and made of letters, digits and
// underscores.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& Info) {
    return Info.param.Name;
}

// ---------------------------------------------------------------------------------------------
// Reading: protocol words as delivered -> tag elements

struct TReadCase {
    const char* Name;
    TTagWordLayout Layout;
    // Delivered words, lowest-order first within an element unless a swap says otherwise.
    TArrayOfDouble Words;
    // In the byte cases the words given start at the element's own word, so only the position
    // inside that word matters: offset 3 over {0x1234} skips the low byte and gives {0x12}, while
    // offset 2 gives both bytes as offset 0 does.
    uint32_t Offset;
    TArrayOfDouble Elements;
};

class ReadConversion : public testing::TestWithParam<TReadCase> {};

TEST_P(ReadConversion, GivesElements) {
    const TReadCase& c = GetParam();
    EXPECT_EQ(PLCValuesToTagValues(c.Layout, c.Words, c.Offset), c.Elements);
}

// Words come low first: LongInt {65534, 65535} is 0xFFFFFFFE, -2, and Float {0x4040, 0x0000} is
// 0x00004040, a denormal, until SwapWords makes it 0x40400000, 3.0. ShortInt {0x80FF} gives the
// low byte first, -1, then -128. Over bits any non-zero value, NaN included, sets its bit: {-1,
// 0.5, NaN, 0, 0, 0, 0, 2} is 0x87. A delivered LongInt word of 2^32 + 7 keeps its low 32 bits,
// {7, 0}; -(2^63 + 2048) wraps to 0x7FFFFFFFFFFFF800, the DWords 4294965248 and 2147483647.
INSTANTIATE_TEST_SUITE_P(
    TagConversion, ReadConversion,
    testing::Values(
        // A single whose high word comes first on the wire needs SwapWords.
        TReadCase{"FloatLowWordFirstIsDenormal",
                  Layout(TT::pttFloat),
                  {0x4040, 0x0000},
                  0,
                  {Single(0x00004040)}},
        TReadCase{
            "FloatSwapWords", Layout(TT::pttFloat, PT::ptWord, SwW), {0x4040, 0x0000}, 0, {3.0}},
        TReadCase{"FloatSwapBytesOnly",
                  Layout(TT::pttFloat, PT::ptWord, SwB),
                  {0x4040, 0x0000},
                  0,
                  {Single(0x00004040)}},
        TReadCase{"FloatSwapDWordsIgnored",
                  Layout(TT::pttFloat, PT::ptWord, SwD),
                  {0x4040, 0x0000},
                  0,
                  {Single(0x00004040)}},
        TReadCase{"ByteOffset3IsHighByteOfFirstWord", Layout(TT::pttByte), {0x1234}, 3, {0x12}},
        TReadCase{"ByteOffset2IsLowByte", Layout(TT::pttByte), {0x1234}, 2, {0x34, 0x12}},
        TReadCase{"ByteSwapBytesIgnored",
                  Layout(TT::pttByte, PT::ptWord, SwB | SwW | SwD),
                  {0x1234},
                  0,
                  {0x34, 0x12}},
        // Size 3 over two words: the fourth byte lies beyond the tag but is returned.
        TReadCase{"ByteSize3GivesFourElements",
                  Layout(TT::pttByte),
                  {0x1234, 0xABCD},
                  0,
                  {0x34, 0x12, 0xCD, 0xAB}},
        TReadCase{"ShortIntSigned", Layout(TT::pttShortInt), {0x80FF}, 0, {-1, -128}},
        TReadCase{"SmallIntAllBitsIsMinusOne", Layout(TT::pttSmallInt), {65535}, 0, {-1}},
        TReadCase{
            "SmallIntSwapBytes", Layout(TT::pttSmallInt, PT::ptWord, SwB), {0x0180}, 0, {-32767}},
        TReadCase{"LongIntMinusTwo", Layout(TT::pttLongInt), {65534, 65535}, 0, {-2}},
        TReadCase{"DWordUnsigned", Layout(TT::pttDWord), {65534, 65535}, 0, {4294967294.0}},
        TReadCase{"DoubleLittleEndianWords", Layout(TT::pttDouble), {0, 0, 0, 0x3FF8}, 0, {1.5}},
        TReadCase{
            "Int64AllBitsIsMinusOne", Layout(TT::pttInt64), {65535, 65535, 65535, 65535}, 0, {-1}},
        TReadCase{"QWordAllBitsIsUnsigned",
                  Layout(TT::pttQWord),
                  {65535, 65535, 65535, 65535},
                  0,
                  {1.8446744073709552e19}},  // 2^64 - 1, rounded
        TReadCase{"QWordTopBitOnly", Layout(TT::pttQWord), {0, 0, 0, 0x8000}, 0, {TwoTo63}},
        // Sixteen bits make one element; the three bits past them are no whole element.
        TReadCase{"WordOverBits",
                  Layout(TT::pttWord, PT::ptBit),
                  {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
                  0,
                  {0x8001}},
        TReadCase{"BitsPastLastByteIgnored",
                  Layout(TT::pttByte, PT::ptBit),
                  {1, 1, 1, 1, 1, 1, 1, 0, 1, 1},
                  0,
                  {0x7F}},
        TReadCase{"AnyNonZeroBitIsSet",
                  Layout(TT::pttByte, PT::ptBit),
                  {-1, 0.5, NaN, 0, 0, 0, 0, 2},
                  0,
                  {0x87}},
        TReadCase{"WordsInsideLongIntWord",
                  Layout(TT::pttWord, PT::ptLongInt),
                  {-1, 0x00050001},
                  1,
                  {0xFFFF, 0x0001, 0x0005}},
        TReadCase{"WordsInsideSingle", Layout(TT::pttWord, PT::ptFloat), {3.0}, 0, {0, 0x4040}},
        TReadCase{
            "DWordsInsideDouble", Layout(TT::pttDWord, PT::ptDouble), {1.5}, 0, {0, 0x3FF80000}},
        TReadCase{
            "DWordsInsideQWord", Layout(TT::pttDWord, PT::ptQWord), {4294967298.0}, 0, {2, 1}},
        // Delivered words are truncated and reduced to their low bits, never refused.
        TReadCase{"WordFractionTruncated", Layout(TT::pttSmallInt), {65535.9, -1.5}, 0, {-1, -1}},
        TReadCase{"WordKeepsLowBits",
                  Layout(TT::pttWord, PT::ptSmallInt),
                  {70000, -70000},
                  0,
                  {4464, 61072}},
        TReadCase{
            "HugeWordKeepsLowBits", Layout(TT::pttWord, PT::ptSmallInt), {1e30, -1e30}, 0, {0, 0}},
        TReadCase{"NonFiniteWordIsZero",
                  Layout(TT::pttWord, PT::ptSmallInt),
                  {NaN, Inf, -Inf},
                  0,
                  {0, 0, 0}},
        TReadCase{"LongIntWordBeyond32BitsKeepsLowBits",
                  Layout(TT::pttWord, PT::ptLongInt),
                  {4294967296.0 + 7},
                  0,
                  {7, 0}},
        // 2^63 + 2048 does not fit a signed 64-bit integer: its low 64 bits are kept.
        TReadCase{"Int64WordBeyondRangeKeepsLowBits",
                  Layout(TT::pttDWord, PT::ptInt64),
                  {TwoTo63 + 2048, -(TwoTo63 + 2048)},
                  0,
                  {2048, 2147483648.0, 4294965248.0, 2147483647}},
        TReadCase{"QWordWordFractionBelowZeroTruncatesToZero",
                  Layout(TT::pttDWord, PT::ptQWord),
                  {-0.5},
                  0,
                  {0, 0}},
        TReadCase{"QWordWordLargestBelow2To63",
                  Layout(TT::pttDWord, PT::ptQWord),
                  {TwoTo63 - 1024},
                  0,
                  {4294966272.0, 2147483647}},
        TReadCase{"NoWordsNoElements", Layout(TT::pttFloat), {}, 0, {}},
        TReadCase{"PartialElementDropped", Layout(TT::pttLongInt), {1, 2, 3}, 0, {0x00020001}}),
    CaseName<TReadCase>);

// ---------------------------------------------------------------------------------------------
// Writing: tag elements -> the protocol words that hold them

struct TWriteCase {
    const char* Name;
    TTagWordLayout Layout;
    TArrayOfDouble Elements;
    // Offset places the first element among the raw words: offset 3 of bytes selects raw word 1
    // and its high byte, so 7 over 0x2233 gives 0x0733.
    uint32_t Offset;
    // The current words that narrower elements only partly cover; a raw word past the end counts
    // as 0, so 7 at offset 3 over {0x1111} gives {0x0700}.
    TArrayOfDouble Raw;
    // Only the words that hold the written elements, not all of Raw.
    TArrayOfDouble Words;
};

class WriteConversion : public testing::TestWithParam<TWriteCase> {};

TEST_P(WriteConversion, GivesWords) {
    const TWriteCase& c = GetParam();
    EXPECT_EQ(TagValuesToPLCValues(c.Layout, c.Elements, c.Offset, c.Raw), c.Words);
}

// WordInsideQWordWord: 4295098371 is 0x0000000100020003; its third word, at offset 2, becomes 9,
// giving 0x0000000900020003, 38654836739. WordInsideNegativeLongIntWord: -1 is 0xFFFFFFFF, its low
// word becomes 0x1234, and 0xFFFF1234 read signed is -60876. ByteKeepsLowBits: 256.7 truncates to
// 256, whose low byte is 0, and -1 gives 0xFF, so the word is 0xFF00. LongIntLimits truncates
// 2147483647.9 and -2147483648.9 toward zero, to 0x7FFFFFFF and 0x80000000.
INSTANTIATE_TEST_SUITE_P(
    TagConversion, WriteConversion,
    testing::Values(
        // The other byte of a shared word keeps its raw value.
        TWriteCase{"ByteOffset3KeepsLowByte",
                   Layout(TT::pttByte),
                   {7},
                   3,
                   {0x1111, 0x2233, 0x4444},
                   {0x0733}},
        TWriteCase{"ByteOffset2KeepsHighByte",
                   Layout(TT::pttByte),
                   {7},
                   2,
                   {0x1111, 0x2233, 0x4444},
                   {0x2207}},
        TWriteCase{"BytesAcrossTwoWords",
                   Layout(TT::pttByte),
                   {0xAA, 0xBB},
                   1,
                   {0x1122, 0x3344},
                   {0xAA22, 0x33BB}},
        TWriteCase{"RawWordPastEndCountsAsZero", Layout(TT::pttByte), {7}, 3, {0x1111}, {0x0700}},
        TWriteCase{"LongIntMinusTwo", Layout(TT::pttLongInt), {-2}, 0, {0, 0}, {65534, 65535}},
        TWriteCase{"LongIntLimits",
                   Layout(TT::pttLongInt),
                   {2147483647.9, -2147483648.9},
                   0,
                   {0, 0, 0, 0},
                   {0xFFFF, 0x7FFF, 0x0000, 0x8000}},
        TWriteCase{"LongIntAtOffsetTakesItsTwoWords",
                   Layout(TT::pttLongInt),
                   {65536},
                   2,
                   {1, 2, 3, 4, 5, 6, 7, 8},
                   {0, 1}},
        TWriteCase{
            "SmallIntSwapBytes", Layout(TT::pttSmallInt, PT::ptWord, SwB), {-2}, 0, {0}, {0xFEFF}},
        TWriteCase{"FloatSwapWords",
                   Layout(TT::pttFloat, PT::ptWord, SwW),
                   {3.0},
                   0,
                   {0, 0},
                   {0x4040, 0x0000}},
        TWriteCase{
            "FloatOverflowIsInfinity", Layout(TT::pttFloat), {1e300}, 0, {0, 0}, {0x0000, 0x7F80}},
        TWriteCase{"DoubleBits", Layout(TT::pttDouble), {1.5}, 0, {}, {0, 0, 0, 0x3FF8}},
        // Out-of-range values keep their low bits; NaN and infinities give 0.
        TWriteCase{"WordKeepsLowBits",
                   Layout(TT::pttSmallInt),
                   {70000, -1, 1e30, NaN, Inf},
                   0,
                   {9, 9, 9, 9, 9},
                   {4464, 65535, 0, 0, 0}},
        TWriteCase{"ByteKeepsLowBits", Layout(TT::pttByte), {256.7, -1}, 0, {0xFFFF}, {0xFF00}},
        TWriteCase{"DWordKeepsLowBits", Layout(TT::pttDWord), {4294967297.0}, 0, {}, {1, 0}},
        // Equal 64-bit integer types go through the image on writing and lose their fractions.
        TWriteCase{"Int64OverInt64Truncates",
                   Layout(TT::pttInt64, PT::ptInt64),
                   {2.9, -2.9},
                   0,
                   {0, 0},
                   {2, -2}},
        TWriteCase{
            "QWordOverQWordTruncates", Layout(TT::pttQWord, PT::ptQWord), {2.9}, 0, {0}, {2}},
        // A value that does not fit a signed 64-bit integer is written as -2^63.
        TWriteCase{"QWordBeyondSigned64IsTopBit",
                   Layout(TT::pttQWord, PT::ptQWord),
                   {1e19},
                   0,
                   {0},
                   {TwoTo63}},
        TWriteCase{"Int64NotFittingIsTopBit",
                   Layout(TT::pttInt64),
                   {NaN, -1e30},
                   0,
                   {},
                   {0, 0, 0, 0x8000, 0, 0, 0, 0x8000}},
        TWriteCase{"Int64OverInt64NotFitting",
                   Layout(TT::pttInt64, PT::ptInt64),
                   {Inf},
                   0,
                   {},
                   {-TwoTo63}},
        // Sixteen bit words for one element; the bit image starts from zero.
        TWriteCase{"WordOverBits",
                   Layout(TT::pttWord, PT::ptBit),
                   {1},
                   0,
                   {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                   {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        TWriteCase{"ByteOverBitsAtOffset",
                   Layout(TT::pttByte, PT::ptBit),
                   {0x81},
                   1,
                   {},
                   {1, 0, 0, 0, 0, 0, 0, 1}},
        // Narrow elements inside wider protocol words.
        TWriteCase{"WordInsideLongIntWord",
                   Layout(TT::pttWord, PT::ptLongInt),
                   {5},
                   1,
                   {0x7FFF0001},
                   {0x00050001}},
        TWriteCase{"WordInsideNegativeLongIntWord",
                   Layout(TT::pttWord, PT::ptLongInt),
                   {0x1234},
                   0,
                   {-1},
                   {-60876}},
        TWriteCase{"WordInsideQWordWord",
                   Layout(TT::pttWord, PT::ptQWord),
                   {9},
                   2,
                   {4295098371.0},
                   {38654836739.0}},
        TWriteCase{"WordInsideSingle",
                   Layout(TT::pttWord, PT::ptFloat),
                   {1},
                   0,
                   {3.0},
                   {Single(0x40400001)}},
        TWriteCase{"DWordInsideDouble",
                   Layout(TT::pttDWord, PT::ptDouble),
                   {1},
                   1,
                   {1.5},
                   {Double(0x0000000100000000)}},
        TWriteCase{"ByteInsideByteWordsOverShortInt",
                   Layout(TT::pttByte, PT::ptShortInt),
                   {200},
                   0,
                   {0},
                   {-56}},
        // A tag never linked to a driver keeps both sizes at 1: a word element covers no whole
        // bit byte, so there is nothing to send.
        TWriteCase{"SizesOfTagWithoutDriverGiveNoWords",
                   TTagWordLayout{.TagType = TT::pttWord},
                   {5},
                   0,
                   {0},
                   {}},
        TWriteCase{"NoElementsNoWords", Layout(TT::pttWord, PT::ptLongInt), {}, 0, {1}, {}}),
    CaseName<TWriteCase>);

// ---------------------------------------------------------------------------------------------
// No conversion

// Values chosen so that any truncation, masking or swapping would show.
const TArrayOfDouble Untouched = {1.5, -3.25, 70000.75, 0x0102};

TEST(TagConversionPassThrough, DefaultTypeIgnoresSwaps) {
    // Protocol types 0 to 10 cover every entry of TypeBits; with pttDefault the values come back
    // unchanged in both directions, at offset 1 and with no raw words.
    for (int32_t protocol = 0; protocol <= 10; ++protocol) {
        TTagWordLayout layout = Layout(TT::pttDefault, static_cast<PT>(protocol), SwB | SwW | SwD);
        // Layout gives pttDefault a size of 1 from TypeBits[0]; the tag's size is set to the
        // protocol's so the two sizes agree.
        layout.CurrentWordSize = layout.ProtocolWordSize;
        EXPECT_EQ(PLCValuesToTagValues(layout, Untouched, 1), Untouched) << protocol;
        EXPECT_EQ(TagValuesToPLCValues(layout, Untouched, 1, {}), Untouched) << protocol;
    }
}

TEST(TagConversionPassThrough, EqualTypesIgnoreSwapsOnReading) {
    // Reading equal types returns the delivered words as they are, even with every swap set, so
    // the fractions and the value above 16 bits in Untouched survive.
    for (int32_t type = 1; type <= 10; ++type) {
        const auto layout = Layout(static_cast<TT>(type), static_cast<PT>(type), SwB | SwW | SwD);
        EXPECT_EQ(PLCValuesToTagValues(layout, Untouched, 0), Untouched) << type;
    }
}

TEST(TagConversionPassThrough, EqualTypesExceptInt64AndQWordIgnoreSwapsOnWriting) {
    // Types 8 and 9 are left out: as the Int64OverInt64 and QWordOverQWord cases show, equal
    // 64-bit integer types are truncated through the image when written, which would change 1.5
    // and -3.25.
    for (int32_t type : {1, 2, 3, 4, 5, 6, 7, 10}) {
        const auto layout = Layout(static_cast<TT>(type), static_cast<PT>(type), SwB | SwW | SwD);
        EXPECT_EQ(TagValuesToPLCValues(layout, Untouched, 0, {}), Untouched) << type;
    }
}

// A driver that reports words of 0 bits leaves nothing to locate the elements by.
TEST(TagConversionPassThrough, ZeroWordSizeReadsUnconvertedAndWritesNothing) {
    for (const bool zeroProtocolSize : {false, true}) {
        TTagWordLayout layout = Layout(TT::pttByte);
        (zeroProtocolSize ? layout.ProtocolWordSize : layout.CurrentWordSize) = 0;
        // With a size of 0, reading passes the words through and writing returns no words,
        // whatever the offset and raw words.
        EXPECT_EQ(PLCValuesToTagValues(layout, Untouched, 3), Untouched);
        EXPECT_EQ(TagValuesToPLCValues(layout, {7}, 3, {0x1234, 0x5678}), TArrayOfDouble{});
    }
}

// ---------------------------------------------------------------------------------------------
// Swaps: every combination, with the words it gives and the way back

struct TSwapCase {
    const char* Name;
    TTagType TagType;
    uint32_t Swaps;
    double Element;
    // Expected words of the single element, lowest first.
    TArrayOfDouble Words;
};

class SwapConversion : public testing::TestWithParam<TSwapCase> {};

TEST_P(SwapConversion, WritesWordsAndReadsThemBack) {
    const TSwapCase& c = GetParam();
    const TTagWordLayout layout = Layout(c.TagType, PT::ptWord, c.Swaps);
    // Offset 0 and no raw words: the element fills its words completely, so nothing needs merging.
    const TArrayOfDouble words = TagValuesToPLCValues(layout, {c.Element}, 0, {});
    EXPECT_EQ(words, c.Words);
    const TArrayOfDouble back = PLCValuesToTagValues(layout, words, 0);
    ASSERT_EQ(back.size(), 1u);
    // Bits are compared so that a round trip through any swap must give back the exact double, not
    // just an equal one.
    EXPECT_EQ(BitsOf(back[0]), BitsOf(c.Element));
}

// The double with bytes 01 .. 08 (08 least significant) and the 32-bit value 0x01020304.
const double Bytes1To8 = Double(0x0102030405060708);

// SwapBytes exchanges the bytes in each word, SwapWords the words in each double word and
// SwapDWords the double words. From D64None {0x0708, 0x0506, 0x0304, 0x0102}, SwB gives {0x0807,
// 0x0605, ...}, SwW {0x0506, 0x0708, 0x0102, 0x0304} and SwD {0x0304, 0x0102, 0x0708, 0x0506}.
// Float -3.0 is 0xC0400000, words {0x0000, 0xC040}; SwB makes them {0x0000, 0x40C0} and SwW then
// {0x40C0, 0x0000}.
INSTANTIATE_TEST_SUITE_P(
    TagConversion, SwapConversion,
    testing::Values(
        TSwapCase{"D64None", TT::pttDouble, 0, Bytes1To8, {0x0708, 0x0506, 0x0304, 0x0102}},
        TSwapCase{"D64Bytes", TT::pttDouble, SwB, Bytes1To8, {0x0807, 0x0605, 0x0403, 0x0201}},
        TSwapCase{"D64Words", TT::pttDouble, SwW, Bytes1To8, {0x0506, 0x0708, 0x0102, 0x0304}},
        TSwapCase{"D64DWords", TT::pttDouble, SwD, Bytes1To8, {0x0304, 0x0102, 0x0708, 0x0506}},
        TSwapCase{
            "D64BytesWords", TT::pttDouble, SwB | SwW, Bytes1To8, {0x0605, 0x0807, 0x0201, 0x0403}},
        TSwapCase{"D64BytesDWords",
                  TT::pttDouble,
                  SwB | SwD,
                  Bytes1To8,
                  {0x0403, 0x0201, 0x0807, 0x0605}},
        TSwapCase{"D64WordsDWords",
                  TT::pttDouble,
                  SwW | SwD,
                  Bytes1To8,
                  {0x0102, 0x0304, 0x0506, 0x0708}},
        TSwapCase{
            "D64All", TT::pttDouble, SwB | SwW | SwD, Bytes1To8, {0x0201, 0x0403, 0x0605, 0x0807}},
        TSwapCase{"I64WordsNegative", TT::pttInt64, SwW, -2, {65535, 65534, 65535, 65535}},
        TSwapCase{
            "I64AllNegative", TT::pttInt64, SwB | SwW | SwD, -2, {0xFFFF, 0xFFFF, 0xFFFF, 0xFEFF}},
        TSwapCase{"Q64DWordsTopBit", TT::pttQWord, SwD, TwoTo63, {0, 0x8000, 0, 0}},
        TSwapCase{"Q64BytesWords",
                  TT::pttQWord,
                  SwB | SwW,
                  0x0102030405,
                  {0x0302, 0x0504, 0x0000, 0x0100}},
        TSwapCase{"DW32None", TT::pttDWord, 0, 0x01020304, {0x0304, 0x0102}},
        TSwapCase{"DW32Bytes", TT::pttDWord, SwB, 0x01020304, {0x0403, 0x0201}},
        TSwapCase{"DW32Words", TT::pttDWord, SwW, 0x01020304, {0x0102, 0x0304}},
        TSwapCase{"DW32BytesWords", TT::pttDWord, SwB | SwW, 0x01020304, {0x0201, 0x0403}},
        // SwapDWords has no half to exchange in a 32-bit element.
        TSwapCase{"DW32DWords", TT::pttDWord, SwD, 0x01020304, {0x0304, 0x0102}},
        TSwapCase{"DW32BytesDWords", TT::pttDWord, SwB | SwD, 0x01020304, {0x0403, 0x0201}},
        TSwapCase{"DW32WordsDWords", TT::pttDWord, SwW | SwD, 0x01020304, {0x0102, 0x0304}},
        TSwapCase{"DW32All", TT::pttDWord, SwB | SwW | SwD, 0x01020304, {0x0201, 0x0403}},
        TSwapCase{"L32BytesNegative", TT::pttLongInt, SwB, -2, {0xFEFF, 0xFFFF}},
        TSwapCase{"L32WordsNegative", TT::pttLongInt, SwW, -2, {0xFFFF, 0xFFFE}},
        TSwapCase{"F32BytesWords", TT::pttFloat, SwB | SwW, 3.0, {0x4040, 0x0000}},
        TSwapCase{"F32All", TT::pttFloat, SwB | SwW | SwD, -3.0, {0x40C0, 0x0000}}),
    CaseName<TSwapCase>);

// Every swap combination over every 32- and 64-bit type, at an offset and with neighbours on both
// sides, gives the written value back and leaves the neighbours alone.
TEST(TagConversionRoundTrip, EverySwapCombinationGivesTheValueBack) {
    struct TElement {
        TTagType Type;
        double Value;
    };
    // The values include the smallest positive single and double denormals and 2^63 - 1024, the
    // largest double below 2^63.
    const TElement elements[] = {
        {TT::pttLongInt, -123456789},        {TT::pttDWord, 4000000001.0},
        {TT::pttFloat, -1234.5625},          {TT::pttFloat, Single(0x00000001)},
        {TT::pttInt64, -1234567890123456.0}, {TT::pttQWord, TwoTo63 - 1024},
        {TT::pttDouble, -6.02214076e23},     {TT::pttDouble, Double(0x0000000000000001)},
    };
    // Twelve distinct raw words hold three 64-bit or six 32-bit elements, so an element at offset
    // 1 has neighbours on both sides.
    const TArrayOfDouble raw = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666,
                                0x7777, 0x8888, 0x9999, 0xAAAA, 0xBBBB, 0xCCCC};
    for (const TElement& e : elements) {
        // swaps runs through all eight sets of the three flags.
        for (uint32_t swaps = 0; swaps < 8; ++swaps) {
            const TTagWordLayout layout = Layout(e.Type, PT::ptWord, swaps);
            // Two words for a 32-bit element, four for a 64-bit one.
            const uint32_t wordsPerElement = layout.CurrentWordSize / 16;
            // Written at offset 1, the element's words belong at index wordsPerElement of the
            // area, which is where they are copied.
            const TArrayOfDouble words = TagValuesToPLCValues(layout, {e.Value}, 1, raw);
            ASSERT_EQ(words.size(), wordsPerElement);

            TArrayOfDouble area = raw;
            std::copy(words.begin(), words.end(), area.begin() + wordsPerElement);
            // Reading the area from 0 decodes element 0, the written element 1 and element 2.
            const TArrayOfDouble back = PLCValuesToTagValues(layout, area, 0);
            ASSERT_GE(back.size(), 3u);
            EXPECT_EQ(BitsOf(back[1]), BitsOf(e.Value))
                << "type " << static_cast<int>(e.Type) << ", swaps " << swaps;
            // The neighbours are compared with the elements decoded from raw alone, so the write
            // must not have touched them.
            const TArrayOfDouble before = PLCValuesToTagValues(layout, raw, 0);
            EXPECT_EQ(BitsOf(back[0]), BitsOf(before[0]));
            EXPECT_EQ(BitsOf(back[2]), BitsOf(before[2]));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// NaN and infinities pass without raising a floating-point error

class NonFiniteFloats : public testing::Test {
protected:
    // Clears the floating-point flags so that each test sees only those its own conversions raise.
    void SetUp() override { std::feclearexcept(FE_ALL_EXCEPT); }
    // FE_INVALID is the flag an ordinary conversion of a signalling NaN raises.
    static bool InvalidRaised() { return std::fetestexcept(FE_INVALID) != 0; }
};

TEST_F(NonFiniteFloats, SinglesReadWithSignAndPayload) {
    struct TCase {
        uint32_t SingleBits;
        uint64_t DoubleBits;
    };
    // A single's 23 fraction bits move up 29 places into the double's 52: 0x7F800001 gives
    // 0x7FF0000020000000, whose quiet bit stays clear.
    const TCase cases[] = {
        {0x7F800001, 0x7FF0000020000000},  // signalling NaN: stays signalling
        {0xFFC00000, 0xFFF8000000000000},  // negative quiet NaN
        {0x7FFFFFFF, 0x7FFFFFFFE0000000}, {0x7F800000, 0x7FF0000000000000},  // +infinity
        {0xFF800000, 0xFFF0000000000000},                                    // -infinity
    };
    for (const TCase& c : cases) {
        // The single goes in as two words, low first, with no swap.
        const TArrayOfDouble words = {static_cast<double>(c.SingleBits & 0xFFFF),
                                      static_cast<double>(c.SingleBits >> 16)};
        const TArrayOfDouble elements = PLCValuesToTagValues(Layout(TT::pttFloat), words, 0);
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_EQ(BitsOf(elements[0]), c.DoubleBits) << std::hex << c.SingleBits;
    }
    EXPECT_FALSE(InvalidRaised());
}

TEST_F(NonFiniteFloats, DoublesReadBitForBit) {
    for (const uint64_t bits :
         {0x7FF0000000000001ull, 0xFFF8000000000123ull, 0x7FF0000000000000ull}) {
        // Four 16-bit words, lowest first, as the unswapped layout reads them.
        const TArrayOfDouble words = {
            static_cast<double>(bits & 0xFFFF), static_cast<double>((bits >> 16) & 0xFFFF),
            static_cast<double>((bits >> 32) & 0xFFFF), static_cast<double>(bits >> 48)};
        const TArrayOfDouble elements = PLCValuesToTagValues(Layout(TT::pttDouble), words, 0);
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_EQ(BitsOf(elements[0]), bits) << std::hex << bits;
    }
    EXPECT_FALSE(InvalidRaised());
}

TEST_F(NonFiniteFloats, SingleNaNWrittenAndReadBackUnchanged) {
    const TTagWordLayout layout = Layout(TT::pttFloat);
    const double signalling = Double(0x7FF0000020000000);
    const TArrayOfDouble words = TagValuesToPLCValues(layout, {signalling}, 0, {});
    // Narrowing moves the fraction down 29 places, so bit 29 becomes fraction bit 0 and gives the
    // signalling single 0x7F800001.
    EXPECT_EQ(words, (TArrayOfDouble{0x0001, 0x7F80}));
    EXPECT_EQ(BitsOf(PLCValuesToTagValues(layout, words, 0).at(0)), BitsOf(signalling));
    // A payload held only below the single's bits still gives a NaN, not an infinity.
    EXPECT_EQ(TagValuesToPLCValues(layout, {Double(0x7FF0000000000001)}, 0, {}),
              (TArrayOfDouble{0x0000, 0x7FC0}));
    EXPECT_FALSE(InvalidRaised());
}

TEST_F(NonFiniteFloats, SingleWordsPassNaNToNarrowerElements) {
    const TArrayOfDouble elements =
        PLCValuesToTagValues(Layout(TT::pttWord, PT::ptFloat), {Double(0xFFF0000020000000)}, 0);
    // The negative signalling NaN becomes the single 0xFF800001, returned as its two words, low
    // first.
    EXPECT_EQ(elements, (TArrayOfDouble{0x0001, 0xFF80}));
    EXPECT_FALSE(InvalidRaised());
}

// ---------------------------------------------------------------------------------------------
// Range errors

struct TRangeCase {
    const char* Name;
    TTagWordLayout Layout;
    TArrayOfDouble Values;  // elements when writing, words when reading
    TArrayOfDouble Raw;     // only when writing
    // Picks TagValuesToPLCValues rather than PLCValuesToTagValues.
    bool Writing;
    // Whether ERangeError is expected.
    bool Raises;
};

class RangeErrors : public testing::TestWithParam<TRangeCase> {};

TEST_P(RangeErrors, RaiseOnlyOutsideTheRange) {
    const TRangeCase& c = GetParam();
    // Offset 0 in both directions; Raw only matters when writing.
    const auto convert = [&] {
        return c.Writing ? TagValuesToPLCValues(c.Layout, c.Values, 0, c.Raw)
                         : PLCValuesToTagValues(c.Layout, c.Values, 0);
    };
    if (c.Raises) {
        EXPECT_THROW(convert(), ERangeError);
    } else {
        EXPECT_NO_THROW(convert());
    }
}

// Shared layouts: a LongInt element, and a Word element inside LongInt or QWord protocol words,
// whose raw words must fit those types.
const TTagWordLayout LongIntElement = Layout(TT::pttLongInt);
const TTagWordLayout WordInLongInt = Layout(TT::pttWord, PT::ptLongInt);
const TTagWordLayout WordInQWord = Layout(TT::pttWord, PT::ptQWord);

// A written LongInt must fit int32 after truncation: 2147483647.99 passes, 2147483648 and NaN
// throw, and a bad second value throws though the first fits. A raw LongInt word is checked the
// same way; a raw or delivered QWord word must lie in [0, 2^63), with 2^63 - 1024 the largest
// passing. Delivered LongInt words and equal-type QWord reads are not checked.
INSTANTIATE_TEST_SUITE_P(
    TagConversion, RangeErrors,
    testing::Values(
        TRangeCase{"LongIntValueAboveRange", LongIntElement, {2147483648.0}, {}, true, true},
        TRangeCase{"LongIntValueBelowRange", LongIntElement, {-2147483649.0}, {}, true, true},
        TRangeCase{"LongIntValueNaN", LongIntElement, {NaN}, {}, true, true},
        TRangeCase{"LongIntValueInfinite", LongIntElement, {-Inf}, {}, true, true},
        TRangeCase{"LongIntSecondValueOutOfRange", LongIntElement, {1, 3e9}, {}, true, true},
        TRangeCase{"LongIntValueTruncatesIntoRange",
                   LongIntElement,
                   {2147483647.99, -2147483648.99},
                   {},
                   true,
                   false},
        TRangeCase{"RawLongIntWordAboveRange", WordInLongInt, {1}, {2147483648.0}, true, true},
        TRangeCase{"RawLongIntWordBelowRange", WordInLongInt, {1}, {-2147483649.0}, true, true},
        TRangeCase{"RawLongIntWordInRange", WordInLongInt, {1}, {-2147483648.0}, true, false},
        // The same word is only reduced to its low bits when delivered for reading.
        TRangeCase{
            "DeliveredLongIntWordKeepsLowBits", WordInLongInt, {2147483648.0}, {}, false, false},
        TRangeCase{"RawQWordWordNegative", WordInQWord, {1}, {-1}, true, true},
        TRangeCase{"RawQWordWordFrom2To63", WordInQWord, {1}, {TwoTo63}, true, true},
        TRangeCase{"RawQWordWordLargestInRange", WordInQWord, {1}, {TwoTo63 - 1024}, true, false},
        // The raw word is checked even when the element covers all of it.
        TRangeCase{"RawQWordWordUnderQWordElement",
                   Layout(TT::pttQWord, PT::ptQWord),
                   {1},
                   {-1},
                   true,
                   true},
        TRangeCase{"DeliveredQWordWordNegative", WordInQWord, {-1}, {}, false, true},
        TRangeCase{"DeliveredQWordWordFrom2To63", WordInQWord, {TwoTo63}, {}, false, true},
        TRangeCase{"DeliveredQWordWordNaN", WordInQWord, {NaN}, {}, false, true},
        TRangeCase{
            "DeliveredQWordWordLargestInRange", WordInQWord, {TwoTo63 - 1024}, {}, false, false},
        // Equal types are not converted on reading, so nothing is checked.
        TRangeCase{"QWordOverQWordReadUnchecked",
                   Layout(TT::pttQWord, PT::ptQWord),
                   {-1},
                   {},
                   false,
                   false}),
    CaseName<TRangeCase>);

}  // namespace
}  // namespace qorvil
