/*
 * Checks how register address texts are parsed, how values typed for a register are parsed against
 * its type, and how values are formatted for the page. An address text is either a bare integer,
 * which is read as an unsigned 16-bit holding register, or an area:address form with an optional
 * type and a "ws" suffix. A refused text yields nullopt and writes its reason into the string
 * passed in. The last test ties formatting to parsing: each text shown must parse back to the same
 * value of the type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "app/registeraddress.h"

namespace qorvil {
namespace {

using RA = TRegisterArea;
using RT = TRegisterType;

// One address case. Expected is nullopt for a refused text, and Refusal holds the exact reason.
// Refusal defaults to empty because the loop compares the reason for accepted texts too.
struct TAddressCase {
    const char* Text;
    std::optional<TRegisterAddress> Expected;
    const char* Refusal = "";
};

// Builds an address as the area:address form gives it. LowWordFirst true stands for a "ws" suffix
// such as "ir:2:i32ws". Plain below differs only in its last field, which is true there.
TRegisterAddress Typed(RA Area, uint16_t Address, RT Type, bool LowWordFirst = false) {
    return {Area, Address, Type, LowWordFirst, false};
}

// A bare number such as "10" parses to this.
TRegisterAddress Plain(uint16_t Address) { return {RA::hr, Address, RT::u16, false, true}; }

TEST(RegisterAddress, TextsAreReadOrRefusedWithTheirReason) {
    // Types that span several registers must end by 65535. f32 takes two, so "hr:65534:f32" fits
    // and "hr:65535:f32" does not. f64 takes four, so 65532 fits and 65533 does not. An oversized
    // typed address like "hr:99999999999" is refused as "not a register address", while a bare
    // "70000" gets the range reason. A sign or space is refused in the typed form, even though a
    // bare "+7" is taken. Coils and discrete inputs take no type suffix, not even "bit".
    const TAddressCase cases[] = {
        {"10", Plain(10)},
        {"+7", Plain(7)},
        {"007", Plain(7)},
        {"65535", Plain(65535)},
        {"65536", std::nullopt, "is outside 0 to 65535"},
        {"70000", std::nullopt, "is outside 0 to 65535"},
        {"-1", std::nullopt, "is outside 0 to 65535"},
        {"", std::nullopt, "is not an integer"},
        {"1.5", std::nullopt, "is not an integer"},
        {"hr:10", Typed(RA::hr, 10, RT::u16)},
        {"hr:10:u16", Typed(RA::hr, 10, RT::u16)},
        {"hr:0:i16", Typed(RA::hr, 0, RT::i16)},
        {"hr:1:u32", Typed(RA::hr, 1, RT::u32)},
        {"ir:2:i32ws", Typed(RA::ir, 2, RT::i32, true)},
        {"hr:65534:f32", Typed(RA::hr, 65534, RT::f32)},
        {"hr:65532:f64ws", Typed(RA::hr, 65532, RT::f64, true)},
        {"co:3", Typed(RA::co, 3, RT::bit)},
        {"di:65535", Typed(RA::di, 65535, RT::bit)},
        {"hr:65535:f32", std::nullopt, "is outside 0 to 65535"},
        {"hr:65533:f64", std::nullopt, "is outside 0 to 65535"},
        {"ir:65536", std::nullopt, "is outside 0 to 65535"},
        {"hr:99999999999", std::nullopt, "is not a register address"},
        {"HR:1", std::nullopt, "is not a register address"},
        {"xx:1", std::nullopt, "is not a register address"},
        {"hr:", std::nullopt, "is not a register address"},
        {"hr:1:", std::nullopt, "is not a register address"},
        {"hr:-1", std::nullopt, "is not a register address"},
        {"hr:+1", std::nullopt, "is not a register address"},
        {"hr: 1", std::nullopt, "is not a register address"},
        {"hr:1:f16", std::nullopt, "is not a register address"},
        {"hr:1:u16ws", std::nullopt, "is not a register address"},
        {"hr:1:f32:x", std::nullopt, "is not a register address"},
        {"co:1:u16", std::nullopt, "is not a register address"},
        {"co:1:bit", std::nullopt, "is not a register address"},
    };
    // ASSERT stops at the first case whose acceptance differs, so later lines never dereference an
    // empty Expected.
    for (const TAddressCase& c : cases) {
        std::string refusal;
        const std::optional<TRegisterAddress> parsed = ParseRegisterAddress(c.Text, &refusal);
        ASSERT_EQ(parsed.has_value(), c.Expected.has_value()) << c.Text;
        EXPECT_EQ(refusal, c.Refusal) << c.Text;
        if (!parsed) continue;
        // Plain is compared on its own because SameRegister counts a bare "10" and "hr:10:u16" as
        // one register.
        EXPECT_TRUE(parsed->SameRegister(*c.Expected)) << c.Text;
        EXPECT_EQ(parsed->Plain, c.Expected->Plain) << c.Text;
    }
}

TEST(RegisterAddress, APlainNumberIsTheSameRegisterAsItsUnsignedHoldingRegister) {
    EXPECT_TRUE(Plain(10).SameRegister(Typed(RA::hr, 10, RT::u16)));
    EXPECT_FALSE(Plain(10).SameRegister(Typed(RA::ir, 10, RT::u16)));
    EXPECT_FALSE(Plain(10).SameRegister(Typed(RA::hr, 10, RT::i16)));
    // Word order separates registers even when area, address and type match.
    EXPECT_FALSE(Typed(RA::hr, 10, RT::f32).SameRegister(Typed(RA::hr, 10, RT::f32, true)));
}

struct TValueCase {
    RT Type;
    const char* Text;
    std::optional<double> Expected;
    const char* Refusal = "";
};

// Values are checked against the range of the type and are never wrapped.
TEST(RegisterValue, ValuesWithinTheTypeAreTakenOthersRefusedNeverWrapped) {
    constexpr double Inf = std::numeric_limits<double>::infinity();
    // "+5" is taken but "+-5" and " 1" are not. "99999999999999999999" is refused as "not an
    // integer" rather than "out of range". "3.4028235e+38" rounds down to the largest single and
    // is taken, while "3.4028236e38" is refused. "Infinity" is taken, but "inf" and "nan" are
    // refused.
    const TValueCase cases[] = {
        {RT::u16, "0", 0},
        {RT::u16, "65535", 65535},
        {RT::u16, "+5", 5},
        {RT::i16, "+-5", std::nullopt, "is not an integer"},
        {RT::u16, "65536", std::nullopt, "is out of range"},
        {RT::u16, "-1", std::nullopt, "is out of range"},
        {RT::u16, "1.5", std::nullopt, "is not an integer"},
        {RT::u16, "", std::nullopt, "is not an integer"},
        {RT::u16, " 1", std::nullopt, "is not an integer"},
        {RT::i16, "-32768", -32768},
        {RT::i16, "32768", std::nullopt, "is out of range"},
        {RT::u32, "4294967295", 4294967295.0},
        {RT::u32, "4294967296", std::nullopt, "is out of range"},
        {RT::i32, "-2147483648", -2147483648.0},
        {RT::i32, "2147483648", std::nullopt, "is out of range"},
        {RT::i32, "99999999999999999999", std::nullopt, "is not an integer"},
        {RT::f32, "21.5", 21.5},
        {RT::f32, "-1e-3", -1e-3},
        {RT::f32, "3.4028234663852886e38", 3.4028234663852886e38},
        // Texts just above the largest single that round down to it; beyond, infinity.
        {RT::f32, "3.4028235e+38", std::numeric_limits<float>::max()},
        {RT::f32, "-3.40282356e38", -std::numeric_limits<float>::max()},
        {RT::f32, "3.4028236e38", std::nullopt, "is out of range"},
        {RT::f32, "3.5e38", std::nullopt, "is out of range"},
        {RT::f32, "Infinity", Inf},
        {RT::f32, "-Infinity", -Inf},
        {RT::f32, "inf", std::nullopt, "is not a number"},
        {RT::f32, "nan", std::nullopt, "is not a number"},
        {RT::f32, "1,5", std::nullopt, "is not a number"},
        {RT::f32, "0x10", std::nullopt, "is not a number"},
        {RT::f64, "1e300", 1e300},
        {RT::f64, "1e400", std::nullopt, "is out of range"},
        {RT::bit, "1", 1},
        {RT::bit, "0", 0},
        {RT::bit, "2", std::nullopt, "is not 0 or 1"},
        {RT::bit, "true", std::nullopt, "is not 0 or 1"},
    };
    for (const TValueCase& c : cases) {
        // Area and address do not matter here; only the type decides the check.
        TRegisterAddress address = Typed(RA::hr, 0, c.Type);
        std::string refusal;
        const std::optional<double> value = ParseRegisterValue(address, c.Text, &refusal);
        ASSERT_EQ(value.has_value(), c.Expected.has_value()) << c.Text;
        EXPECT_EQ(refusal, c.Refusal) << c.Text;
        if (value) {
            EXPECT_EQ(*value, *c.Expected) << c.Text;
        }
    }
    std::string refusal;
    // NaN is tested apart because EXPECT_EQ on NaN never holds, so only std::isnan can confirm the
    // result.
    const std::optional<double> nan =
        ParseRegisterValue(Typed(RA::hr, 0, RT::f64), "NaN", &refusal);
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// Formatting gives the shortest text that reads back to the same value of the type. Infinity and
// NaN are named as JavaScript spells them.
TEST(RegisterValue, PageTextsAreShortestRoundTripAndJavaScriptsNonFiniteNames) {
    constexpr double Inf = std::numeric_limits<double>::infinity();
    const struct {
        RT Type;
        double Value;
        const char* Text;
    } cases[] = {
        {RT::u16, 65535, "65535"},
        {RT::i16, -32768, "-32768"},
        {RT::u32, 4294967295.0, "4294967295"},
        {RT::i32, -2147483648.0, "-2147483648"},
        {RT::bit, 1, "1"},
        // The single nearest 0.1 reads back as "0.1", not as the double it widens to.
        {RT::f32, static_cast<double>(0.1f), "0.1"},
        {RT::f32, 21.5, "21.5"},
        {RT::f32, -Inf, "-Infinity"},
        {RT::f64, 0.1, "0.1"},
        {RT::f64, 1.0 / 3.0, "0.3333333333333333"},
        // Exponents as JavaScript writes them.
        {RT::f32, static_cast<double>(1e-7f), "1e-7"},
        {RT::f64, 1e-7, "1e-7"},
        {RT::f64, 1e21, "1e+21"},
        {RT::f64, 1.5e300, "1.5e+300"},
        {RT::f64, Inf, "Infinity"},
        {RT::f64, std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        // The whole text is compared, so "1e-7" must not come out as "1.0e-07".
        EXPECT_EQ(FormatRegisterValue(Typed(RA::hr, 0, c.Type), c.Value), c.Text) << c.Text;
    }
}

// What the page is shown it can write back, as the same value of the register's type: the
// extremes of each type included.
TEST(RegisterValue, EveryValueShownIsTakenBackAsItWas) {
    // Includes the extremes of each type, down to the smallest subnormal numbers.
    const struct {
        RT Type;
        double Value;
    } cases[] = {
        {RT::f32, std::numeric_limits<float>::max()},
        {RT::f32, -std::numeric_limits<float>::max()},
        {RT::f32, std::numeric_limits<float>::denorm_min()},
        {RT::f32, static_cast<double>(0.1f)},
        {RT::f64, std::numeric_limits<double>::max()},
        {RT::f64, -std::numeric_limits<double>::denorm_min()},
        {RT::i32, -2147483648.0},
        {RT::u32, 4294967295.0},
    };
    for (const auto& c : cases) {
        const TRegisterAddress address = Typed(RA::hr, 0, c.Type);
        // The text the page would show is fed straight back through the parser.
        const std::string shown = FormatRegisterValue(address, c.Value);
        std::string refusal;
        const std::optional<double> taken = ParseRegisterValue(address, shown, &refusal);
        ASSERT_TRUE(taken.has_value()) << shown << " " << refusal;
        // Compared as the type holds them: a single is sent as one.
        if (c.Type == RT::f32) {
            // 0.1f is shown as "0.1", which parses to the double 0.1. That double is not the
            // widened single, but both narrow to the same float, so f32 values are compared after
            // narrowing.
            EXPECT_EQ(static_cast<float>(*taken), static_cast<float>(c.Value)) << shown;
        } else {
            EXPECT_EQ(*taken, c.Value) << shown;
        }
    }
}

}  // namespace
}  // namespace qorvil
