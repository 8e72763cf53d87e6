/*
 * Checks how TMessageSpool orders, filters, peeks and extracts messages by posting codes with null
 * parameters and draining the spool through PeekMessage. Messages posted as high priority come out
 * before every normal one, and each group keeps its posting order. Several tests remove messages
 * first, to show that a later high-priority post still lands at the head of the normal group. Each
 * test builds its own spool, so no state carries between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions.h"
#include "common/messagespool.h"

namespace qorvil {
namespace {

// One PostMessage call of a case: the code to post and whether it goes in as high priority.
struct TPost {
    uint32_t Id;
    bool Priority;
};

// A named ordering case: the messages posted in turn and the codes a full drain must return.
struct TOrderCase {
    std::string Name;
    std::vector<TPost> Posts;
    std::vector<uint32_t> Taken;  // codes in the order they come out
};

class MessageSpoolOrder : public testing::TestWithParam<TOrderCase> {};

// Draining with range 0..0 and removal on takes whatever stands first, so the taken list is the
// spool's order; the count must go from the number posted to 0.
TEST_P(MessageSpoolOrder, HighPriorityFirstThenEachGroupInPostingOrder) {
    TMessageSpool spool;
    for (const TPost& p : GetParam().Posts) spool.PostMessage(p.Id, nullptr, nullptr, p.Priority);
    EXPECT_EQ(spool.MsgCount(), static_cast<int32_t>(GetParam().Posts.size()));

    std::vector<uint32_t> taken;
    TMSMsg msg;
    while (spool.PeekMessage(msg, 0, 0, true)) taken.push_back(msg.MsgID);
    EXPECT_EQ(taken, GetParam().Taken);
    EXPECT_EQ(spool.MsgCount(), 0);
}

// Traced for HighAfterEarlierHighBeforeNormal: 204 gives [204]; 205 high goes in front, [205,204];
// 204 is appended; 206 high goes after 205 and before the first normal, [205,206,204,204]; 207
// ends it. In HighWhenLastIsHigh, 4 goes between 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageSpoolOrder,
    testing::Values(
        TOrderCase{"OnlyNormal", {{1, false}, {2, false}, {3, false}}, {1, 2, 3}},
        TOrderCase{"OnlyHigh", {{1, true}, {2, true}}, {1, 2}},
        TOrderCase{"HighIntoEmptyThenNormal", {{1, true}, {2, false}}, {1, 2}},
        TOrderCase{"HighOvertakesNormal", {{1, false}, {2, false}, {3, true}}, {3, 1, 2}},
        // A write result posted while reads wait goes after earlier results, before every read.
        TOrderCase{"HighAfterEarlierHighBeforeNormal",
                   {{204, false}, {205, true}, {204, false}, {206, true}, {207, false}},
                   {205, 206, 204, 204, 207}},
        TOrderCase{
            "HighWhenLastIsHigh", {{1, true}, {2, true}, {3, false}, {4, true}}, {1, 2, 4, 3}}),
    [](const auto& info) { return info.param.Name; });

// Range 1..1 removes message 1, the head of the normal group, so high-priority 3 must go in front
// of 2 and normal 4 goes last, giving 3, 2, 4.
TEST(MessageSpool, NormalGroupMarkerSurvivesRemovalOfItsFirstCell) {
    TMessageSpool spool;
    spool.PostMessage(1, nullptr, nullptr, false);
    spool.PostMessage(2, nullptr, nullptr, false);
    TMSMsg msg;
    ASSERT_TRUE(spool.PeekMessage(msg, 1, 1, true));
    // The first normal cell went; a high-priority post must still land before cell 2.
    spool.PostMessage(3, nullptr, nullptr, true);
    spool.PostMessage(4, nullptr, nullptr, false);
    std::vector<uint32_t> taken;
    while (spool.PeekMessage(msg, 0, 0, true)) taken.push_back(msg.MsgID);
    EXPECT_EQ(taken, (std::vector<uint32_t>{3, 2, 4}));
}

// Once the only message is removed the spool is empty; normal 2 then starts a new normal group,
// and high-priority 3 still goes in front of it.
TEST(MessageSpool, EmptiedQueueTakesNormalMessagesAgain) {
    TMessageSpool spool;
    TMSMsg msg;
    spool.PostMessage(1, nullptr, nullptr, false);
    ASSERT_TRUE(spool.PeekMessage(msg, 0, 0, true));
    spool.PostMessage(2, nullptr, nullptr, false);
    spool.PostMessage(3, nullptr, nullptr, true);
    std::vector<uint32_t> taken;
    while (spool.PeekMessage(msg, 0, 0, true)) taken.push_back(msg.MsgID);
    EXPECT_EQ(taken, (std::vector<uint32_t>{3, 2}));
}

// A PeekMessage range and its expected outcome; Id is checked only when Found is true.
struct TFilterCase {
    std::string Name;
    uint32_t Min;
    uint32_t Max;
    bool Found;
    uint32_t Id;
};

class MessageSpoolFilter : public testing::TestWithParam<TFilterCase> {};

// The spool holds 4, 204 and 205 in that order; a match removes one message (3 to 2), a miss
// leaves all three.
TEST_P(MessageSpoolFilter, TakesFirstMessageInRange) {
    TMessageSpool spool;
    spool.PostMessage(4, nullptr, nullptr, false);
    spool.PostMessage(204, nullptr, nullptr, false);
    spool.PostMessage(205, nullptr, nullptr, false);
    TMSMsg msg;
    ASSERT_EQ(spool.PeekMessage(msg, GetParam().Min, GetParam().Max, true), GetParam().Found);
    if (GetParam().Found) {
        EXPECT_EQ(msg.MsgID, GetParam().Id);
    }
    EXPECT_EQ(spool.MsgCount(), GetParam().Found ? 2 : 3);
}

// A zero Min or a zero Max switches the filter off, so the oldest message 4 matches even with the
// other bound set to 205; the range 5..203 lies between the posted codes, so nothing is taken.
INSTANTIATE_TEST_SUITE_P(Cases, MessageSpoolFilter,
                         testing::Values(TFilterCase{"MinZeroMatchesOldest", 0, 205, true, 4},
                                         TFilterCase{"MaxZeroMatchesOldest", 205, 0, true, 4},
                                         TFilterCase{"SkipsCodesBelowRange", 204, 205, true, 204},
                                         TFilterCase{"SingleCode", 205, 205, true, 205},
                                         TFilterCase{"NothingInRange", 5, 203, false, 0}),
                         [](const auto& info) { return info.param.Name; });

// With removal off, the peek copies both parameter pointers and the priority flag into msg and
// leaves the count at 1; the next peek removes the message, and a third peek finds the spool
// empty.
TEST(MessageSpool, PeekWithoutRemoveKeepsTheMessageAndCopiesItsParameters) {
    TMessageSpool spool;
    int payload = 0;
    int other = 0;
    spool.PostMessage(7, &payload, &other, true);
    TMSMsg msg;
    ASSERT_TRUE(spool.PeekMessage(msg, 7, 7, false));
    EXPECT_EQ(msg.WParam, &payload);
    EXPECT_EQ(msg.LParam, &other);
    EXPECT_TRUE(msg.Priority);
    EXPECT_EQ(spool.MsgCount(), 1);
    EXPECT_TRUE(spool.PeekMessage(msg, 7, 7, true));
    EXPECT_FALSE(spool.PeekMessage(msg, 0, 0, true));
}

// ExtractMessages returns the accepted messages in spool order, so high-priority 2 comes before 1;
// removing 1 moves the head of the normal group to 3.
TEST(MessageSpool, ExtractedMessagesLeaveTheRestInOrder) {
    TMessageSpool spool;
    spool.PostMessage(1, nullptr, nullptr, false);
    spool.PostMessage(2, nullptr, nullptr, true);
    spool.PostMessage(3, nullptr, nullptr, false);
    spool.PostMessage(4, nullptr, nullptr, false);
    const auto taken =
        spool.ExtractMessages([](const TMSMsg& m) { return m.MsgID == 1 || m.MsgID == 2; });
    ASSERT_EQ(taken.size(), 2U);
    EXPECT_EQ(taken[0].MsgID, 2U);
    EXPECT_EQ(taken[1].MsgID, 1U);
    // The normal group now starts at 3: a new high-priority message still goes before it.
    spool.PostMessage(5, nullptr, nullptr, true);
    std::vector<uint32_t> rest;
    TMSMsg msg;
    while (spool.PeekMessage(msg, 0, 0, true)) rest.push_back(msg.MsgID);
    EXPECT_EQ(rest, (std::vector<uint32_t>{5, 3, 4}));
}

}  // namespace
}  // namespace qorvil
