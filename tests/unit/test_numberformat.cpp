/*
 * Checks the number helpers against tables of cases. FormatFloat turns a value into text by a
 * pattern of digit placeholders, FloatToStr gives a value's default text, and TryStrToFloat reads
 * text back into a double or refuses it. Each parameterized suite pairs a struct of inputs with
 * the expected outcome. CaseName makes each case's Name its gtest test name, so every Name in a
 * table must be unique and made only of letters, digits and underscores.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/numberformat.h"

namespace qorvil {
namespace {

// The table below expects "NaN" for NaN and "-Inf" for negative infinity whatever the pattern asks
// for.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Shared by both suites; gtest calls it once per case to name the generated test.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& Info) {
    return Info.param.Name;
}

// ---------------------------------------------------------------------------------------------

struct TFormatCase {
    const char* Name;
    // Pattern text: ';' splits positive, negative and zero sections, and quoted text is copied as
    // it stands.
    const char* Format;
    double Value;
    // Expected output, compared as a whole string.
    const char* Text;
};

class FormatFloatCases : public testing::TestWithParam<TFormatCase> {};

TEST_P(FormatFloatCases, GivesText) {
    const TFormatCase& c = GetParam();
    EXPECT_EQ(FormatFloat(c.Format, c.Value), c.Text);
}

// Cases worth tracing: "0.0;(0.0)" with -1.25 takes the second section, which brings its own
// parentheses, so no minus is added and 1.25 rounds half away to "(1.3)". With "0.0;;\"off\"" the
// empty negative section falls back to the first one plus a minus, giving "-2.0". A value of
// -0.001 rounds to zero and loses its sign, and 999.96 carries to 1000.0, which is why a thousands
// separator appears.
INSTANTIATE_TEST_SUITE_P(
    NumberFormat, FormatFloatCases,
    testing::Values(
        TFormatCase{"FixedDecimals", "0.00", 3.14159, "3.14"},
        // The double nearest 2.675 lies below it; rounding works on its shortest digits.
        TFormatCase{"HalfRoundsAwayFromZero", "0.00", 2.675, "2.68"},
        TFormatCase{"NegativeHalfRoundsAwayFromZero", "0.00", -2.675, "-2.68"},
        TFormatCase{"RoundingCarriesIntoIntegerPart", "0.0", 9.96, "10.0"},
        TFormatCase{"ThousandsGrouping", "#,##0.0", 1234567.89, "1,234,567.9"},
        TFormatCase{"CarryCreatesAGroup", "#,##0.0", 999.96, "1,000.0"},
        TFormatCase{"SmallNumberHasNoGroup", "#,##0.0", 12.5, "12.5"},
        TFormatCase{"OptionalDecimalsShown", "0.###", 1.5, "1.5"},
        TFormatCase{"OptionalDecimalsDropPoint", "0.###", 2.0, "2"},
        TFormatCase{"OptionalDecimalsRoundUp", "0.##", 0.999, "1"},
        TFormatCase{"LeadingZeros", "000", 7.0, "007"},
        TFormatCase{"MoreDigitsThanPlaceholders", "0", 12345.4, "12345"},
        TFormatCase{"NoIntegerPlaceholder", ".00", 12.5, "12.50"},
        TFormatCase{"OptionalIntegerDigit", "#.00", 0.5, ".50"},
        TFormatCase{"Scientific", "0.00E+00", 1234.5, "1.23E+03"},
        TFormatCase{"ScientificNegativeExponent", "0.00E+00", 0.000123, "1.23E-04"},
        TFormatCase{"ScientificMinusOnly", "0.0E-0", 1234.5, "1.2E3"},
        TFormatCase{"ScientificRoundsIntoNextPower", "0.0E+00", 9.96, "1.0E+01"},
        TFormatCase{"ScientificZero", "0.00E+00", 0.0, "0.00E+00"},
        TFormatCase{"SignBeforeText", "$#,##0.00", -1234.5, "-$1,234.50"},
        TFormatCase{"QuotedText", "0 \"V\"", 3.0, "3 V"},
        TFormatCase{"QuotedTextKeepsPlaceholders", "0 '0.#'", 3.0, "3 0.#"},
        TFormatCase{"NegativeRoundingToZeroHasNoSign", "0.00", -0.001, "0.00"},
        TFormatCase{"NegativeSectionWithoutSign", "0.0;(0.0)", -1.25, "(1.3)"},
        TFormatCase{"PositiveUsesFirstSection", "0.0;(0.0)", 1.25, "1.3"},
        TFormatCase{"ZeroSection", "0.0;-0.0;\"off\"", 0.01, "off"},
        TFormatCase{"EmptyNegativeSectionFallsBack", "0.0;;\"off\"", -2.0, "-2.0"},
        TFormatCase{"SemicolonInQuotesIsText", "0\";\"0", 12.0, "1;2"},
        TFormatCase{"HugeValueInFixed", "0.00", 1e20, "100000000000000000000.00"},
        TFormatCase{"NaN", "0.00", NaN, "NaN"}, TFormatCase{"Infinity", "0.00", -Inf, "-Inf"}),
    CaseName<TFormatCase>);

// ---------------------------------------------------------------------------------------------

TEST(NumberFormat, DefaultTextIsTheShortestRoundTrip) {
    // FloatToStr gives the shortest text that reads back to the same double. That is why 0.1 + 0.2
    // needs 17 significant digits, 1e20 switches to exponent form, and -0.0 prints as plain "0".
    EXPECT_EQ(FloatToStr(3.14159), "3.14159");
    EXPECT_EQ(FloatToStr(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(FloatToStr(100.0), "100");
    EXPECT_EQ(FloatToStr(-12.5), "-12.5");
    EXPECT_EQ(FloatToStr(1e20), "1e+20");
    EXPECT_EQ(FloatToStr(-0.0), "0");
    EXPECT_EQ(FloatToStr(NaN), "NaN");
    EXPECT_EQ(FloatToStr(Inf), "Inf");
}

// ---------------------------------------------------------------------------------------------

struct TParseCase {
    const char* Name;
    const char* Text;
    bool Valid;
    double Value;
};

class ParseCases : public testing::TestWithParam<TParseCase> {};

TEST_P(ParseCases, ReadsOrRefuses) {
    const TParseCase& c = GetParam();
    // The sentinel matches no case's value, so any write to it by a refused parse shows up in the
    // second check.
    double value = -999.0;
    EXPECT_EQ(TryStrToFloat(c.Text, value), c.Valid);
    EXPECT_EQ(value, c.Valid ? c.Value : -999.0) << "a refused text leaves the value alone";
}

// Only a plain decimal is accepted: an optional single sign, digits, an optional point and an
// optional exponent, with blanks allowed around it but not after the sign. Commas, letters, hex,
// inf, nan and values too large for a double are refused. The Value field of a refused case is
// never compared.
INSTANTIATE_TEST_SUITE_P(
    NumberFormat, ParseCases,
    testing::Values(
        TParseCase{"Decimal", "12.5", true, 12.5},
        TParseCase{"BlanksAndExponent", " -3e2 ", true, -300},
        TParseCase{"PlusSign", "+7", true, 7}, TParseCase{"LeadingPoint", ".5", true, 0.5},
        TParseCase{"Letters", "abc", false, 0}, TParseCase{"TrailingLetters", "12abc", false, 0},
        TParseCase{"Empty", "", false, 0}, TParseCase{"Blank", "  ", false, 0},
        TParseCase{"CommaDecimal", "1,5", false, 0}, TParseCase{"TwoPoints", "1.2.3", false, 0},
        TParseCase{"TwoSigns", "+-1", false, 0}, TParseCase{"BlankAfterSign", "- 1", false, 0},
        TParseCase{"Infinity", "inf", false, 0}, TParseCase{"NotANumber", "nan", false, 0},
        TParseCase{"Hexadecimal", "0x10", false, 0}, TParseCase{"BeyondDouble", "1e999", false, 0}),
    CaseName<TParseCase>);

}  // namespace
}  // namespace qorvil
