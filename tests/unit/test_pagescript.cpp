/*
 * Checks the helpers that build script text for the page and read numbers from it. JSStringLiteral
 * quotes text as a JavaScript string, and PageCall builds a call statement from a function name
 * and quoted arguments. RoundHalfEven turns a double into a saturated int32, and ParseInt32 reads
 * only plain decimal integers. Each test walks a table and streams the failing input with its
 * message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pagescript.h"

namespace qorvil {
namespace {

TEST(PageScript, StringLiteralEscapesWhatCouldEndOrBreakIt) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"123", R"("123")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"("C:\\dir\\")"},
        {"a\r\nb", R"("a\r\nb")"},
        {"tab\there", R"("tab\u0009here")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x1f", R"("\u001F")"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
        {"\");alert(1);//", R"("\");alert(1);//")"},
        {"Z\xC3\xBCrich \xE2\x82\xAC \xE2\x80\xA7", "\"Z\xC3\xBCrich \xE2\x82\xAC \xE2\x80\xA7\""},
        {"</script>\x7f'", "\"</script>\x7f'\""},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(JSStringLiteral(text), literal) << text;
}

TEST(PageScript, PageCallHasNoBlanksAndQuotesEachArgument) {
    // Arguments are joined by commas with no blanks, each quoted as by JSStringLiteral, and the
    // statement ends with ';'. No arguments give "name();".
    EXPECT_EQ(PageCall("updateMBReg", {"10", "123"}), R"(updateMBReg("10","123");)");
    EXPECT_EQ(PageCall("updateVar", {"COMDEV_LIST", "TCP|COM1|COM3"}),
              R"(updateVar("COMDEV_LIST","TCP|COM1|COM3");)");
    EXPECT_EQ(PageCall("updateTxt", {"Hello \"1\"\n"}), R"(updateTxt("Hello \"1\"\n");)");
    EXPECT_EQ(PageCall("refresh", {}), "refresh();");
}

TEST(PageScript, RoundsHalvesToTheEvenNeighbourAndSaturates) {
    constexpr double Inf = std::numeric_limits<double>::infinity();
    constexpr int32_t Max = std::numeric_limits<int32_t>::max();
    constexpr int32_t Min = std::numeric_limits<int32_t>::min();
    // Exact halves go to the even neighbour (2.5 to 2, 3.5 to 4, 2147483646.5 to 2147483646), and
    // everything else rounds to nearest. Values beyond the int32 range, infinities included, clamp
    // to its limits, and NaN gives 0.
    const std::vector<std::pair<double, int32_t>> cases{
        {2.5, 2},
        {3.5, 4},
        {-2.5, -2},
        {-3.5, -4},
        {0.5, 0},
        {-0.5, 0},
        {41.5, 42},
        {2.4999999, 2},
        {2.5000001, 3},
        {-7.6, -8},
        {0.49999999999999994, 0},
        {123.0, 123},
        {2147483646.5, 2147483646},
        {2147483647.0, Max},
        {2147483647.5, Max},
        {1e10, Max},
        {Inf, Max},
        {-2147483648.0, Min},
        {-2147483648.5, Min},
        {-1e10, Min},
        {-Inf, Min},
        {std::nan(""), 0},
    };
    for (const auto& [value, rounded] : cases) EXPECT_EQ(RoundHalfEven(value), rounded) << value;
}

TEST(PageScript, ParsesOnlyPlainDecimal32BitIntegers) {
    // Accepted: one optional sign and ASCII digits, leading zeros allowed, with "-0" read as 0.
    // Refused: blanks, points, exponents, hex, trailing letters, non-ASCII digits and anything
    // outside the int32 range.
    const std::vector<std::pair<const char*, std::optional<int32_t>>> cases{
        {"0", 0},
        {"123", 123},
        {"007", 7},
        {"-5", -5},
        {"+5", 5},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"12abc", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit one
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseInt32(text), value) << text;
}

}  // namespace
}  // namespace qorvil
