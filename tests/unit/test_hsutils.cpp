#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hsutils.h"

namespace qorvil {
namespace {

TEST(Power, SquaresAndWrapsAt32Bits) {
    struct TCase {
        uint32_t Base, Expoent, Result;
    };
    const TCase cases[] = {
        {2, 0, 1},   {0, 0, 1},           {2, 1, 2},    {2, 15, 32768}, {2, 31, 0x80000000U},
        {2, 32, 0},  // wraps
        {3, 5, 243}, {10, 9, 1000000000}, {65536, 2, 0}};
    for (const TCase& c : cases) {
        EXPECT_EQ(Power(c.Base, c.Expoent), c.Result) << c.Base << "^" << c.Expoent;
    }
}

TEST(ExplodeString, SplitsAtMostLimitTimesTheLastPartKeepingTheRest) {
    struct TCase {
        std::string Delimiter, Text;
        int Limit;
        std::vector<std::string> Parts;
    };
    const TCase cases[] = {
        {".", "192.168.0.1", 4, {"192", "168", "0", "1"}},
        {".", "1.2.3.4.5", 4, {"1", "2", "3", "4.5"}},
        {".", "abc", 4, {"abc"}},
        {".", "a..b", 4, {"a", "", "b"}},
        {".", "", 4, {""}},
        {"", "a.b", 4, {"a.b"}},
        {"::", "x::y::z", 2, {"x", "y::z"}},
        {".", "a.b", 1, {"a.b"}},
    };
    for (const TCase& c : cases) EXPECT_EQ(ExplodeString(c.Delimiter, c.Text, c.Limit), c.Parts);
}

TEST(ExplodeString, CutsEachPartTo255Characters) {
    const std::string longPart(300, 'x');
    const auto parts = ExplodeString(".", longPart + ".y", 4);
    ASSERT_EQ(parts.size(), 2U);
    EXPECT_EQ(parts[0], std::string(255, 'x'));
    EXPECT_EQ(parts[1], "y");
}

}  // namespace
}  // namespace qorvil
