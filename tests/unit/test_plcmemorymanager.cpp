/*
 * Checks TPLCMemoryManager, the image of device memory. It counts registrations per address and
 * groups the used addresses into TRegisterRange blocks under three limits: unused addresses a
 * block may bridge, used addresses it may hold, and addresses it may span (0 means no limit for
 * the last two). Ranges read without holes and cuts learnt from the device separate blocks
 * further. Reads, faults and confirmed writes reach the blocks through SetValues, SetFault and
 * StoreWritten, and GetValues answers across blocks. Regroupings, immediate or deferred, must keep
 * what was read with its addresses, which is checked against an independent greedy model and a
 * rebuild from scratch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/crossdatetime.h"
#include "common/exceptions.h"
#include "common/monotonic.h"
#include "scada/driver/messages.h"
#include "scada/driver/plcmemorymanager.h"

namespace qorvil {
namespace {

using Span = std::pair<int32_t, int32_t>;
using R = TProtocolIOResult;

// The highest address and scan period accepted: int32 max held as uint32. MaxAdr + 1 is the first
// refused value and still fits the unsigned parameters.
constexpr uint32_t MaxAdr = std::numeric_limits<int32_t>::max();
// One millisecond in TDateTime units, where a whole day is 1.0. A stamp plus offset * MSec lies
// offset milliseconds away.
constexpr double MSec = 1.0 / MSecsPerDay;

// First and last address of each block in the order of M.Blocks, so comparing with an ascending
// list also checks that the blocks are kept sorted.
std::vector<Span> BlockSpans(const TPLCMemoryManager& M) {
    std::vector<Span> spans;
    for (const auto& block : M.Blocks) {
        spans.emplace_back(block->AddressStart(), block->AddressEnd());
    }
    return spans;
}

// Read counters are not carried over a rebuild, so a counter set on a block shows whether the
// block survived an operation or was replaced.
void MarkBlocks(TPLCMemoryManager& M) {
    for (auto& block : M.Blocks) {
        block->SetReadOK(7);
    }
}

// An empty image counts as not survived, so an operation that dropped every block cannot pass as
// one that kept them.
bool BlocksSurvived(const TPLCMemoryManager& M) {
    for (const auto& block : M.Blocks) {
        if (block->ReadSuccess() != 7) {
            return false;
        }
    }
    return !M.Blocks.empty();
}

// Names each instantiated case after its Name field, so Name must be a valid gtest name made of
// letters, digits and underscores.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& Info) {
    return Info.param.Name;
}

// ---------------------------------------------------------------------------------------------
// TRegisterRange

TEST(RegisterRange, StartsZeroedAndUnread) {
    // Both ends are inclusive, so 3 .. 7 gives five slots. A new block holds zeros and has no
    // stamp, scan time or counts; its LastError is ioNone, meaning never read.
    TRegisterRange block(3, 7);
    EXPECT_EQ(block.GetSize(), 5);
    for (int32_t i = 0; i < block.GetSize(); ++i) {
        EXPECT_EQ(block.GetValue(i), 0.0);
    }
    EXPECT_EQ(block.LastUpdate(), 0.0);
    EXPECT_EQ(block.ScanTime(), 0u);
    EXPECT_EQ(block.ReadSuccess(), 0u);
    EXPECT_EQ(block.ReadFaults(), 0u);
    EXPECT_EQ(block.LastError, R::ioNone);
}

// An end below the start and an end one past int32 max are both refused. A single address at the
// very top gives a block of size 1.
TEST(RegisterRange, RefusesEndsOutsideTheAddressSpace) {
    EXPECT_THROW(TRegisterRange(5, 4), ERangeError);
    EXPECT_THROW(TRegisterRange(0, MaxAdr + 1), ERangeError);
    EXPECT_EQ(TRegisterRange(MaxAdr, MaxAdr).GetSize(), 1);
}

// Indices count from the block's first address, so 10 .. 12 takes 0 to 2. Indices -1, 3 and int32
// min are refused for both reading and writing, and writes at 0 and 2 leave 1 at zero.
TEST(RegisterRange, IndexMustLieInTheBlock) {
    TRegisterRange block(10, 12);
    for (int32_t index : {-1, 3, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(block.GetValue(index), ERangeError);
        EXPECT_THROW(block.SetValue(index, 1.0), ERangeError);
    }
    block.SetValue(0, 1.5);
    block.SetValue(2, 2.5);
    EXPECT_EQ(block.GetValue(0), 1.5);
    EXPECT_EQ(block.GetValue(1), 0.0);
    EXPECT_EQ(block.GetValue(2), 2.5);
}

// Setting a counter lower leaves it as it was: 5 then 3 keeps 5, and 5 then 0 keeps 5, while 6 and
// 9 are taken.
TEST(RegisterRange, CountersNeverDecrease) {
    TRegisterRange block(0, 0);
    block.SetReadOK(5);
    block.SetReadFault(5);
    block.SetReadOK(3);
    block.SetReadFault(0);
    EXPECT_EQ(block.ReadSuccess(), 5u);
    EXPECT_EQ(block.ReadFaults(), 5u);
    block.SetReadOK(6);
    block.SetReadFault(9);
    EXPECT_EQ(block.ReadSuccess(), 6u);
    EXPECT_EQ(block.ReadFaults(), 9u);
}

// LastReadFromNowMs places the last read relative to now, negative in the past. ScanTime is the
// period in milliseconds, and Expected is what NeedRefresh must return.
struct RefreshCase {
    std::string Name;
    int64_t LastReadFromNowMs;
    uint32_t ScanTime;
    bool Expected;
};

class RegisterRangeRefresh : public testing::TestWithParam<RefreshCase> {};

// Overdue was read 2000 ms ago with a 1000 ms period. JustRead was read now with a 60000 ms
// period. A zero period is due even just after a read.
TEST_P(RegisterRangeRefresh, DueOnceScanTimeHasPassed) {
    const RefreshCase& c = GetParam();
    TRegisterRange block(0, 0);
    block.SetLastRead(MonotonicNow() + std::chrono::milliseconds(c.LastReadFromNowMs));
    block.SetScanTime(c.ScanTime);
    EXPECT_EQ(block.NeedRefresh(), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegisterRangeRefresh,
                         testing::Values(RefreshCase{"Overdue", -2000, 1000, true},
                                         RefreshCase{"JustRead", 0, 60000, false},
                                         RefreshCase{"ZeroScanTime", 0, 0, true}),
                         CaseName<RefreshCase>);

// The wall clock set forward or back moves the stamps of values, not the planning: a block just
// read is due neither sooner nor later whatever its LastUpdate says.
TEST(RegisterRange, PlanningGoesByTheMonotonicClockAlone) {
    TPLCMemoryManager m;
    // A thousand addresses apart, these two form separate blocks, as asserted below. A 60000 ms
    // period keeps both from falling due while the test runs.
    m.AddAddress(0, 1, 1, 60000);
    m.AddAddress(1000, 1, 1, 60000);
    // Storing a good read stamps each block on both clocks. Afterwards only the wall-clock
    // LastUpdate is moved, a day either way.
    m.SetValues(0, 1, 1, std::vector<double>{1}, R::ioOk);
    m.SetValues(1000, 1, 1, std::vector<double>{2}, R::ioOk);
    ASSERT_EQ(m.Blocks.size(), 2u);
    m.Blocks[0]->SetLastUpdate(CrossNow() - 1.0);  // a day before: the clock was set forward
    m.Blocks[1]->SetLastUpdate(CrossNow() + 1.0);  // a day ahead: the clock was set back
    for (const auto& block : m.Blocks) {
        SCOPED_TRACE(block->AddressStart());
        EXPECT_FALSE(block->NeedRefresh());
        // The last attempt lies within a second of now, so the scan order plans from the read just
        // made, not from LastUpdate.
        EXPECT_LE(MillisecondsFrom(block->LastAttempt(), MonotonicNow()), 1000)
            << "the scan order counts from the read";
    }
}

// Bounded by clock readings around each measurement, however long the test takes.
TEST(RegisterRange, MilliSecondsSinceUpdateIsAbsolute) {
    TRegisterRange block(0, 0);
    // One stamp five seconds in the past and one five seconds ahead. The distance must come out
    // positive and near 5000 for both.
    for (const int64_t offset : {-5000, 5000}) {
        SCOPED_TRACE(offset);
        const TDateTime before = CrossNow();
        block.SetLastUpdate(before + static_cast<double>(offset) * MSec);
        // Taken between the two clock readings, so the true distance lies within the bounds worked
        // out from elapsed.
        const int64_t measured = block.GetMSecLastUpdate();
        const int64_t elapsed = MilliSecondsBetween(CrossNow(), before);
        // A past stamp grows older, a future one comes closer, while the test runs.
        const int64_t least = offset < 0 ? -offset : offset - elapsed;
        const int64_t most = offset < 0 ? -offset + elapsed : offset;
        // One millisecond either way allows for rounding to whole milliseconds.
        EXPECT_GE(measured, least - 1);
        EXPECT_LE(measured, most + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Building blocks

struct Registration {
    // The arguments of AddAddress: Size values of RegSize addresses each, by default one
    // single-address value.
    uint32_t Address;
    uint32_t Size = 1;
    uint32_t RegSize = 1;
};

// MaxHole, MaxBlockItems and MaxBlockSpan go to SetHoleSize, SetBlockSize and SetBlockSpan.
// Expected lists the blocks as inclusive spans in ascending order.
struct BlockCase {
    std::string Name;
    int32_t MaxHole;
    int32_t MaxBlockItems;
    std::vector<Registration> Registrations;
    std::vector<Span> Expected;
    int32_t MaxBlockSpan = 0;
};

class BlockBuilding : public testing::TestWithParam<BlockCase> {};

// Every registration uses a 1000 ms period, and only the spans are compared.
TEST_P(BlockBuilding, GroupsUsedAddresses) {
    const BlockCase& c = GetParam();
    TPLCMemoryManager m;
    m.SetHoleSize(c.MaxHole);
    m.SetBlockSize(c.MaxBlockItems);
    m.SetBlockSpan(c.MaxBlockSpan);
    for (const Registration& r : c.Registrations) {
        m.AddAddress(r.Address, r.Size, r.RegSize, 1000);
    }
    EXPECT_EQ(BlockSpans(m), c.Expected);
}

// Count single-address registrations from First, Step apart; for example (0, 70, 2) gives 0, 2,
// ..., 138.
std::vector<Registration> Consecutive(uint32_t First, uint32_t Count, uint32_t Step = 1) {
    std::vector<Registration> list;
    for (uint32_t a = First; a < First + Count * Step; a += Step) {
        list.push_back({a});
    }
    return list;
}

// FiveHolesJoin leaves 1 .. 5 unused between 0 and 6: five holes, within MaxHole 5, so one block.
// With 7 there are six holes and the block splits. ItemsNotSpanCounted allows two used addresses,
// so 0 and 3 share a block though it spans four. In SpanCountsHoles a block from 0 may end by 124;
// adding 126 would make 127 addresses. In SpanCutsBeforeAValue, 3 .. 4 is one value and 4 would
// make a span of five, so the whole value moves to a new block.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockBuilding,
    testing::Values(
        BlockCase{"TenAtOnce", 5, 0, {{0, 10, 1}}, {{0, 9}}},
        BlockCase{"SizeTimesRegSize", 5, 0, {{10, 2, 3}}, {{10, 15}}},
        BlockCase{"FiveHolesJoin", 5, 0, {{0}, {6}}, {{0, 6}}},
        BlockCase{"SixHolesSplit", 5, 0, {{0}, {7}}, {{0, 0}, {7, 7}}},
        BlockCase{"NoHoleNeighboursJoin", 0, 0, {{0}, {1}}, {{0, 1}}},
        BlockCase{"NoHoleOneHoleSplits", 0, 0, {{0}, {2}}, {{0, 0}, {2, 2}}},
        BlockCase{"ItemLimit", 5, 125, Consecutive(0, 200), {{0, 124}, {125, 199}}},
        BlockCase{"ItemsNotSpanCounted", 5, 2, {{0}, {3}, {6}}, {{0, 3}, {6, 6}}},
        BlockCase{"SingleAddressLimitOne", 5, 1, {{42}}, {{42, 42}}},
        BlockCase{"RegisteredOutOfOrder", 5, 0, {{20}, {0}, {3}}, {{0, 3}, {20, 20}}},
        // Every second address from 0 to 138: 70 items, but a span of 139 with the holes.
        BlockCase{"SpanCountsHoles", 10, 125, Consecutive(0, 70, 2), {{0, 124}, {126, 138}}, 125},
        BlockCase{"SpanSplitsARun", 5, 0, Consecutive(0, 70), {{0, 31}, {32, 63}, {64, 69}}, 32},
        BlockCase{"SpanOfOne", 5, 0, {{0}, {1}, {3}}, {{0, 0}, {1, 1}, {3, 3}}, 1},
        BlockCase{"SpanAndItemsBothLimit", 5, 2, {{0}, {3}, {4}}, {{0, 3}, {4, 4}}, 5},
        // A value of two or four addresses is never cut: the limits cut before it.
        BlockCase{"SpanCutsBeforeAValue", 5, 0, {{0}, {1}, {2}, {3, 1, 2}}, {{0, 2}, {3, 4}}, 4},
        BlockCase{"ItemsCutBeforeAValue", 5, 3, {{0}, {1}, {2, 1, 2}}, {{0, 1}, {2, 3}}},
        BlockCase{"ValuesOfABlockTag", 5, 0, {{0, 4, 2}}, {{0, 3}, {4, 7}}, 5},
        // One value wider than the limits is a block of its own, read whole.
        BlockCase{"AValueWiderThanTheSpan", 5, 0, {{0, 1, 4}, {4}}, {{0, 3}, {4, 4}}, 2},
        // The reach of a group must not overflow 32 bits at the top of the address space.
        BlockCase{"TopOfAddressSpace",
                  std::numeric_limits<int32_t>::max(),
                  0,
                  {{MaxAdr - 40}, {MaxAdr}},
                  {{MaxAdr - 40, MaxAdr}}}),
    CaseName<BlockCase>);

// Three addresses two apart form one block 0 .. 4 with the fastest of the three periods, 300 ms.
// The image size of 5 counts the holes 1 and 3 too.
TEST(PLCMemoryManager, NewBlocksAreStampedAndScannedAtTheFastestPeriod) {
    TPLCMemoryManager m;
    const TDateTime before = CrossNow();
    m.AddAddress(0, 1, 1, 1000);
    m.AddAddress(2, 1, 1, 300);
    m.AddAddress(4, 1, 1, 700);
    ASSERT_EQ(m.Blocks.size(), 1u);
    EXPECT_EQ(m.Blocks[0]->ScanTime(), 300u);
    // The new block is stamped at creation, between the clock reading taken before AddAddress and
    // now.
    EXPECT_GE(m.Blocks[0]->LastUpdate(), before);
    EXPECT_LE(m.Blocks[0]->LastUpdate(), CrossNow());
    EXPECT_EQ(m.GetSize(), 5);
}

// Addresses 0, 3 and 6 lie two holes apart. Setting the hole limit to 5 and the item limit to 0,
// the values already in force, must not rebuild, so the marks survive.
TEST(PLCMemoryManager, ChangingALimitRegroupsSettingTheSameDoesNot) {
    TPLCMemoryManager m;
    for (uint32_t a : {0u, 3u, 6u}) {
        m.AddAddress(a, 1, 1, 1000);
    }
    MarkBlocks(m);
    m.SetHoleSize(5);
    m.SetBlockSize(0);
    EXPECT_TRUE(BlocksSurvived(m));

    m.SetHoleSize(1);
    // A hole limit of 1 cannot bridge the two holes, so each address becomes its own block.
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 0}, {3, 3}, {6, 6}}));
    m.SetHoleSize(2);
    m.SetBlockSize(2);
    // Two holes are bridged again, but with at most two used addresses per block, 6 is left on its
    // own.
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 3}, {6, 6}}));
    EXPECT_EQ(m.MaxHole(), 2);
    EXPECT_EQ(m.MaxBlockItems(), 2);
}

// A refused limit keeps the old one. The defaults stay at hole 5, items 0 and span 0, and no block
// is rebuilt.
TEST(PLCMemoryManager, NegativeLimitsAreRefused) {
    TPLCMemoryManager m;
    m.AddAddress(0, 3, 1, 1000);
    MarkBlocks(m);
    EXPECT_THROW(m.SetHoleSize(-1), ERangeError);
    EXPECT_THROW(m.SetBlockSize(-1), ERangeError);
    EXPECT_THROW(m.SetBlockSpan(-1), ERangeError);
    EXPECT_EQ(m.MaxHole(), 5);
    EXPECT_EQ(m.MaxBlockItems(), 0);
    EXPECT_EQ(m.MaxBlockSpan(), 0);
    EXPECT_TRUE(BlocksSurvived(m));
}

// ---------------------------------------------------------------------------------------------
// Registrations

TEST(PLCMemoryManager, RegistrationsAreCountedWithoutRebuilding) {
    // Address 10 is registered twice, so one removal leaves it used. Neither that removal nor the
    // ignored one of 11 rebuilds the block. The second removal drops the last use, leaving no
    // block and an image size of 0.
    TPLCMemoryManager m;
    m.AddAddress(10, 1, 1, 1000);
    MarkBlocks(m);
    m.AddAddress(10, 1, 1, 1000);
    m.RemoveAddress(10, 1, 1);
    m.RemoveAddress(11, 1, 1);  // never registered: ignored
    EXPECT_TRUE(BlocksSurvived(m));
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{10, 10}}));

    m.RemoveAddress(10, 1, 1);
    EXPECT_TRUE(m.Blocks.empty());
    EXPECT_EQ(m.GetSize(), 0);
}

TEST(PLCMemoryManager, AFasterScanOfAUsedAddressReachesItsBlockAtOnce) {
    TPLCMemoryManager m;
    m.AddAddress(10, 1, 1, 1000);
    // A second registration of address 10 at 100 ms lowers the block's period at once, without a
    // regrouping.
    m.AddAddress(10, 1, 1, 100);
    ASSERT_EQ(m.Blocks.size(), 1u);
    EXPECT_EQ(m.Blocks[0]->ScanTime(), 100u);

    // Dropping the faster registration does not slow the address down again.
    m.RemoveAddress(10, 1, 1);
    // Changing the hole limit forces a rebuild, yet the block still scans at 100 ms.
    m.SetHoleSize(6);
    ASSERT_EQ(m.Blocks.size(), 1u);
    EXPECT_EQ(m.Blocks[0]->ScanTime(), 100u);

    // While regrouping is deferred the blocks stay as they are, periods included.
    m.DeferRegrouping();
    m.AddAddress(10, 1, 1, 50);
    EXPECT_EQ(m.Blocks[0]->ScanTime(), 100u);
    m.RegroupDeferred();
    EXPECT_EQ(m.Blocks[0]->ScanTime(), 50u);
}

TEST(PLCMemoryManager, RemovingAnAddressRegroups) {
    // With no holes bridged, dropping 2 from 0 .. 4 splits the block in two. Dropping 3 and 4 then
    // leaves only 0 .. 1.
    TPLCMemoryManager m;
    m.SetHoleSize(0);
    m.AddAddress(0, 5, 1, 1000);
    m.RemoveAddress(2, 1, 1);
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 1}, {3, 4}}));
    m.RemoveAddress(3, 2, 1);
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 1}}));
}

// Add picks AddAddress or RemoveAddress, and Scan matters only for additions.
struct RefusalCase {
    std::string Name;
    bool Add;
    uint32_t Address;
    uint32_t Size;
    uint32_t RegSize;
    uint32_t Scan;
    bool SizeError;  // else an address or scan period out of range
};

class RefusedRegistration : public testing::TestWithParam<RefusalCase> {};

// The image holds 10..12 once each. A refused operation must leave records and blocks as they
// were: afterwards one removal of 10..12 empties the image completely.
TEST_P(RefusedRegistration, ChangesNothing) {
    const RefusalCase& c = GetParam();
    TPLCMemoryManager m;
    m.AddAddress(10, 3, 1, 1000);
    MarkBlocks(m);

    auto run = [&] {
        if (c.Add) {
            m.AddAddress(c.Address, c.Size, c.RegSize, c.Scan);
        } else {
            m.RemoveAddress(c.Address, c.Size, c.RegSize);
        }
    };
    // The ERangeError handler comes first because C++ tries handlers in order. A size error must
    // arrive as a plain Exception carrying SSizeMustBeAtLeastOne, not as a range error.
    if (c.SizeError) {
        try {
            run();
            FAIL() << "not refused";
        } catch (const ERangeError&) {
            FAIL() << "size error reported as range error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), SSizeMustBeAtLeastOne);
        }
    } else {
        EXPECT_THROW(run(), ERangeError);
    }

    // After the refusal the block is the same object with the same span. One removal of 10 .. 12
    // must empty the image, which shows no count was added or taken away.
    EXPECT_TRUE(BlocksSurvived(m));
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{10, 12}}));
    m.RemoveAddress(10, 3, 1);
    EXPECT_TRUE(m.Blocks.empty());
}

// AddRangeWrapsIn32Bits asks for 65536 values of 65536 addresses: 2^32 addresses, which is 0 if
// multiplied in 32 bits, so it must still be refused. AddRangeRunsPastSpace starts five below
// MaxAdr and needs ten addresses, running four past it. AddScanBeyondRange asks for a period one
// above int32 max.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRegistration,
    testing::Values(RefusalCase{"AddSizeZero", true, 5, 0, 1, 100, true},
                    RefusalCase{"AddRegSizeZero", true, 10, 1, 0, 100, true},
                    RefusalCase{"RemoveSizeZero", false, 10, 0, 1, 0, true},
                    RefusalCase{"RemoveRegSizeZero", false, 10, 3, 0, 0, true},
                    RefusalCase{"AddAddressBeyondSpace", true, MaxAdr + 1, 1, 1, 100, false},
                    // The first addresses fit; the range must still be refused as a whole.
                    RefusalCase{"AddRangeRunsPastSpace", true, MaxAdr - 5, 10, 1, 100, false},
                    RefusalCase{"AddRangeWrapsIn32Bits", true, 10, 65536, 65536, 100, false},
                    RefusalCase{"AddScanBeyondRange", true, 10, 3, 1, MaxAdr + 1, false},
                    RefusalCase{"RemoveRangeRunsPastSpace", false, 10, MaxAdr, 1, 0, false},
                    RefusalCase{"RemoveAddressBeyondSpace", false, 0xFFFFFFFF, 1, 1, 0, false}),
    CaseName<RefusalCase>);

// Both the top address and the top period are accepted, and the block keeps that period.
TEST(PLCMemoryManager, TopOfTheRangeIsAccepted) {
    TPLCMemoryManager m;
    m.AddAddress(MaxAdr, 1, 1, MaxAdr);
    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{MaxAdr, MaxAdr}}));
    EXPECT_EQ(m.Blocks[0]->ScanTime(), MaxAdr);
}

// ---------------------------------------------------------------------------------------------
// Regrouping only around a change gives the blocks a regrouping from scratch gives

// Size values of RegSize addresses each from Address on.
struct Step {
    // Add picks AddAddress or RemoveAddress. Scan is used only when adding, and RegSize defaults
    // to single-address values.
    bool Add;
    uint32_t Address;
    uint32_t Size;
    uint32_t Scan;
    uint32_t RegSize = 1;
};

// Unbridged ranges go to ReadWithoutHoles and Cuts to CutBlocksAt, before any address is
// registered.
struct RegroupCase {
    std::string Name;
    int32_t MaxHole;
    int32_t MaxItems;
    int32_t MaxSpan;
    std::vector<Span> Unbridged;
    std::vector<Step> Steps;
    bool Deferred;  // all steps inside one deferral
    std::vector<int32_t> Cuts = {};
};

// Printing only the name keeps failure messages short, since the step lists can be long.
void PrintTo(const RegroupCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RegroupingAroundAChange : public testing::TestWithParam<RegroupCase> {
protected:
    // Count is how many registrations cover the address. MinScan is the fastest period asked for
    // it while it stayed used; a removal never raises it.
    struct Used {
        int32_t Count;
        uint32_t MinScan;
    };
    using Layout = std::vector<std::pair<Span, uint32_t>>;

    // Used both for the manager under test and for the rebuild in FromScratch, so both start from
    // the same limits, ranges and cuts.
    void Configure(TPLCMemoryManager& M) const {
        M.SetHoleSize(GetParam().MaxHole);
        M.SetBlockSize(GetParam().MaxItems);
        M.SetBlockSpan(GetParam().MaxSpan);
        for (const auto& [first, last] : GetParam().Unbridged) M.ReadWithoutHoles(first, last);
        for (const int32_t cut : GetParam().Cuts) M.CutBlocksAt(cut);
    }

    // The blocks the used addresses of Model make, worked out here from the limits alone: in
    // ascending order, each address joins the block before it when at most MaxHole unused
    // addresses lie between them, none of them in a range read without holes, no cut lies
    // between them, the block holds fewer than MaxItems used addresses and spans at most MaxSpan
    // addresses with it (0: no limit). An address that cannot join but goes on a value begun before
    // it moves to a new block with the rest of that value, unless the value opened the block: then
    // it joins all the same. A block scans at the fastest period any of its addresses asked for.
    Layout Greedy() const {
        const RegroupCase& c = GetParam();
        std::vector<std::vector<uint32_t>> blocks;
        for (const auto& [address, used] : Model) {
            const auto a = static_cast<int32_t>(address);
            if (blocks.empty()) {
                blocks.push_back({address});
                continue;
            }
            std::vector<uint32_t>& block = blocks.back();
            const auto first = static_cast<int32_t>(block.front());
            const auto last = static_cast<int32_t>(block.back());
            // The hole count is a - last - 1: with last 0 and a 6 it is 5, which MaxHole 5 allows.
            // The item limit compares the block's size before adding, and the span is counted from
            // the block's first address.
            const bool joins = a - last - 1 <= c.MaxHole &&
                               (c.MaxItems == 0 || std::ssize(block) < c.MaxItems) &&
                               (c.MaxSpan == 0 || a - first + 1 <= c.MaxSpan) &&
                               !Unbridged(last + 1, a - 1) && !CutBetween(last, a);
            // If the address joins, or if the block's last address ends its value, there is
            // nothing to move: the address either joins or opens a new block.
            if (joins || !GluedToNext(block.back())) {
                if (joins) {
                    block.push_back(address);
                } else {
                    blocks.push_back({address});
                }
                continue;
            }
            // Steps back over addresses glued to their next one, reaching the first address of the
            // value that the new address continues.
            auto valueStart = std::prev(block.end());
            while (valueStart != block.begin() && GluedToNext(*std::prev(valueStart))) --valueStart;
            // The value opened the block, so moving it would leave an empty block. The address
            // joins though the limits say no, which keeps a value wider than the limits whole.
            if (valueStart == block.begin()) {
                block.push_back(address);
                continue;
            }
            // Otherwise the whole value leaves the block and opens a new one with the address.
            // With a span of 4 over 0, 1, 2 and a value 3 .. 4, address 4 would make five, so 3
            // and 4 form the next block.
            std::vector<uint32_t> value(valueStart, block.end());
            block.erase(valueStart, block.end());
            value.push_back(address);
            blocks.push_back(std::move(value));
        }
        Layout layout;
        for (const auto& block : blocks) {
            // Starts at the largest uint32, so the first address's period always replaces it.
            uint32_t scan = std::numeric_limits<uint32_t>::max();
            for (const uint32_t a : block) scan = std::min(scan, Model.at(a).MinScan);
            layout.push_back(
                {{static_cast<int32_t>(block.front()), static_cast<int32_t>(block.back())}, scan});
        }
        return layout;
    }

    // Whether a value goes on from the used address Address to the next, which is used too.
    bool GluedToNext(uint32_t Address) const {
        const auto glue = Glue.find(Address);
        // Glue keeps zero counts after removals, hence the check for a positive count. The next
        // address must also still be used.
        return glue != Glue.end() && glue->second > 0 && Model.contains(Address + 1);
    }

    // Whether any of the unused addresses First .. Last lies in a range read without holes.
    bool Unbridged(int32_t First, int32_t Last) const {
        // First > Last when the two addresses are neighbours, so there is no hole to bar.
        if (First > Last) return false;
        // Two closed intervals overlap when each starts no later than the other ends.
        return std::any_of(GetParam().Unbridged.begin(), GetParam().Unbridged.end(),
                           [&](const Span& R) { return R.first <= Last && First <= R.second; });
    }

    // Whether a cut lies in After + 1 .. UpTo.
    bool CutBetween(int32_t After, int32_t UpTo) const {
        return std::any_of(GetParam().Cuts.begin(), GetParam().Cuts.end(),
                           [&](int32_t Cut) { return After < Cut && Cut <= UpTo; });
    }

    // The used addresses of Model registered once each, the values joining them as two-address
    // values, then grouped from scratch by changing a limit and setting it back.
    Layout FromScratch() const {
        TPLCMemoryManager m;
        Configure(m);
        for (const auto& [address, used] : Model) m.AddAddress(address, 1, 1, used.MinScan);
        // The highest accepted period, so these extra registrations never make a block scan faster
        // than the MinScan values registered just before.
        constexpr uint32_t NoFasterScan = std::numeric_limits<int32_t>::max();
        for (const auto& [address, used] : Model) {
            // Registering one two-address value at each glued address joins it to the next, as in
            // the case's steps. Counts differ from the tested manager, but only the layout is
            // compared.
            if (GluedToNext(address)) m.AddAddress(address, 1, 2, NoFasterScan);
        }
        // A different span limit followed by the case's own forces a full rebuild; setting the
        // same value again would not rebuild at all.
        m.SetBlockSpan(GetParam().MaxSpan + 1);
        m.SetBlockSpan(GetParam().MaxSpan);
        return LayoutOf(m);
    }

    // Span and scan period of each block, in the order the manager keeps them.
    static Layout LayoutOf(const TPLCMemoryManager& M) {
        Layout layout;
        for (const auto& block : M.Blocks) {
            layout.push_back({{block->AddressStart(), block->AddressEnd()}, block->ScanTime()});
        }
        return layout;
    }

    // About half of the blocks read, each address (holes too) with the value Stamp + address.
    void ReadSomeBlocks(TPLCMemoryManager& M, double Stamp) {
        std::bernoulli_distribution read(0.5);
        for (const auto& [first, last] : BlockSpans(M)) {
            // Random has a fixed seed, so each run reads the same blocks.
            if (!read(Random)) continue;
            std::vector<double> values;
            for (int32_t a = first; a <= last; ++a) {
                values.push_back(Stamp + a);
                LastRead[static_cast<uint32_t>(a)] = Stamp + a;
            }
            // Size 0: how many values are stored follows the vector, which covers the block from
            // first to last, holes included.
            M.SetValues(static_cast<uint32_t>(first), 0, 1, values, R::ioOk);
        }
    }

    // An address used before and after a step answers as before the step: what was read for
    // it, or "not read yet". A new one answers "not read yet", unless a read since it was last
    // dropped reached it as a hole: then what that read gave for it.
    void ExpectValues(TPLCMemoryManager& M, const std::map<uint32_t, Used>& Before) {
        for (const auto& [address, used] : Model) {
            std::vector<double> value{-1.0};
            R result = R::ioDriverError;
            TDateTime stamp = 0.0;
            M.GetValues(address, 1, 1, value, result, stamp);
            const auto read = LastRead.find(address);
            const bool wasUsed = Before.contains(address);
            if (!wasUsed && read != LastRead.end() && result == R::ioNone) {
                // The hole it was read as has been cleared by a regrouping since.
                LastRead.erase(read);
                continue;
            }
            // An entry in LastRead must come back as exactly that value with ioOk; no entry means
            // ioNone.
            if (read == LastRead.end()) {
                EXPECT_EQ(result, R::ioNone) << "address " << address;
            } else {
                EXPECT_EQ(result, R::ioOk) << "address " << address;
                EXPECT_EQ(value[0], read->second) << "address " << address;
            }
        }
    }

    // The scan order files every block, and nothing else.
    static void ExpectScanOrderHoldsTheBlocks(const TPLCMemoryManager& M) {
        std::vector<TRegisterRange*> filed;
        // AppendScanOrder appends to what it is given, so the vector starts empty, and it must
        // match M.Blocks entry for entry.
        M.AppendScanOrder(filed);
        std::vector<TRegisterRange*> blocks;
        for (const auto& block : M.Blocks) blocks.push_back(block.get());
        EXPECT_EQ(filed, blocks);
    }

    void Apply(TPLCMemoryManager& M, const Step& S) {
        // One past the last address of the range: Size * RegSize addresses from Address.
        const uint32_t end = S.Address + S.Size * S.RegSize;
        // True for every address of a value except its last. For RegSize 2 from 9, address 9 gives
        // 1 % 2 = 1, so it goes on to 10; address 10 gives 2 % 2 = 0 and ends the value.
        auto valueGoesOn = [&](uint32_t A) { return (A - S.Address + 1) % S.RegSize != 0; };
        // On removal, this first pass takes back the glue of the range while all its addresses are
        // still in Model. The second pass then drops counts and erases addresses that reach zero.
        for (uint32_t a = S.Address; a < end; ++a) {
            if (S.Add) {
                auto [it, added] = Model.try_emplace(a, Used{0, S.Scan});
                ++it->second.Count;
                it->second.MinScan = std::min(it->second.MinScan, S.Scan);
            } else if (valueGoesOn(a) && Model.contains(a) && Glue[a] > 0) {
                --Glue[a];
            }
        }
        for (uint32_t a = S.Address; a < end; ++a) {
            if (S.Add) {
                if (valueGoesOn(a)) ++Glue[a];
            } else if (auto it = Model.find(a); it != Model.end() && --it->second.Count == 0) {
                Model.erase(it);
                Glue.erase(a);
                // A dropped address keeps nothing of what was read for it.
                LastRead.erase(a);
            }
        }
        // The manager gets the step after the model, so Greedy and the manager describe the same
        // registrations.
        if (S.Add) {
            M.AddAddress(S.Address, S.Size, S.RegSize, S.Scan);
        } else {
            M.RemoveAddress(S.Address, S.Size, S.RegSize);
        }
    }

    // Used addresses in ascending order, which Greedy's single pass relies on.
    std::map<uint32_t, Used> Model;
    // Per used address, the values registered that go on at the next address.
    std::map<uint32_t, int32_t> Glue;
    // Per address, the value the last read reaching it gave, while that may still be in the
    // image.
    std::map<uint32_t, double> LastRead;
    std::mt19937 Random{20261217};
};

// Blocks are moved and reshaped in place, so what was read before each step must stay with its
// addresses; a read before some steps and not before others makes regroupings both with and
// without hole slots read since the last one.
TEST_P(RegroupingAroundAChange, MatchesAGreedyGrouping) {
    TPLCMemoryManager m;
    Configure(m);
    // In a deferred case all steps run inside one deferral and are checked only after
    // RegroupDeferred.
    if (GetParam().Deferred) m.DeferRegrouping();
    for (size_t i = 0; i < GetParam().Steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // Which addresses were used before the step, so ExpectValues can tell old addresses from
        // new ones.
        const std::map<uint32_t, Used> before = Model;
        // Reads of step i store 1000 * (i + 1) + address: step 0 stores 1000 + address and step 1
        // stores 2000 + address. A value from an older read therefore cannot pass for a newer one.
        if (!GetParam().Deferred) ReadSomeBlocks(m, 1000.0 * static_cast<double>(i + 1));
        Apply(m, GetParam().Steps[i]);
        if (GetParam().Deferred) continue;
        const Layout expected = Greedy();
        EXPECT_EQ(LayoutOf(m), expected);
        // The rebuild is compared only when the step changed how many addresses are used.
        if (Model.size() != before.size()) {
            EXPECT_EQ(FromScratch(), expected);
        }
        ExpectValues(m, before);
        ExpectScanOrderHoldsTheBlocks(m);
    }
    if (GetParam().Deferred) {
        m.RegroupDeferred();
        EXPECT_EQ(LayoutOf(m), Greedy());
        EXPECT_EQ(FromScratch(), Greedy());
        // Deferred cases read nothing, so LastRead is empty and every used address must answer
        // ioNone.
        ExpectValues(m, {});
        ExpectScanOrderHoldsTheBlocks(m);
    }
}

// In AppendThenDropTheLast, with hole 5 and three items, the first six steps leave used addresses
// 0, 1, 2, 3, 4 and 9. They form 0 .. 2, scanned at 50 ms because 2 asked for it, and 3 .. 9,
// where 9 joins across the four holes 5 .. 8. In CutsInHolesAndInsideValues, the value 9 .. 10
// straddles the cut at 10, so it opens a block of its own, which 12 then joins.
INSTANTIATE_TEST_SUITE_P(Cases, RegroupingAroundAChange,
                         testing::Values(RegroupCase{"AppendThenDropTheLast",
                                                     5,
                                                     3,
                                                     0,
                                                     {},
                                                     {{true, 0, 1, 100},
                                                      {true, 1, 1, 100},
                                                      {true, 2, 1, 50},
                                                      {true, 3, 1, 100},
                                                      {true, 9, 1, 100},
                                                      {true, 4, 1, 100},
                                                      {false, 9, 1, 0},
                                                      {false, 4, 1, 0},
                                                      {false, 3, 1, 0},
                                                      {false, 2, 1, 0}},
                                                     false},
                                         RegroupCase{"DropTheFirstShiftsEveryItemLimitedBlock",
                                                     5,
                                                     3,
                                                     0,
                                                     {},
                                                     {{true, 0, 10, 100},
                                                      {true, 5, 1, 20},
                                                      {true, 12, 1, 100},
                                                      {false, 0, 1, 0},
                                                      {false, 1, 1, 0},
                                                      {true, 0, 1, 300}},
                                                     false},
                                         RegroupCase{"DropTheFirstAgainAcrossHoles",
                                                     2,
                                                     0,
                                                     5,
                                                     {},
                                                     {{true, 0, 7, 100},
                                                      {true, 8, 8, 100},
                                                      {true, 9, 1, 20},
                                                      {false, 0, 1, 0},
                                                      {false, 1, 1, 0},
                                                      {false, 2, 1, 0},
                                                      {false, 3, 1, 0},
                                                      {false, 4, 1, 0},
                                                      {false, 5, 1, 0},
                                                      {false, 9, 1, 0},
                                                      {false, 9, 1, 0},
                                                      {true, 0, 1, 300}},
                                                     false},
                                         RegroupCase{"DropTheFirstOfOneLongBlock",
                                                     0,
                                                     0,
                                                     0,
                                                     {},
                                                     {{true, 0, 10, 100},
                                                      {false, 0, 1, 0},
                                                      {false, 1, 1, 0},
                                                      {false, 2, 1, 0},
                                                      {false, 3, 1, 0},
                                                      {false, 4, 1, 0},
                                                      {false, 5, 1, 0},
                                                      {false, 6, 1, 0},
                                                      {true, 12, 1, 100}},
                                                     false},
                                         RegroupCase{"InsertInsideSpanLimitedBlocks",
                                                     2,
                                                     4,
                                                     6,
                                                     {},
                                                     {{true, 0, 1, 100},
                                                      {true, 2, 1, 100},
                                                      {true, 4, 1, 100},
                                                      {true, 6, 1, 100},
                                                      {true, 8, 1, 100},
                                                      {true, 10, 1, 100},
                                                      {true, 12, 1, 100},
                                                      {true, 5, 1, 10},
                                                      {true, 11, 1, 100},
                                                      {false, 8, 1, 0},
                                                      {false, 5, 1, 0}},
                                                     false},
                                         RegroupCase{"MergeAndSplitAcrossHoles",
                                                     3,
                                                     0,
                                                     0,
                                                     {},
                                                     {{true, 0, 1, 100},
                                                      {true, 10, 1, 200},
                                                      {true, 5, 1, 300},
                                                      {true, 20, 2, 50},
                                                      {false, 5, 1, 0},
                                                      {true, 15, 1, 100},
                                                      {false, 10, 1, 0}},
                                                     false},
                                         RegroupCase{"FasterPeriodsOfUsedAddresses",
                                                     5,
                                                     0,
                                                     0,
                                                     {},
                                                     {{true, 0, 3, 1000},
                                                      {true, 40, 1, 1000},
                                                      {true, 1, 1, 200},
                                                      {true, 80, 1, 1000},
                                                      {true, 41, 1, 100},
                                                      {false, 0, 1, 0}},
                                                     false},
                                         RegroupCase{"HolesNotBridgedInARange",
                                                     5,
                                                     0,
                                                     0,
                                                     {{10, 20}},
                                                     {{true, 8, 1, 100},
                                                      {true, 12, 1, 100},
                                                      {true, 14, 1, 100},
                                                      {true, 22, 1, 100},
                                                      {true, 13, 1, 100},
                                                      {false, 12, 2, 0},
                                                      {true, 9, 1, 100}},
                                                     false},
                                         RegroupCase{"CutsInHolesAndInsideValues",
                                                     5,
                                                     0,
                                                     0,
                                                     {},
                                                     {{true, 6, 3, 100},
                                                      {true, 12, 1, 100},
                                                      {true, 9, 1, 50, 2},
                                                      {true, 18, 1, 100},
                                                      {true, 20, 1, 100, 2},
                                                      {false, 9, 1, 0, 2},
                                                      {true, 19, 1, 100},
                                                      {false, 20, 1, 0, 2}},
                                                     false,
                                                     {10, 21}},
                                         RegroupCase{"RangeRegistrations",
                                                     1,
                                                     4,
                                                     0,
                                                     {},
                                                     {{true, 0, 10, 100},
                                                      {false, 3, 4, 0},
                                                      {true, 2, 3, 50},
                                                      {true, 8, 6, 100},
                                                      {false, 0, 14, 0}},
                                                     false},
                                         RegroupCase{"DeferredAddsAndRemovesEverywhere",
                                                     2,
                                                     3,
                                                     5,
                                                     {{30, 31}},
                                                     {{true, 0, 10, 100},
                                                      {true, 28, 6, 100},
                                                      {false, 0, 1, 0},
                                                      {true, 20, 1, 10},
                                                      {false, 5, 2, 0},
                                                      {true, 40, 1, 100},
                                                      {false, 29, 1, 0}},
                                                     true}),
                         CaseName<RegroupCase>);

// Seeded random registrations and removals over a small address range, so that blocks merge,
// split, shift and leave in every combination the limits allow.
std::vector<RegroupCase> RandomRegroupCases() {
    // The limits of one random case; the name and steps are filled in below.
    struct Limits {
        int32_t MaxHole;
        int32_t MaxItems;
        int32_t MaxSpan;
        std::vector<Span> Unbridged;
        bool Deferred;
        std::vector<int32_t> Cuts = {};
    };
    // Eight limit sets: no bridging at all, item and span limits alone and together, ranges read
    // without holes, cuts, and two deferred cases.
    const std::vector<Limits> limits{{0, 0, 0, {}, false},
                                     {2, 3, 0, {}, false},
                                     {3, 0, 6, {{20, 30}}, false},
                                     {1, 4, 5, {}, false},
                                     {5, 125, 0, {}, false},
                                     {2, 3, 5, {{10, 12}}, true},
                                     {5, 0, 0, {}, false, {7, 8, 21, 33, 45}},
                                     {3, 4, 9, {{40, 44}}, true, {12, 30, 31, 50}}};
    // Fixed seed, so every run builds the same cases.
    std::mt19937 random(20261216);
    // Addresses 0 .. 59 keep registrations dense enough to overlap, merge and split blocks.
    std::uniform_int_distribution<uint32_t> address(0, 59);
    std::uniform_int_distribution<uint32_t> size(1, 4);
    std::uniform_int_distribution<uint32_t> scan(0, 2);
    std::bernoulli_distribution adds(0.6);
    std::vector<RegroupCase> cases;
    for (const Limits& l : limits) {
        RegroupCase c{"Random" + std::to_string(cases.size()),
                      l.MaxHole,
                      l.MaxItems,
                      l.MaxSpan,
                      l.Unbridged,
                      {},
                      l.Deferred,
                      l.Cuts};
        for (int step = 0; step < 300; ++step) {
            const uint32_t first = address(random);
            // One draw in four is a 4, and then a second draw gives 1 to 4 values; otherwise a
            // single value.
            const uint32_t n = size(random) == 4 ? size(random) : 1;
            // Mostly single addresses; 32- and 64-bit values as well.
            const uint32_t kind = size(random);
            // Draws 1 and 2 give single-address values, 3 a two-address value and 4 a four-address
            // one.
            const uint32_t regSize = kind <= 2 ? 1 : kind == 3 ? 2 : 4;
            // Periods of 20, 100 or 180 ms. Sixty percent of steps add and the rest remove, so
            // removals often name addresses not in use.
            c.Steps.push_back({adds(random), first, n, 20u * (1u + 4u * scan(random)), regSize});
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// ValuesIn calls RandomRegroupCases once, when the suite is registered.
INSTANTIATE_TEST_SUITE_P(Random, RegroupingAroundAChange, testing::ValuesIn(RandomRegroupCases()),
                         CaseName<RegroupCase>);

TEST(PLCMemoryManager, DeferredRegroupingKeepsTheBlocksUntilItEnds) {
    TPLCMemoryManager m;
    m.AddAddress(0, 3, 1, 1000);
    m.SetValues(0, 3, 1, std::vector<double>{1, 2, 3}, R::ioOk);
    m.DeferRegrouping();
    // During the deferral the block stays 0 .. 2. Afterwards 0 is gone and 4 joins across the hole
    // at 3, giving 1 .. 4 with the values 2 and 3 read for 1 and 2.
    m.AddAddress(4, 1, 1, 1000);
    m.RemoveAddress(0, 1, 1);
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 2}}));

    m.RegroupDeferred();

    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{1, 4}}));
    std::vector<double> values(4, -1.0);
    R result = R::ioNone;
    TDateTime stamp = 0.0;
    // Len 2 asks for 1 and 2 only, though values has room for four.
    m.GetValues(1, 2, 1, values, result, stamp);
    EXPECT_EQ(values[0], 2.0);
    EXPECT_EQ(values[1], 3.0);
    EXPECT_EQ(result, R::ioOk);
    // Nothing left to do: a second call changes nothing.
    MarkBlocks(m);
    m.RegroupDeferred();
    EXPECT_TRUE(BlocksSurvived(m));
}

// ---------------------------------------------------------------------------------------------
// Scan order: per scan period, the block tried longest ago

struct OrderedBlock {
    // One single-address block with its period and the time of its last read, in milliseconds from
    // now, fractions allowed.
    uint32_t Address;  // each block holds one address
    uint32_t Scan;
    double TriedMsFromNow;
};

struct ScanOrderCase {
    std::string Name;
    std::vector<OrderedBlock> Blocks;
    std::vector<int32_t> Expected;  // first addresses of the candidates
};

class ScanOrderCandidates : public testing::TestWithParam<ScanOrderCase> {};

TEST_P(ScanOrderCandidates, AreTheMostOverdueOfEachPeriod) {
    TPLCMemoryManager m;
    // Addresses ten apart with holes never bridged, so each address is its own block.
    m.SetHoleSize(0);
    const TMonotonicTime now = MonotonicNow();
    for (const OrderedBlock& b : GetParam().Blocks) m.AddAddress(b.Address, 1, 1, b.Scan);
    for (const OrderedBlock& b : GetParam().Blocks) {
        for (const auto& block : m.Blocks) {
            if (block->AddressStart() == static_cast<int32_t>(b.Address)) {
                // The fractional milliseconds are carried into nanoseconds: -500.1 ms becomes
                // -500100000 ns.
                block->SetLastRead(
                    now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double, std::milli>(b.TriedMsFromNow)));
            }
        }
    }
    std::vector<TRegisterRange*> candidates;
    // Candidates are taken at the same now the last reads were set from.
    m.AppendScanCandidates(now, candidates);
    std::vector<int32_t> starts;
    for (const TRegisterRange* block : candidates) starts.push_back(block->AddressStart());
    EXPECT_EQ(starts, GetParam().Expected);
}

// Of the 1000 ms blocks, 10 was read 900 ms ago and 0 only 500, and of the 200 ms blocks 30 beats
// 20; the candidates come in address order. There is one candidate per period, whether or not it
// is due yet. A period of 0 ignores when a block was read, so 0 beats 10 though 10 was read 895 ms
// earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanOrderCandidates,
    testing::Values(
        ScanOrderCase{"OldestOfEachPeriodInAddressOrder",
                      {{0, 1000, -500}, {10, 1000, -900}, {20, 200, -100}, {30, 200, -300}},
                      {10, 30}},
        // Tried within the same whole millisecond counts as equally overdue.
        ScanOrderCase{"SameMillisecondGoesByAddress",
                      {{0, 1000, -500.1}, {10, 1000, -500.6}, {20, 1000, -400}},
                      {0}},
        ScanOrderCase{
            "OlderByAMillisecondGoesFirst", {{0, 1000, -500.1}, {10, 1000, -501.6}}, {10}},
        ScanOrderCase{"PeriodZeroIsAlwaysDueLowestAddressFirst",
                      {{0, 0, -5}, {10, 0, -900}, {20, 1000, -10}},
                      {0, 20}}),
    CaseName<ScanOrderCase>);

TEST(ScanOrder, FollowsReadsAttemptsPeriodsAndRegrouping) {
    TPLCMemoryManager m;
    m.SetHoleSize(0);
    m.AddAddress(0, 1, 1, 1000);
    m.AddAddress(10, 1, 1, 1000);
    m.AddAddress(20, 1, 1, 1000);
    const TMonotonicTime now = MonotonicNow();
    // Three blocks in one period, read 300, 200 and 100 ms ago.
    m.Blocks[0]->SetLastRead(now - std::chrono::milliseconds(300));
    m.Blocks[1]->SetLastRead(now - std::chrono::milliseconds(200));
    m.Blocks[2]->SetLastRead(now - std::chrono::milliseconds(100));
    auto first = [&m] {
        std::vector<TRegisterRange*> candidates;
        m.AppendScanCandidates(MonotonicNow(), candidates);
        std::vector<int32_t> starts;
        for (const TRegisterRange* block : candidates) starts.push_back(block->AddressStart());
        return starts;
    };
    EXPECT_EQ(first(), (std::vector<int32_t>{0}));
    // An attempt counts like a read, so block 0 moves behind the others.
    m.Blocks[0]->Attempted();
    EXPECT_EQ(first(), (std::vector<int32_t>{10}));
    // A stored read moves 10 behind as well.
    m.SetValues(10, 1, 1, std::vector<double>{1}, R::ioOk);
    EXPECT_EQ(first(), (std::vector<int32_t>{20}));
    // A faster period puts 20 in a group of its own, so each group offers its oldest block, listed
    // by address.
    m.Blocks[2]->SetScanTime(50);
    EXPECT_EQ(first(), (std::vector<int32_t>{0, 20}));
    m.RemoveAddress(20, 1, 1);
    m.AddAddress(5, 1, 1, 1000);  // a new block is stamped now
    // Of 0, 5 and 10, block 0 was tried longest ago: its attempt came before the read of 10 and
    // the stamping of 5.
    EXPECT_EQ(first(), (std::vector<int32_t>{0}));
}

// ---------------------------------------------------------------------------------------------
// Rebuilds keep what was read

TEST(PLCMemoryManager, MergingBlocksKeepsValuesAndTheOlderStamp) {
    TPLCMemoryManager m;
    // Holes 3 .. 9 are seven, more than the default five, so there are two blocks. Address 6
    // leaves three holes on either side and merges them into 0 .. 12.
    m.AddAddress(0, 3, 1, 1000);
    m.AddAddress(10, 3, 1, 1000);
    ASSERT_EQ(m.Blocks.size(), 2u);
    m.SetValues(0, 3, 1, std::vector<double>{1, 2, 3}, R::ioOk);
    m.SetValues(10, 3, 1, std::vector<double>{11, 12, 13}, R::ioOk);
    // Only the first block's last answer is a failure.
    m.SetFault(0, 1, 1, R::ioTimeOut);
    m.Blocks[0]->SetLastUpdate(100.0);
    m.Blocks[1]->SetLastUpdate(200.0);
    // Five seconds before now, earlier than block 0's read just made.
    const TMonotonicTime older = MonotonicNow() - std::chrono::seconds(5);
    m.Blocks[1]->SetLastRead(older);

    m.AddAddress(6, 1, 1, 1000);
    ASSERT_EQ(m.Blocks.size(), 1u);
    EXPECT_EQ(m.Blocks[0]->LastRead(), older) << "planned from the older read";

    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 12}}));
    std::vector<double> values(13, -1.0);
    R result = R::ioNone;
    TDateTime stamp = 0.0;
    EXPECT_EQ(m.GetValues(0, 13, 1, values, result, stamp), 0);
    EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 11, 12, 13}));
    // The older of the two wall-clock stamps: 100 rather than 200.
    EXPECT_EQ(stamp, 100.0);
    // The failure of one old block stays until the new block is read; counters describe reads
    // of the old blocks, not of the new one.
    EXPECT_EQ(result, R::ioTimeOut);
    // The merged block starts its counters afresh.
    EXPECT_EQ(m.Blocks[0]->ReadSuccess(), 0u);
    EXPECT_EQ(m.Blocks[0]->ReadFaults(), 0u);
}

// A tag joining the area must not make the tags already read there count a read fault, nor
// pass a value never read off as a good one.
TEST(PLCMemoryManager, RegroupingKeepsTheResultOfWhatWasReadAndNewAddressesAreUnread) {
    TPLCMemoryManager m;
    m.AddAddress(0, 3, 1, 1000);
    m.SetValues(0, 3, 1, std::vector<double>{1, 2, 3}, R::ioOk);

    // Address 5 joins across the holes 3 and 4, so the block grows to 0 .. 5, yet 5 was never
    // read.
    m.AddAddress(5, 1, 1, 1000);

    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 5}}));
    auto resultOf = [&m](uint32_t Address, uint32_t Len) {
        std::vector<double> values(Len, -1.0);
        R result = R::ioDriverError;
        TDateTime stamp = 0.0;
        m.GetValues(Address, Len, 1, values, result, stamp);
        return result;
    };
    EXPECT_EQ(resultOf(0, 3), R::ioOk);
    EXPECT_EQ(resultOf(5, 1), R::ioNone);
    EXPECT_EQ(resultOf(0, 6), R::ioNone) << "a range holding an unread address";

    // A read of the whole block makes 5 good.
    m.SetValues(0, 6, 1, std::vector<double>{1, 2, 3, 4, 5, 6}, R::ioOk);
    EXPECT_EQ(resultOf(5, 1), R::ioOk);
    m.SetFault(0, 6, 1, R::ioCommError);
    // Address 9 joins across 6 .. 8, and the fault of the block it joins now covers it too.
    m.AddAddress(9, 1, 1, 1000);
    EXPECT_EQ(resultOf(0, 1), R::ioCommError) << "a failure is carried over as well";
    EXPECT_EQ(resultOf(9, 1), R::ioCommError);
}

// Addresses 0 1 2 . . 5 . . 8 9 share a block while holes may be bridged.
TEST(PLCMemoryManager, RangesReadWithoutHolesGroupOnlyFollowingAddresses) {
    TPLCMemoryManager m;
    m.SetHoleSize(10);
    // A hole limit of 10 puts all six addresses in one block 0 .. 9, and the read fills every
    // slot, holes included.
    for (const uint32_t a : {0U, 1U, 2U, 5U, 8U, 9U}) m.AddAddress(a, 1, 1, 1000);
    m.SetValues(0, 10, 1, std::vector<double>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, R::ioOk);
    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 9}}));
    EXPECT_TRUE(m.BridgesHoles(*m.Blocks[0]));

    // Holes 3, 4, 6 and 7 lie in the range, so the block falls apart at each of them; the 15 read
    // for 5 stays with it.
    m.ReadWithoutHoles(0, 9);

    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 2}, {5, 5}, {8, 9}}));
    for (const auto& block : m.Blocks) EXPECT_FALSE(m.BridgesHoles(*block));
    std::vector<double> values(1);
    R result = R::ioNone;
    TDateTime stamp = 0.0;
    m.GetValues(5, 1, 1, values, result, stamp);
    EXPECT_EQ(values[0], 15.0);
    EXPECT_EQ(result, R::ioOk);

    // Remembered: a hole outside the range is still bridged, one inside it never again.
    m.AddAddress(20, 1, 1, 1000);
    m.AddAddress(4, 1, 1, 1000);
    // Address 20 joins 8 .. 9 across 10 .. 19, which lie outside the range. Address 4 sits next to
    // 5, so no hole lies between them.
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 2}, {4, 5}, {8, 20}}));
    // Ranges added later, in any order, bar the holes they hold.
    m.ReadWithoutHoles(30, 40);
    m.ReadWithoutHoles(12, 14);
    m.AddAddress(35, 1, 1, 1000);
    m.AddAddress(38, 1, 1, 1000);
    // Holes 12 .. 14 now separate 9 from 20, and holes 21 .. 34 reach into 30 .. 40. Holes 36 ..
    // 37 lie inside that range, so 35 and 38 each stay alone.
    EXPECT_EQ(BlockSpans(m),
              (std::vector<Span>{{0, 2}, {4, 5}, {8, 9}, {20, 20}, {35, 35}, {38, 38}}));
    // A range that ends before it starts is refused.
    EXPECT_THROW(m.ReadWithoutHoles(5, 4), ERangeError);
}

// ---------------------------------------------------------------------------------------------
// Splitting a block the device refuses to read whole

struct SplitCase {
    std::string Name;
    std::vector<Step> Registrations;  // all added, holes never bridged
    int32_t BlockAt;                  // the first address of the block to split
    // What SplitBlock must return; false means the blocks stay as they were.
    bool Split;
    std::vector<Span> Expected;
};

class SplittingABlock : public testing::TestWithParam<SplitCase> {};

TEST_P(SplittingABlock, CutsBetweenValuesNearItsMiddle) {
    TPLCMemoryManager m;
    m.SetHoleSize(0);
    for (const Step& s : GetParam().Registrations) {
        m.AddAddress(s.Address, s.Size, s.RegSize, s.Scan);
    }
    // GetParam is static in gtest's WithParamInterface, so the lambda needs no capture to call it.
    const auto block = std::find_if(m.Blocks.begin(), m.Blocks.end(), [](const auto& B) {
        return B->AddressStart() == GetParam().BlockAt;
    });
    ASSERT_NE(block, m.Blocks.end());

    EXPECT_EQ(m.SplitBlock(**block), GetParam().Split);

    EXPECT_EQ(BlockSpans(m), GetParam().Expected);
}

// InHalves cuts 100 addresses at 50. Five addresses from 10 are cut at 12, giving two and three.
// In AfterAValueOpeningTheBlock the middle, 3, lies in the value 0 .. 3; its far end 4 is one
// away, against three for 0, so the cut falls at 4. A block that is one value, or one address, is
// not split, and SplitBlock returns false.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplittingABlock,
    testing::Values(
        SplitCase{"InHalves", {{true, 0, 100, 1000}}, 0, true, {{0, 49}, {50, 99}}},
        SplitCase{"OddSizeSecondHalfLarger", {{true, 10, 5, 1000}}, 10, true, {{10, 11}, {12, 14}}},
        SplitCase{"OnlyTheBlockAsked",
                  {{true, 0, 4, 1000}, {true, 10, 4, 1000}},
                  10,
                  true,
                  {{0, 3}, {10, 11}, {12, 13}}},
        SplitCase{"TwoAddresses", {{true, 7, 2, 1000}}, 7, true, {{7, 7}, {8, 8}}},
        // The middle (5) falls inside the value 4 .. 5: the nearer end of it wins, the lower
        // one when both are as near.
        SplitCase{"BeforeAValueAtTheMiddle",
                  {{true, 0, 4, 1000}, {true, 4, 1, 1000, 2}, {true, 6, 4, 1000}},
                  0,
                  true,
                  {{0, 3}, {4, 9}}},
        SplitCase{"AfterAValueOpeningTheBlock",
                  {{true, 0, 1, 1000, 4}, {true, 4, 2, 1000}},
                  0,
                  true,
                  {{0, 3}, {4, 5}}},
        SplitCase{"BetweenTwoValues", {{true, 0, 2, 1000, 4}}, 0, true, {{0, 3}, {4, 7}}},
        SplitCase{"NotInsideOneValue", {{true, 10, 1, 1000, 4}}, 10, false, {{10, 13}}},
        SplitCase{"NotASingleAddress", {{true, 10, 1, 1000}}, 10, false, {{10, 10}}}),
    CaseName<SplitCase>);

// The device's refusals are learnt once: the cuts stay while tags come and go, until the image is
// told to read whole blocks again (a new device on the line).
TEST(PLCMemoryManager, CutsStayThroughRegroupingsUntilForgotten) {
    TPLCMemoryManager m;
    m.SetHoleSize(3);
    // With hole 3, 0 .. 9 and 12 form one block 0 .. 12 across 10 and 11. Its 13 addresses split
    // at 6.
    m.AddAddress(0, 10, 1, 1000);
    m.AddAddress(12, 1, 1, 1000);
    m.SetValues(0, 13, 1, std::vector<double>(13, 5.0), R::ioOk);
    // The whole block is marked refused before it is split.
    m.SetFault(0, 13, 1, R::ioIllegalValue);
    ASSERT_TRUE(m.SplitBlock(*m.Blocks[0]));
    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 5}, {6, 12}}));
    // What was read stays, and so does the refusal, until each half answers for itself.
    std::vector<double> values(10, -1.0);
    R result = R::ioNone;
    TDateTime stamp = 0.0;
    m.GetValues(0, 10, 1, values, result, stamp);
    EXPECT_EQ(values, std::vector<double>(10, 5.0));
    EXPECT_EQ(result, R::ioIllegalValue);

    // Removing and re-adding 6, and asking a faster period for 5, both regroup, yet the cut at 6
    // keeps the blocks apart.
    m.RemoveAddress(6, 1, 1);
    m.AddAddress(6, 1, 1, 1000);
    m.AddAddress(5, 1, 1, 100);  // a faster period asked for an address in use
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 5}, {6, 12}}));
    // A value registered across the cut is read whole: the block before ends below it.
    m.AddAddress(5, 1, 2, 1000);
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 4}, {5, 12}}));
    // Once that value is gone, the cut at 6 applies again.
    m.RemoveAddress(5, 1, 2);
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 5}, {6, 12}}));

    m.ReadWithoutHoles(0, 12);
    // Holes 10 and 11 lie in the range, so 12 leaves 6 .. 9.
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 5}, {6, 9}, {12, 12}}));
    m.ReadInWholeBlocks();
    // ReadInWholeBlocks forgets the cuts and the ranges read without holes alike, so 0 .. 12 is
    // one block again.
    EXPECT_EQ(BlockSpans(m), (std::vector<Span>{{0, 12}}));
    MarkBlocks(m);
    m.ReadInWholeBlocks();
    EXPECT_TRUE(BlocksSurvived(m)) << "nothing to forget, nothing regrouped";
    // A negative cut address is refused.
    EXPECT_THROW(m.CutBlocksAt(-1), ERangeError);
}

TEST(PLCMemoryManager, RebuildCopiesUsedAddressesOnlyNotHoles) {
    TPLCMemoryManager m;
    m.AddAddress(0, 1, 1, 1000);
    m.AddAddress(3, 1, 1, 1000);
    // One block 0 .. 3 with holes 1 and 2, read as 10 .. 13.
    m.SetValues(0, 4, 1, std::vector<double>{10, 11, 12, 13}, R::ioOk);

    // 1 was a hole of the old block, so its slot holds what the device reported for it.
    m.AddAddress(1, 1, 1, 1000);

    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 3}}));
    const TRegisterRange& block = *m.Blocks[0];
    EXPECT_EQ(block.GetValue(0), 10.0);
    EXPECT_EQ(block.GetValue(1), 11.0);
    // Address 2 is a hole both before and after, so the 12 read for it is not copied and its slot
    // is zero.
    EXPECT_EQ(block.GetValue(2), 0.0);
    EXPECT_EQ(block.GetValue(3), 13.0);
}

// A regrouping clears the holes a read filled once; an address dropped later must still be
// cleared as it becomes a hole, though no read came in between.
TEST(PLCMemoryManager, DroppedAddressesBecomeClearHolesWithoutAReadBetween) {
    TPLCMemoryManager m;
    m.SetHoleSize(3);
    // Addresses 0, 2, 4 and 6 with single holes between them form one block 0 .. 6, read as 10 ..
    // 16.
    for (uint32_t a : {0u, 2u, 4u, 6u}) m.AddAddress(a, 1, 1, 1000);
    m.SetValues(0, 7, 1, std::vector<double>{10, 11, 12, 13, 14, 15, 16}, R::ioOk);

    m.RemoveAddress(6, 1, 1);
    // No read follows either removal, so 2 becomes a hole whose 12 must be cleared, just as the
    // old holes 1 and 3 were.
    m.RemoveAddress(2, 1, 1);

    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 4}}));
    std::vector<double> values(5, -1.0);
    R result = R::ioNone;
    TDateTime stamp = 0.0;
    m.GetValues(0, 5, 1, values, result, stamp);
    EXPECT_EQ(values, (std::vector<double>{10, 0, 0, 0, 14}));
}

TEST(PLCMemoryManager, SplittingABlockKeepsValuesAndStamp) {
    TPLCMemoryManager m;
    // Hole 0, so removing 2 must split the block.
    m.SetHoleSize(0);
    m.AddAddress(0, 5, 1, 1000);
    m.SetValues(0, 5, 1, std::vector<double>{1, 2, 3, 4, 5}, R::ioOk);
    m.Blocks[0]->SetLastUpdate(100.0);

    m.RemoveAddress(2, 1, 1);

    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 1}, {3, 4}}));
    for (const auto& block : m.Blocks) {
        // Both halves keep the stamp of the block they came from.
        EXPECT_EQ(block->LastUpdate(), 100.0);
    }
    EXPECT_EQ(m.Blocks[0]->GetValue(1), 2.0);
    EXPECT_EQ(m.Blocks[1]->GetValue(0), 4.0);
}

// ---------------------------------------------------------------------------------------------
// Values: an image with blocks 0..4 and 7..9

class TwoBlockImage {
protected:
    // A hole limit of 1 cannot bridge 5 and 6, so these are two blocks, 0 .. 4 and 7 .. 9. The
    // class is plain and is mixed with a gtest base in each fixture below.
    TwoBlockImage() {
        M.SetHoleSize(1);
        M.AddAddress(0, 5, 1, 1000);
        M.AddAddress(7, 3, 1, 1000);
    }

    // at() throws std::out_of_range when the block is missing, instead of reading past the end.
    TRegisterRange& First() { return *M.Blocks.at(0); }
    TRegisterRange& Second() { return *M.Blocks.at(1); }

    TPLCMemoryManager M;
};

struct SetValuesCase {
    std::string Name;
    uint32_t AdrStart;
    uint32_t Count;
    // SetValues' return: 0 when every value landed in a block, -1 when some did not.
    int32_t Expected;
    bool FirstTouched;
    bool SecondTouched;
};

class SetValuesTest : public TwoBlockImage, public testing::TestWithParam<SetValuesCase> {};

// The values sent are 1000 + address, so every slot shows whether it was written.
TEST_P(SetValuesTest, StoresWhatTheBlocksCover) {
    const SetValuesCase& c = GetParam();
    for (auto& block : M.Blocks) {
        // Stamps set to 1.0, so a fresh stamp shows which blocks the store touched.
        block->SetLastUpdate(1.0);
    }
    std::vector<double> values;
    for (uint32_t i = 0; i < c.Count; ++i) {
        values.push_back(1000.0 + static_cast<double>(c.AdrStart) + i);
    }

    // Passing 99 for both size arguments shows that how many values are stored follows the vector
    // alone. Each block reached counts one success, takes ioOk and gets a new stamp, even when
    // only part of it is written.
    EXPECT_EQ(M.SetValues(c.AdrStart, 99, 99, values, R::ioOk), c.Expected);

    // Computed in 64 bits so the end cannot wrap near the top of uint32. With Count 0 it is
    // AdrStart - 1, so no address counts as written.
    const int64_t requestEnd = static_cast<int64_t>(c.AdrStart) + c.Count - 1;
    for (TRegisterRange* block : {&First(), &Second()}) {
        const bool touched = block == &First() ? c.FirstTouched : c.SecondTouched;
        SCOPED_TRACE(block->AddressStart());
        EXPECT_EQ(block->ReadSuccess(), touched ? 1u : 0u);
        EXPECT_EQ(block->LastError, touched ? R::ioOk : R::ioNone);
        EXPECT_EQ(block->LastUpdate() > 1.0, touched);
        for (int32_t i = 0; i < block->GetSize(); ++i) {
            const int64_t adr = block->AddressStart() + i;
            const bool written = adr >= c.AdrStart && adr <= requestEnd;
            EXPECT_EQ(block->GetValue(i), written ? 1000.0 + static_cast<double>(adr) : 0.0)
                << "address " << adr;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetValuesTest,
                         testing::Values(SetValuesCase{"AcrossGap", 0, 10, -1, true, true},
                                         SetValuesCase{"FirstBlockExactly", 0, 5, 0, true, false},
                                         SetValuesCase{"InsideSecondBlock", 8, 2, 0, false, true},
                                         SetValuesCase{"EndsInsideBlock", 3, 2, 0, true, false},
                                         SetValuesCase{"GapOnly", 5, 2, -1, false, false},
                                         SetValuesCase{"PastLastBlock", 8, 5, -1, false, true},
                                         SetValuesCase{"Empty", 3, 0, 0, false, false},
                                         SetValuesCase{"NearTopOfUnsignedRange", 0xFFFFFFF0, 3, -1,
                                                       false, false}),
                         CaseName<SetValuesCase>);

struct GetValuesCase {
    std::string Name;
    uint32_t AdrStart;
    uint32_t Len;
    std::vector<double> Expected;  // -1: the caller's entry, untouched
    int32_t ExpectedCode;
    R ExpectedResult;         // ioNullDriver: the caller's, untouched
    TDateTime ExpectedStamp;  // 1.0: the caller's, untouched
};

class GetValuesTest : public TwoBlockImage, public testing::TestWithParam<GetValuesCase> {
protected:
    GetValuesTest() {
        // The first block reads well and the second only partly; their stamps are 100 and 200.
        M.SetValues(0, 5, 1, std::vector<double>{0, 10, 20, 30, 40}, R::ioOk);
        M.SetValues(7, 3, 1, std::vector<double>{70, 80, 90}, R::ioPartialOk);
        First().SetLastUpdate(100.0);
        Second().SetLastUpdate(200.0);
    }
};

TEST_P(GetValuesTest, CopiesWhatTheBlocksCover) {
    const GetValuesCase& c = GetParam();
    std::vector<double> values(c.Expected.size(), -1.0);
    R result = R::ioNullDriver;
    TDateTime stamp = 1.0;

    // Return code 0 means the blocks covered the caller's whole array, -1 that they did not. What
    // lies outside every block stays as the caller left it.
    EXPECT_EQ(M.GetValues(c.AdrStart, c.Len, 99, values, result, stamp), c.ExpectedCode);

    EXPECT_EQ(values, c.Expected);
    EXPECT_EQ(result, c.ExpectedResult);
    EXPECT_EQ(stamp, c.ExpectedStamp);
}

constexpr double U = -1.0;  // untouched entry

INSTANTIATE_TEST_SUITE_P(
    Cases, GetValuesTest,
    testing::Values(
        GetValuesCase{"InsideFirst", 1, 3, {10, 20, 30}, 0, R::ioOk, 100.0},
        GetValuesCase{"SecondExactly", 7, 3, {70, 80, 90}, 0, R::ioPartialOk, 200.0},
        // The failure of the second block speaks for the whole request, and the stamp of the
        // older block: values read at different times are no fresher than the oldest.
        GetValuesCase{"AcrossGap", 3, 6, {30, 40, U, U, 70, 80}, -1, R::ioPartialOk, 100.0},
        GetValuesCase{"GapOnly", 5, 2, {U, U}, -1, R::ioNullDriver, 1.0},
        GetValuesCase{"PastLastBlock", 10, 3, {U, U, U}, -1, R::ioNullDriver, 1.0},
        // Coverage is measured against the caller's array, not Len.
        GetValuesCase{"LenShorterThanValues", 0, 2, {0, 10, U, U}, -1, R::ioOk, 100.0},
        GetValuesCase{"LenLongerThanValues", 0, 10, {0, 10, 20}, 0, R::ioOk, 100.0},
        GetValuesCase{"LenZero", 1, 0, {U, U}, -1, R::ioNullDriver, 1.0},
        GetValuesCase{"NearTopOfUnsignedRange", 0xFFFFFFFF, 1, {U}, -1, R::ioNullDriver, 1.0}),
    CaseName<GetValuesCase>);

// What a request across both blocks answers, by what each block last heard.
struct AcrossBlocksCase {
    std::string Name;
    R First;  // ioNone: never read
    R Second;
    R Expected;
};

class AcrossBlocks : public TwoBlockImage, public testing::TestWithParam<AcrossBlocksCase> {
protected:
    // ioOk stores a read, any other failure is stored as a fault, and ioNone leaves the block
    // unread.
    void Answer(uint32_t AdrStart, uint32_t Count, R Result) {
        if (Result == R::ioOk) {
            M.SetValues(AdrStart, Count, 1, std::vector<double>(Count, 1.0), R::ioOk);
        } else if (Result != R::ioNone) {
            M.SetFault(AdrStart, Count, 1, Result);
        }
    }
};

TEST_P(AcrossBlocks, TheFirstFailureThenNotReadYetThenGood) {
    const AcrossBlocksCase& c = GetParam();
    Answer(0, 5, c.First);
    Answer(7, 3, c.Second);
    // The older stamp is on the second block, so the stamp cannot simply be taken from the first
    // block.
    First().SetLastUpdate(200.0);
    Second().SetLastUpdate(100.0);
    std::vector<double> values(10);
    R result = R::ioNullDriver;
    TDateTime stamp = 1.0;

    M.GetValues(0, 10, 1, values, result, stamp);

    EXPECT_EQ(result, c.Expected);
    EXPECT_EQ(stamp, 100.0) << "the older of the two";
}

// The first failure in address order decides. With no failure, an unread block makes ioNone, and
// only two good blocks give ioOk.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcrossBlocks,
    testing::Values(
        AcrossBlocksCase{"BothGood", R::ioOk, R::ioOk, R::ioOk},
        AcrossBlocksCase{"SecondFailed", R::ioOk, R::ioTimeOut, R::ioTimeOut},
        AcrossBlocksCase{"FirstFailureWins", R::ioCommError, R::ioTimeOut, R::ioCommError},
        AcrossBlocksCase{"SecondNeverRead", R::ioOk, R::ioNone, R::ioNone},
        AcrossBlocksCase{"FailureBeforeNotRead", R::ioNone, R::ioTimeOut, R::ioTimeOut}),
    CaseName<AcrossBlocksCase>);

// Tags on 0 .. 123 and 125 .. 126 read in blocks of at most 125 addresses; then a two-register
// tag joins at 124 .. 125. Its first register was never read, though the block holding it was.
TEST(PLCMemoryManager, AValueHalfReadIsNotReadYet) {
    TPLCMemoryManager m;
    // Addresses 0 .. 123 and 125 .. 126 together would span 127 addresses, over the limit of 125,
    // so they form two blocks.
    m.SetBlockSpan(125);
    m.AddAddress(0, 124, 1, 1000);
    m.AddAddress(125, 2, 1, 1000);
    auto readAll = [&m] {
        for (const auto& [first, last] : BlockSpans(m)) {
            std::vector<double> values;
            for (int32_t a = first; a <= last; ++a) values.push_back(1000.0 + a);
            // Size 0: the vector decides how many values are stored, here the whole block with its
            // holes.
            m.SetValues(static_cast<uint32_t>(first), 0, 1, values, R::ioOk);
        }
    };
    readAll();

    // Address 124 joins 0 .. 123, reaching exactly 125 addresses. It was never in a block before,
    // so it holds no read.
    m.AddAddress(124, 2, 1, 1000);

    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 124}, {125, 126}}));
    std::vector<double> values(2, -1.0);
    R result = R::ioDriverError;
    TDateTime stamp = 0.0;
    m.GetValues(124, 2, 1, values, result, stamp);
    // Half the request lies in an unread address, so the whole request is reported as not read
    // yet.
    EXPECT_EQ(result, R::ioNone);
    readAll();
    // After a read of both blocks, the pair 124 .. 125 is good.
    m.GetValues(124, 2, 1, values, result, stamp);
    EXPECT_EQ(result, R::ioOk);
    EXPECT_EQ(values, (std::vector<double>{1124, 1125}));
}

// A confirmed write leaves its values in the image, counted as read, and nothing else: whether
// the reads of the block go well, and when one last did, is still what the reads said.
TEST(PLCMemoryManager, AWriteStoresValuesNotTheOutcomeOfReads) {
    struct Case {
        const char* Name;
        R LastRead;  // ioNone: never read
        R Expected;
    };
    const Case cases[] = {
        {"reads fail", R::ioTimeOut, R::ioTimeOut},
        {"never read", R::ioNone, R::ioNone},
        {"read well", R::ioOk, R::ioOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLCMemoryManager m;
        // Each case starts its own image, with a good read, a timed-out one or none.
        m.AddAddress(0, 2, 1, 1000);
        if (c.LastRead == R::ioOk) m.SetValues(0, 2, 1, std::vector<double>{1, 2}, R::ioOk);
        if (c.LastRead == R::ioTimeOut) m.SetFault(0, 2, 1, R::ioTimeOut);
        // Address 2 joins after the read: only the write gives it a value.
        m.AddAddress(2, 1, 1, 1000);
        TRegisterRange& block = *m.Blocks.at(0);
        block.SetLastUpdate(100.0);
        // Counters, stamp and answer number before the write, to compare after it.
        const uint32_t readsOk = block.ReadSuccess();
        const uint32_t readFaults = block.ReadFaults();
        const uint64_t answer = block.Answer();

        EXPECT_EQ(m.StoreWritten(2, std::vector<double>{42}), 0);

        EXPECT_EQ(block.LastUpdate(), 100.0);
        // LastError still shows the outcome of the last read, not of the write.
        EXPECT_EQ(block.LastError, c.LastRead);
        EXPECT_EQ(block.ReadSuccess(), readsOk);
        EXPECT_EQ(block.ReadFaults(), readFaults);
        EXPECT_EQ(block.Answer(), answer);
        std::vector<double> value{-1.0};
        R result = R::ioDriverError;
        TDateTime stamp = 0.0;
        m.GetValues(2, 1, 1, value, result, stamp);
        EXPECT_EQ(value[0], 42.0);
        // The value is the written 42, while the result is still whatever the reads last said,
        // ioNone for a block never read.
        EXPECT_EQ(result, c.Expected);
    }
}

// Blocks 0 .. 4 and 7 .. 9.
TEST(PLCMemoryManager, EveryAnswerStoredTakesTheNextNumber) {
    TPLCMemoryManager m;
    m.SetHoleSize(1);
    m.AddAddress(0, 5, 1, 1000);
    m.AddAddress(7, 3, 1, 1000);
    // The number of each block's last answer, 0 for none.
    auto answers = [&m] {
        std::vector<uint64_t> list;
        for (const auto& block : m.Blocks) list.push_back(block->Answer());
        return list;
    };
    auto newestOf = [&m](uint32_t AdrStart, uint32_t Len) {
        std::vector<double> values(Len);
        R result = R::ioNone;
        TDateTime stamp = 0.0;
        uint64_t answer = 99;
        // Starts at 99, so a call that finds no block leaves it visibly untouched.
        m.GetValuesAndAnswer(AdrStart, Len, values, result, stamp, answer);
        return answer;
    };
    // No answer yet: 0 for both blocks, and the query over 0 .. 9 reports 0. Addresses 5 .. 6 lie
    // in no block, so 99 stays.
    EXPECT_EQ(answers(), (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(newestOf(0, 10), 0u);
    EXPECT_EQ(newestOf(5, 2), 99u) << "no block read: left alone";

    m.SetValues(0, 5, 1, std::vector<double>(5, 1.0), R::ioOk);
    m.SetFault(7, 3, 1, R::ioTimeOut);
    // The read takes number 1 and the fault number 2.
    EXPECT_EQ(answers(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(newestOf(0, 5), 1u);
    // The range 3 .. 8 reaches both blocks, and the newer answer, 2, is reported.
    EXPECT_EQ(newestOf(3, 6), 2u);
    // One answer reaching two blocks is one number; a write is no answer.
    m.SetValues(0, 10, 1, std::vector<double>(10, 2.0), R::ioOk);
    m.StoreWritten(8, std::vector<double>{5.0});
    // The read of 0 .. 9 is one answer, number 3, for both blocks; the write that follows takes no
    // number.
    EXPECT_EQ(answers(), (std::vector<uint64_t>{3, 3}));
    m.SetFault(8, 1, 1, R::ioTimeOut);
    EXPECT_EQ(answers(), (std::vector<uint64_t>{3, 4}));

    // A regrouping: a block made of others takes the newest of their numbers; a block of
    // addresses new to the image has had no answer.
    m.AddAddress(5, 2, 1, 1000);
    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 9}}));
    EXPECT_EQ(answers(), (std::vector<uint64_t>{4}));
    m.RemoveAddress(3, 4, 1);
    m.AddAddress(20, 1, 1, 1000);
    ASSERT_EQ(BlockSpans(m), (std::vector<Span>{{0, 2}, {7, 9}, {20, 20}}));
    // Blocks 0 .. 2 and 7 .. 9 come from the block numbered 4 and keep that number; 20 is new and
    // has 0.
    EXPECT_EQ(answers(), (std::vector<uint64_t>{4, 4, 0}));
}

struct SetFaultCase {
    std::string Name;
    uint32_t AdrStart;
    uint32_t Len;
    uint32_t RegSize;
    // Whether the fault must reach block 0 .. 4 and block 7 .. 9, respectively.
    bool FirstTouched;
    bool SecondTouched;
};

class SetFaultTest : public TwoBlockImage, public testing::TestWithParam<SetFaultCase> {};

TEST_P(SetFaultTest, CountsAFaultOnEveryOverlappingBlock) {
    const SetFaultCase& c = GetParam();
    // Both blocks read well first and are then stamped 1.0, so a fault that changed values, stamps
    // or success counts would show.
    M.SetValues(0, 10, 1, std::vector<double>(10, 5.0), R::ioOk);
    for (auto& block : M.Blocks) {
        block->SetLastUpdate(1.0);
    }

    M.SetFault(c.AdrStart, c.Len, c.RegSize, R::ioTimeOut);

    for (TRegisterRange* block : {&First(), &Second()}) {
        const bool touched = block == &First() ? c.FirstTouched : c.SecondTouched;
        SCOPED_TRACE(block->AddressStart());
        EXPECT_EQ(block->ReadFaults(), touched ? 1u : 0u);
        EXPECT_EQ(block->LastError, touched ? R::ioTimeOut : R::ioOk);
        EXPECT_EQ(block->ReadSuccess(), 1u);
        EXPECT_EQ(block->LastUpdate(), 1.0);
        EXPECT_EQ(block->GetValue(0), 5.0);
    }
}

// RegSizeWidensTheRange sends four values of two addresses, covering 0 .. 7, so 7 .. 9 is reached
// too. In ProductBeyond32Bits, 0xFFFFFFFF times 0xFFFFFFFF is 1 modulo 2^32, which would reach the
// first block alone; both must be reached.
INSTANTIATE_TEST_SUITE_P(Cases, SetFaultTest,
                         testing::Values(SetFaultCase{"AcrossGap", 3, 5, 1, true, true},
                                         SetFaultCase{"RegSizeWidensTheRange", 0, 4, 2, true, true},
                                         SetFaultCase{"GapOnly", 5, 2, 1, false, false},
                                         SetFaultCase{"LastAddress", 9, 1, 1, false, true},
                                         SetFaultCase{"Empty", 2, 0, 1, false, false},
                                         SetFaultCase{"ProductBeyond32Bits", 0, 0xFFFFFFFF,
                                                      0xFFFFFFFF, true, true}),
                         CaseName<SetFaultCase>);

// TwoBlockImage gives the image, and testing::Test makes it a fixture for TEST_F.
class CounterLimit : public TwoBlockImage, public testing::Test {};

TEST_F(CounterLimit, CountersStopAtTheTopInsteadOfWrapping) {
    constexpr uint32_t top = std::numeric_limits<uint32_t>::max();
    // Both counters start at the top; one more read and one more fault must leave them there.
    First().SetReadOK(top);
    First().SetReadFault(top);
    M.SetValues(0, 1, 1, std::vector<double>{1.0}, R::ioOk);
    M.SetFault(0, 1, 1, R::ioTimeOut);
    EXPECT_EQ(First().ReadSuccess(), top);
    EXPECT_EQ(First().ReadFaults(), top);
}

}  // namespace
}  // namespace qorvil
