/*
 * Checks the helpers that split a string at a delimiter: SubStrCount gives the number of parts,
 * SubStr picks one part by a 1-based index, and SubStrEx gives a part and the count in one call.
 * The parametrised cases run the same count-then-pick check over each splitting rule, and the
 * plain tests cover indexes outside the parts and the outputs of SubStrEx.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/substrutils.h"

namespace qorvil {
namespace {

struct TSplitCase {
    const char* Name;
    std::string S;
    std::string Delim;
    std::vector<std::string> Parts;
};

class SubStrSplit : public testing::TestWithParam<TSplitCase> {};

// Every part through SubStr, so the index rule is checked together with the splitting rule.
TEST_P(SubStrSplit, CountsAndPicksEachPart) {
    const TSplitCase& c = GetParam();
    ASSERT_EQ(SubStrCount(c.S, c.Delim), static_cast<int32_t>(c.Parts.size()));
    for (size_t i = 0; i < c.Parts.size(); ++i) {
        // Indexes are 1-based: element i of Parts is asked for as part i + 1.
        EXPECT_EQ(SubStr(c.S, static_cast<int32_t>(i) + 1, c.Delim), c.Parts[i])
            << "part " << i + 1;
    }
}

// A delimiter at the end closes the last part without starting another, but one at the start or
// two in a row make empty parts: "a||b" has three parts and "||" two.
INSTANTIATE_TEST_SUITE_P(
    SubStrUtils, SubStrSplit,
    testing::Values(TSplitCase{"ThreeParts", "a|b|c", "|", {"a", "b", "c"}},
                    TSplitCase{"TrailingDelimiterAddsNoPart", "a|b|", "|", {"a", "b"}},
                    TSplitCase{"EmptyFirstPartCounts", "|a", "|", {"", "a"}},
                    TSplitCase{"EmptyMiddlePartCounts", "a||b", "|", {"a", "", "b"}},
                    TSplitCase{"EmptyText", "", "|", {}},
                    TSplitCase{"OnlyADelimiter", "|", "|", {""}},
                    TSplitCase{"TwoDelimiters", "||", "|", {"", ""}},
                    TSplitCase{"NoDelimiter", "10", "|", {"10"}},
                    TSplitCase{"LongDelimiterAsAWhole", "a<>b<c>d<>", "<>", {"a", "b<c>d"}},
                    TSplitCase{"EmptyDelimiterNeverSplits", "a|b", "", {"a|b"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SubStrUtils, IndexOutsideThePartsGivesEmptyText) {
    // Index 0 and negative indexes lie before the first part, 3 after the last of "a|b".
    for (int32_t index : {0, -1, 3}) {
        EXPECT_EQ(SubStr("a|b", index, "|"), "") << "index " << index;
    }
}

TEST(SubStrUtils, SubStrExAnswersPartAndCountTogether) {
    std::string subs = "stale";
    int32_t count = -1;
    // Part 2 of "a||b" is the empty middle part, and it replaces the earlier text of subs.
    SubStrEx("a||b", 2, "|", subs, count);
    EXPECT_EQ(subs, "");
    EXPECT_EQ(count, 3);
    // An index past the last part still reports the count, 3, and gives empty text.
    SubStrEx("a||b", 5, "|", subs, count);
    EXPECT_EQ(subs, "");
    EXPECT_EQ(count, 3);
    SubStrEx("a||b", 3, "|", subs, count);
    EXPECT_EQ(subs, "b");
}

}  // namespace
}  // namespace qorvil
