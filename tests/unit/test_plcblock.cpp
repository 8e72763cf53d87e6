/*
 * Checks TPLCBlock, a block of numeric elements, in two settings. With no protocol driver, every
 * write lands in memory at once and reports ioNullDriver. Linked to a TTestDriver over a
 * TMemoryPort with a running scan thread, scan reads and device confirmations drive the elements.
 * TBlockEvents hooks the block's four notifications and records them, and the assertions compare
 * its counters with exact numbers. Notifications and delayed deliveries run on a main-thread
 * queue, so each test drains or pumps that queue before checking what they did. The driver fixture
 * unlinks the block before draining at teardown.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "scada/tags/plcblock.h"
#include "testdriver.h"

namespace qorvil {
namespace {

using test::TMemoryPort;
using test::TTestDriver;

// What a block told its user.
struct TBlockEvents {
    // Exact counts matter here. A write must cause one change and repeated scans two or more
    // updates, so a duplicate notification shows up in these counters.
    int Changes = 0;
    int Updates = 0;
    int WriteOks = 0;
    std::vector<TArrayOfDouble> Delivered;  // delayed deliveries, in order

    void Change(TObject*) { ++Changes; }
    void Update(TObject*) { ++Updates; }
    void WriteOk(TObject*) { ++WriteOks; }
    // Stores a copy of Values as it stands when the queued delivery runs. This is what lets the
    // resize test below tell which element array each delivery saw.
    void Async(TObject*, const TArrayOfDouble& Values) { Delivered.push_back(Values); }

    // Binds each handler to this object. Only notifications fired after this call are counted,
    // which is why the fixtures size the block first.
    void Watch(TPLCBlock& Block) {
        Block.OnValueChangeLast = {this, &TBlockEvents::Change};
        Block.OnUpdate = {this, &TBlockEvents::Update};
        Block.OnWriteOK = {this, &TBlockEvents::WriteOk};
        Block.OnAsyncValueChange = {this, &TBlockEvents::Async};
    }
};

// --- without a driver the block is a value held in memory ------------------------------------

class BlockWithoutDriver : public testing::Test {
protected:
    // Sized before Watch, so whatever the block reports while growing to five elements is not
    // counted, and each write case starts from zero changes.
    void SetUp() override {
        Block.SetSize(5);
        Events.Watch(Block);
    }
    // Runs whatever the test left queued on the main thread while Block and Events still exist, so
    // no queued delivery reaches them after the fixture is gone.
    void TearDown() override { test::DrainMainThread(); }

    // A null owner and no driver ever linked, so every write in this fixture takes the in-memory
    // path.
    TPLCBlock Block{nullptr};
    TBlockEvents Events;
};

// Elements is the whole five-element block after Write runs. Sync says which of the two
// write-status getters must hold ioNullDriver.
struct TWriteCase {
    std::string Name;
    std::function<void(TPLCBlock&)> Write;
    TArrayOfDouble Elements;
    bool Sync;  // answered as a synchronous write
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const TWriteCase& Case, std::ostream* Out) { *Out << Case.Name; }

class WriteWithoutDriver : public BlockWithoutDriver,
                           public testing::WithParamInterface<TWriteCase> {};

// Each case makes one write through its own entry point. The elements must equal the expected
// array at once, with exactly one change, no write counted as sent, and ioNullDriver as the status
// of that path.
TEST_P(WriteWithoutDriver, SetsExactlyTheWrittenElementsAndNotifiesOnce) {
    const TWriteCase& c = GetParam();
    c.Write(Block);
    EXPECT_EQ(Block.GetValues(), c.Elements);
    EXPECT_EQ(Events.Changes, 1);
    EXPECT_EQ(Block.CommWritesOk(), 0u);
    const TProtocolIOResult status =
        c.Sync ? Block.LastSyncWriteStatus() : Block.LastASyncWriteStatus();
    EXPECT_EQ(status, TProtocolIOResult::ioNullDriver);
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteWithoutDriver,
                         testing::Values(TWriteCase{"WriteAtOffset",
                                                    [](TPLCBlock& b) {
                                                        // Two values placed from element 3 of the five fill
                                                        // elements 3 and 4, giving {0, 0, 0, 1, 2}.
                                                        b.Write({1, 2}, 2, 3);
                                                    },
                                                    {0, 0, 0, 1, 2},
                                                    true},
                                         TWriteCase{"ScanWriteAtOffset",
                                                    [](TPLCBlock& b) {
                                                        b.ScanWrite({1, 2}, 2, 3);
                                                    },
                                                    {0, 0, 0, 1, 2},
                                                    false},
                                         TWriteCase{"ElementByScan",
                                                    [](TPLCBlock& b) { b.SetValue(4, 7); },
                                                    {0, 0, 0, 0, 7},
                                                    false},
                                         TWriteCase{"ElementSynchronously",
                                                    [](TPLCBlock& b) {
                                                        // Turning on synchronous writes is what makes this
                                                        // SetValue a synchronous write, unlike the scan
                                                        // write of the case before it.
                                                        b.SetSyncWrites(true);
                                                        b.SetValue(1, 7);
                                                    },
                                                    {0, 7, 0, 0, 0},
                                                    true},
                                         TWriteCase{"LeadingElements",
                                                    [](TPLCBlock& b) {
                                                        // Three values for a five-element block overwrite
                                                        // the leading three and leave elements 3 and 4 at
                                                        // zero.
                                                        b.SetValues({1, 2, 3});
                                                    },
                                                    {1, 2, 3, 0, 0},
                                                    false}),
                         [](const auto& info) { return info.param.Name; });

// With five elements the valid indices are 0 to 4. Index 5 is one past the end for both reading
// and writing, and six values overrun the block by one.
TEST_F(BlockWithoutDriver, IndexOutsideTheBlockIsRefusedAndNothingIsWritten) {
    const std::vector<std::function<void()>> outside = {
        [&] { Block.GetValue(5); },
        [&] { Block.SetValue(5, 1); },
        [&] {
            Block.SetValues({1, 2, 3, 4, 5, 6});
        },
    };
    for (const auto& access : outside) {
        try {
            access();
            // Reached only when an access returns normally; the loop goes on with the next access
            // either way.
            ADD_FAILURE() << "no exception";
        } catch (const ERangeError& e) {
            EXPECT_STREQ(e.what(), "Out of bounds!");
        }
    }
    // Checked after all three accesses, so an access that stored part of its values before
    // throwing would still fail here.
    EXPECT_EQ(Events.Changes, 0);
    EXPECT_FALSE(Block.Modified());
}

// SetSize(0) is ignored and the size stays 5. Growing to 7 keeps the five values and pads with
// zeros; shrinking to 2 keeps the first two.
TEST_F(BlockWithoutDriver, SizeKeepsElementsAndIgnoresZero) {
    Block.Write({1, 2, 3, 4, 5}, 5, 0);
    Block.SetSize(0);
    EXPECT_EQ(Block.Size(), 5u);
    Block.SetSize(7);
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{1, 2, 3, 4, 5, 0, 0}));
    Block.SetSize(2);
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{1, 2}));
}

TEST_F(BlockWithoutDriver, DelayedDeliverySharesTheElementsUntilTheSizeChanges) {
    Block.SetSize(2);
    Block.SetValue(0, 5);
    Block.SetValue(1, 6);
    test::DrainMainThread();
    // Both deliveries ran after the second change and show the elements as they were then.
    EXPECT_EQ(Events.Delivered, (std::vector<TArrayOfDouble>{{5, 6}, {5, 6}}));

    // Cleared so the second half compares only its own two deliveries.
    Events.Delivered.clear();
    Block.SetValue(0, 7);
    Block.SetSize(3);
    Block.SetValue(2, 8);
    test::DrainMainThread();
    // The first delivery kept the array of the old size; the resized block moved on.
    EXPECT_EQ(Events.Delivered, (std::vector<TArrayOfDouble>{{7, 6}, {7, 6, 8}}));
}

// Without a mapper, MapElements must throw Exception with this message. Once a mapper is set
// through the static SetElementMapper, MapElements must hand it the block and the owner the block
// was constructed with.
TEST(BlockElementMapper, WithoutAToolMappingIsRefusedWithOneItIsCalled) {
    TComponent form(nullptr);
    // Constructed with form as owner, which is what the mapper must report as Owner.
    auto* block = new TPLCBlock(&form);
    try {
        block->MapElements({}, {});
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "None element mapper tool has been assigned!");
    }

    TPLCBlock* mapped = nullptr;
    TComponent* owner = nullptr;
    // The generic lambda ignores the two mapping arguments and records only whom it was called
    // for.
    TPLCBlock::SetElementMapper([&](TPLCBlock* Block, TComponent* Owner, const auto&, const auto&) {
        mapped = Block;
        owner = Owner;
    });
    block->MapElements({}, {});
    // The mapper is set through a static function, so every block shares it, and this lambda
    // captures locals of the test by reference. It is therefore cleared before the checks, while
    // those locals are still alive.
    TPLCBlock::SetElementMapper(nullptr);
    EXPECT_EQ(mapped, block);
    EXPECT_EQ(owner, &form);
}

// --- with a driver over 16-bit device words, its threads running ------------------------------

class BlockOnDriver : public testing::Test {
protected:
    // Device word of element 0; SetDevice and Device add the element index to it.
    static constexpr uint32_t Address = 100;

    // The port is activated before the driver takes it. The block gets its address here but stays
    // unlinked, so each test sets size, refresh and scanning before SetProtocolDriver.
    void SetUp() override {
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
        Events.Watch(Block);
        Block.SetMemAddress(Address);
    }
    void TearDown() override {
        // A block scanned every millisecond would keep the main thread's queue busy for good.
        Block.SetProtocolDriver(nullptr);
        test::DrainMainThread();
    }

    // Puts Words at Address, Address + 1 and so on. If the scan thread stalls, the ASSERT inside
    // the wait stops only this helper, not the calling test.
    void SetDevice(const TArrayOfDouble& Words) {
        for (size_t i = 0; i < Words.size(); ++i) {
            Driver.SetDeviceWord(static_cast<int32_t>(Address + i), Words[i]);
        }
        // Two scan steps later the driver's cache holds the words.
        const int steps = Driver.ScanSteps();
        ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Driver.ScanSteps() >= steps + 2; }))
            << "the scan thread stopped stepping";
    }
    // Reads the driver's device word, not the block's element, so a test can see whether a write
    // reached the device.
    double Device(uint32_t Index) {
        return Driver.DeviceWord(static_cast<int32_t>(Address + Index));
    }
    // Linked but not scanned, so that only its own requests answer it.
    void LinkUnscanned() {
        Block.SetAutoRead(false);
        Block.SetProtocolDriver(&Driver);
    }

    TMemoryPort Port;
    TTestDriver Driver;
    TPLCBlock Block{nullptr};
    TBlockEvents Events;
};

// Two equal scans of {11, 12, 13, 14} each count as an update. Only the first makes a change,
// because the second brings the same values.
TEST_F(BlockOnDriver, RepeatedScansOfEqualWordsUpdateEveryTimeButChangeOnce) {
    SetDevice({11, 12, 13, 14});
    Block.SetSize(4);
    // A refresh period of one millisecond keeps scans coming while the queue is pumped.
    Block.SetRefreshTime(1);
    Block.SetProtocolDriver(&Driver);
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Events.Updates >= 2; }));
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{11, 12, 13, 14}));
    EXPECT_EQ(Events.Changes, 1);
    EXPECT_EQ(Block.LastASyncReadStatus(), TProtocolIOResult::ioOk);
}

// Address 900 holds no device words, so every scan read fails. After two failures there is still
// exactly one change, no update, and the elements stay zero.
TEST_F(BlockOnDriver, ScanReadOfMissingWordsFailsAndNotifiesOnlyTheFirstTime) {
    Block.SetSize(2);
    Block.SetRefreshTime(1);
    Block.SetMemAddress(900);  // nothing there
    Block.SetProtocolDriver(&Driver);
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Block.CommReadErrors() >= 2; }));
    EXPECT_EQ(Events.Changes, 1);
    EXPECT_EQ(Events.Updates, 0);
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{0, 0}));
}

// An asynchronous write does not touch the element at first: it keeps 13 and Modified stays true
// until the driver confirms. Then the element and device word 102 become 77, while neighbour 101
// keeps 12.
TEST_F(BlockOnDriver, ElementTakesTheWrittenValueOnlyWhenTheDeviceConfirms) {
    SetDevice({11, 12, 13, 14});
    Block.SetSize(4);
    LinkUnscanned();
    // The synchronous read loads {11, 12, 13, 14} first, so an element changed before confirmation
    // would show.
    Block.Read();
    Block.SetValue(2, 77);
    EXPECT_EQ(Block.GetValue(2), 13);
    EXPECT_TRUE(Block.Modified());
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Block.CommWritesOk() == 1; }));
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{11, 12, 77, 14}));
    EXPECT_EQ(Device(2), 77);
    EXPECT_EQ(Device(1), 12);
    EXPECT_FALSE(Block.Modified());
    EXPECT_EQ(Events.WriteOks, 1);
}

// The driver refuses every write with ioIllegalValue. The block must count one write error, keep
// 11 in element 0, stay modified, and report the refusal as its asynchronous write status.
TEST_F(BlockOnDriver, RefusedWriteCountsAFaultAndKeepsTheElement) {
    SetDevice({11, 12});
    Block.SetSize(2);
    LinkUnscanned();
    Block.Read();
    Driver.SetWriteResult(TProtocolIOResult::ioIllegalValue);
    Block.SetValue(0, 5);
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Block.CommWriteErrors() == 1; }));
    EXPECT_EQ(Block.GetValue(0), 11);
    EXPECT_TRUE(Block.Modified());
    EXPECT_EQ(Block.LastASyncWriteStatus(), TProtocolIOResult::ioIllegalValue);
}

// Byte elements sit two to a 16-bit word, low byte first, so three bytes need two words. 0x0201
// gives elements 1 and 2; 0x0403 gives 3 and a fourth byte the block drops.
TEST_F(BlockOnDriver, ByteElementsAreReadAndWrittenInsideTheirWords) {
    SetDevice({0x0201, 0x0403});
    Block.SetTagType(TTagType::pttByte);
    Block.SetSize(3);
    LinkUnscanned();
    ASSERT_EQ(Block.TagSizeOnProtocol(), 2);
    Block.Read();  // four bytes arrive, the block keeps three
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{1, 2, 3}));

    Block.SetSyncWrites(true);
    Block.SetValue(2, 9);  // the low byte of word 1; its high byte stays
    // 0x0403 with its low byte replaced by 9 is 0x0409, while word 0 stays 0x0201.
    EXPECT_EQ(Device(1), 0x0409);
    EXPECT_EQ(Device(0), 0x0201);
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{1, 2, 9}));

    Block.SetSyncWrites(false);
    Block.SetValue(1, 5);  // the high byte of word 0, through the scan thread
    // The asynchronous path ends when the confirmed value reaches the element. Word 0 then carries
    // 5 in its high byte: 0x0501.
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Block.GetValue(1) == 5; }));
    EXPECT_EQ(Device(0), 0x0501);
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{1, 5, 9}));
}

// With auto write off, SetValue takes the value into the element at once and fires WriteOK, but
// sends nothing: no write is counted as sent and the driver receives none.
TEST_F(BlockOnDriver, WithAutoWriteOffAWriteIsTakenAtOnceWithoutCounting) {
    Block.SetSize(2);
    LinkUnscanned();
    Block.SetAutoWrite(false);
    Block.SetValue(1, 5);
    EXPECT_EQ(Block.GetValues(), (TArrayOfDouble{0, 5}));
    EXPECT_EQ(Events.WriteOks, 1);
    EXPECT_EQ(Block.CommWritesOk(), 0u);
    EXPECT_EQ(Driver.Writes(), 0);
}

// 3e9 does not fit the element type, so SetValue throws ERangeError before reaching the driver,
// and the block is not marked modified.
TEST_F(BlockOnDriver, ValueTheElementTypeCannotHoldIsRefusedBeforeSending) {
    Block.SetTagType(TTagType::pttLongInt);
    LinkUnscanned();
    Block.SetSyncWrites(true);
    EXPECT_THROW(Block.SetValue(0, 3e9), ERangeError);
    EXPECT_EQ(Driver.Writes(), 0);
    EXPECT_FALSE(Block.Modified());
}

// Resizing a linked block must drop its tag from the driver and add it again at the new size of
// three words. A scan read afterwards fills all three elements.
TEST_F(BlockOnDriver, ResizingLeavesTheScanAndJoinsItAgain) {
    SetDevice({1, 2, 3});
    Block.SetProtocolDriver(&Driver);
    // Counted after linking, since linking itself adds the tag once.
    const int added = Driver.AddTagCalls();
    Block.SetSize(3);
    EXPECT_EQ(Driver.DelTagCalls(), 1);
    EXPECT_EQ(Driver.AddTagCalls(), added + 1);
    EXPECT_EQ(Block.TagSizeOnProtocol(), 3);
    Block.ScanRead();
    ASSERT_TRUE(test::PumpMainThreadUntil([&] {
        return Block.GetValues() == TArrayOfDouble{1, 2, 3};
    }));
}

}  // namespace
}  // namespace qorvil
