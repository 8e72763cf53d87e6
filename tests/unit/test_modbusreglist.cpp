/*
 * Tests for TMBRegList, which turns a '|'-separated register text into numeric tags and passes
 * them its station, functions, handlers and driver. The MBRegList fixture activates a memory port,
 * puts it under a test driver and gives the list three recording handlers and FreeOnDelete before
 * the driver. So every tag a test creates is owned by Owner and scanned by Driver. Parameterised
 * suites cover accepted and rejected register texts. The other tests cover how settings and
 * drivers spread to the tags, events through the scan thread and main-thread pump, Clear and
 * Delete ownership, lookup, and typed registers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/modbusreglist.h"
#include "common/exceptions.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "messageof.h"
#include "scada/tags/plcblock.h"
#include "testdriver.h"

namespace qorvil {
namespace {

using test::MessageOf;

// The window's notification handlers, recording what reaches them.
class THandlers {
public:
    // Stores a copy of Value with its sender, so a test can compare the array after the event has
    // returned.
    void AsyncValueChange(TObject* Sender, const TArrayOfDouble& Value) {
        AsyncValues.push_back({Sender, Value});
    }
    // Only the sender is kept; the vector's order is the order of delivery.
    void ValueChange(TObject* Sender) { Changed.push_back(Sender); }
    void Update(TObject* Sender) { Updated.push_back(Sender); }

    struct TAsyncValue {
        TObject* Sender;
        TArrayOfDouble Value;
    };
    // Each vector grows by one per call and is never cleared, so comparing whole vectors checks
    // both which tags fired and how often.
    std::vector<TAsyncValue> AsyncValues;
    std::vector<TObject*> Changed;
    std::vector<TObject*> Updated;
};

// A list configured as the window configures its dynamic list, on a running driver.
class MBRegList : public testing::Test {
protected:
    // No tag exists yet, so everything the tests later check on a tag comes from the list when
    // StartReadMBRegs creates it.
    void SetUp() override {
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
        List.SetOnAsyncValueChange(AsyncHandler);
        List.SetOnValueChange(ChangeHandler);
        List.SetOnUpdate(UpdateHandler);
        // With FreeOnDelete the list destroys the tags it drops; the Clear test shows the
        // difference when it is off.
        List.FreeOnDelete = true;
        List.SetProtocolDriver(&Driver);
    }
    // Owner is reset first so its tags go, then the main thread is drained for a millisecond while
    // Handlers is still alive.
    void TearDown() override {
        Owner.reset();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    // Reads addresses in list order, so a comparison checks order and duplicates as well as
    // membership.
    std::vector<uint32_t> Addresses() const {
        std::vector<uint32_t> addresses;
        for (int32_t i = 0; i < List.Count(); ++i) addresses.push_back(List.Items(i)->MemAddress());
        return addresses;
    }
    // Pointers for identity checks: equal vectors mean the same tag objects, not just tags at
    // equal addresses.
    std::vector<TPLCTag*> Items() const {
        std::vector<TPLCTag*> items;
        for (int32_t i = 0; i < List.Count(); ++i) items.push_back(List.Items(i));
        return items;
    }
    // A dynamic_cast to a reference throws std::bad_cast when the item is no TPLCTagNumber, so a
    // wrong item type fails the test instead of being misread.
    TPLCTagNumber& NumberAt(int32_t Index) const {
        return dynamic_cast<TPLCTagNumber&>(*List.Items(Index));
    }

    test::TMemoryPort Port;
    test::TTestDriver Driver;
    THandlers Handlers;
    // Built once and kept const, so a tag's handler can be compared with == against the very same
    // value.
    const TASyncValueChangeNotify AsyncHandler{&Handlers, &THandlers::AsyncValueChange};
    const TNotifyEvent ChangeHandler{&Handlers, &THandlers::ValueChange};
    const TNotifyEvent UpdateHandler{&Handlers, &THandlers::Update};
    // Owner owns every tag; its ComponentCount is how the tests count live tags.
    std::unique_ptr<TComponent> Owner = std::make_unique<TComponent>(nullptr);
    // Declared last, so List is destroyed before the Driver and Port it refers to.
    TMBRegList List;
};

TEST(MBRegListDefaults, StartEmptyWithStation247FunctionsThreeAndSixteenAndNoDriver) {
    const TMBRegList list;
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.PLCStation(), 247);
    EXPECT_EQ(list.MemReadFunction(), 3);
    EXPECT_EQ(list.MemWriteFunction(), 16);
    EXPECT_EQ(list.ProtocolDriver(), nullptr);
    EXPECT_FALSE(list.FreeOnDelete);
    EXPECT_FALSE(list.OnAsyncValueChange());
}

// The fixture never sets an update time, so the 1000 each tag carries comes from the list itself.
TEST_F(MBRegList, EachRegisterBecomesATagWithTheListsSettings) {
    List.SetPLCStation(9);
    List.StartReadMBRegs("10|11|12", Owner.get(), false);
    ASSERT_EQ(Addresses(), (std::vector<uint32_t>{10, 11, 12}));
    for (int32_t i = 0; i < List.Count(); ++i) {
        const TPLCTagNumber& tag = NumberAt(i);
        EXPECT_EQ(tag.PLCStation(), 9u);
        EXPECT_EQ(tag.MemReadFunction(), 3u);
        EXPECT_EQ(tag.MemWriteFunction(), 16u);
        EXPECT_EQ(tag.ProtocolDriver(), &Driver);
        EXPECT_TRUE(Driver.IsMyTag(&tag)) << "registered for scanning";
        EXPECT_EQ(tag.UpdateTime(), 1000);
        EXPECT_EQ(tag.Owner(), Owner.get());
        EXPECT_TRUE(tag.OnAsyncValueChange == AsyncHandler);
        EXPECT_TRUE(tag.OnValueChangeLast == ChangeHandler);
        EXPECT_TRUE(tag.OnUpdate == UpdateHandler);
    }
    EXPECT_EQ(Driver.TagCount(), 3);
}

// Addresses is the list expected after applying Cfg to the tags for 10 and 11; Append decides
// whether those two stay.
struct TFillCase {
    const char* Name;
    const char* Cfg;
    bool Append;
    std::vector<uint32_t> Addresses;
};

class MBRegListFill : public MBRegList, public testing::WithParamInterface<TFillCase> {};

// Starting from a list that follows 10 and 11.
TEST_P(MBRegListFill, FollowsExactlyTheListedRegisters) {
    List.StartReadMBRegs("10|11", Owner.get(), false);
    // Kept so appending can be shown to keep the same tag objects, not new tags at the same
    // addresses.
    const std::vector<TPLCTag*> before = Items();
    List.StartReadMBRegs(GetParam().Cfg, Owner.get(), GetParam().Append);
    EXPECT_EQ(Addresses(), GetParam().Addresses);
    // Both counts matching the list means each replaced tag was taken out of scanning and also
    // destroyed.
    EXPECT_EQ(Driver.TagCount(), List.Count()) << "released tags left the driver";
    EXPECT_EQ(Owner->ComponentCount(), List.Count()) << "replaced tags were released";
    if (GetParam().Append) {
        EXPECT_EQ(List.Items(0), before[0]);
        EXPECT_EQ(List.Items(1), before[1]);
    }
}

// A trailing delimiter adds nothing, an empty text empties the list when replacing and changes
// nothing when appending, a repeated register gives two tags, a sign and leading zeros parse as
// decimal, and 65535 is the highest register accepted.
INSTANTIATE_TEST_SUITE_P(
    MBRegList, MBRegListFill,
    testing::Values(TFillCase{"Replace", "7", false, {7}},
                    TFillCase{"TrailingDelimiter", "20|21|", false, {20, 21}},
                    TFillCase{"EmptyTextEmpties", "", false, {}},
                    TFillCase{"RepeatedRegisterGivesTwoTags", "5|5", false, {5, 5}},
                    TFillCase{"SignAndLeadingZeros", "+3|007|0", false, {3, 7, 0}},
                    TFillCase{"HighestRegister", "65535", false, {65535}},
                    TFillCase{"Append", "20", true, {10, 11, 20}},
                    TFillCase{"AppendNothing", "", true, {10, 11}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Part is the piece of Cfg the error message quotes, empty for an empty piece between delimiters.
struct TInvalidCase {
    const char* Name;
    const char* Cfg;
    const char* Part;
};

class MBRegListInvalid : public MBRegList, public testing::WithParamInterface<TInvalidCase> {};

// Unchanged tags, owner, driver contents and call counts after every failure show that the whole
// text is checked before any tag is created or removed.
TEST_P(MBRegListInvalid, IsRejectedWholeBeforeAnythingChanges) {
    List.StartReadMBRegs("1|2", Owner.get(), false);
    const std::vector<TPLCTag*> before = Items();
    // Call counts catch a tag that was added and removed again, which TagCount alone would miss.
    const int added = Driver.AddTagCalls();
    const int removed = Driver.DelTagCalls();
    // Replacing and appending must both fail with the same message.
    for (bool append : {false, true}) {
        EXPECT_EQ(MessageOf([&] { List.StartReadMBRegs(GetParam().Cfg, Owner.get(), append); }),
                  std::string("Invalid register list: \"") + GetParam().Part + "\"")
            << "append " << append;
    }
    EXPECT_EQ(Items(), before);
    EXPECT_EQ(Owner->ComponentCount(), 2) << "no stray tag";
    EXPECT_EQ(Driver.TagCount(), 2);
    EXPECT_EQ(Driver.AddTagCalls(), added);
    EXPECT_EQ(Driver.DelTagCalls(), removed);
}

// A leading, middle or lone delimiter gives an empty part, unlike the accepted trailing one.
// 2147483648 is past a signed 32-bit value and 65536 past the address space. A leading blank is
// not trimmed. An f32 at 65535 needs a register beyond it. A coil takes no type. The message
// quotes the first bad part, as x1 in 10|11|x1.
INSTANTIATE_TEST_SUITE_P(
    MBRegList, MBRegListInvalid,
    testing::Values(
        TInvalidCase{"EmptyMiddlePart", "10||11", ""}, TInvalidCase{"EmptyFirstPart", "|10", ""},
        TInvalidCase{"OnlyADelimiter", "|", ""}, TInvalidCase{"Letters", "10|11|x1", "x1"},
        TInvalidCase{"Negative", "10|-1", "-1"},
        TInvalidCase{"BeyondRange", "10|2147483648", "2147483648"},
        TInvalidCase{"Blank", "10| 11", " 11"}, TInvalidCase{"Fraction", "1.5", "1.5"},
        TInvalidCase{"BeyondAddressSpace", "10|65536", "65536"},
        TInvalidCase{"TypedPastTheEnd", "hr:65535:f32", "hr:65535:f32"},
        TInvalidCase{"TypeOfACoil", "co:1|co:2:u16", "co:2:u16"},
        TInvalidCase{"UnknownArea", "xx:1", "xx:1"}, TInvalidCase{"Quote", "10|\"", "\""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// New station and functions reach both the two tags already held and the one appended afterward.
TEST_F(MBRegList, SettingsReachTheTagsHeldAndTheTagsAddedLater) {
    List.StartReadMBRegs("10|11", Owner.get(), false);
    List.SetPLCStation(5);
    List.SetMemReadFunction(4);
    List.SetMemWriteFunction(6);
    List.StartReadMBRegs("12", Owner.get(), true);
    ASSERT_EQ(List.Count(), 3);
    for (int32_t i = 0; i < List.Count(); ++i) {
        const TPLCTagNumber& tag = NumberAt(i);
        EXPECT_EQ(tag.PLCStation(), 5u) << i;
        EXPECT_EQ(tag.MemReadFunction(), 4u) << i;
        EXPECT_EQ(tag.MemWriteFunction(), 6u) << i;
        EXPECT_TRUE(Driver.IsMyTag(&tag)) << "re-registered after the change, " << i;
    }
}

// Setting handlers after a tag exists rewires that tag, not only later ones.
TEST_F(MBRegList, HandlersReachTheTagsHeld) {
    List.StartReadMBRegs("10", Owner.get(), false);
    THandlers other;
    const TASyncValueChangeNotify async{&other, &THandlers::AsyncValueChange};
    const TNotifyEvent change{&other, &THandlers::ValueChange};
    const TNotifyEvent update{&other, &THandlers::Update};
    List.SetOnAsyncValueChange(async);
    List.SetOnValueChange(change);
    List.SetOnUpdate(update);
    EXPECT_TRUE(NumberAt(0).OnAsyncValueChange == async);
    EXPECT_TRUE(NumberAt(0).OnValueChangeLast == change);
    EXPECT_TRUE(NumberAt(0).OnUpdate == update);
    EXPECT_FALSE(NumberAt(0).OnValueChangeFirst) << "the first change event is not the list's";
}

// Another driver takes both tags from Driver; nullptr unregisters them, and tags appended while no
// driver is set get none.
TEST_F(MBRegList, SwitchingTheDriverMovesEveryTag) {
    List.StartReadMBRegs("10|11", Owner.get(), false);
    test::TTestDriver other;
    List.SetProtocolDriver(&other);
    EXPECT_EQ(Driver.TagCount(), 0);
    EXPECT_EQ(other.TagCount(), 2);
    EXPECT_EQ(NumberAt(1).ProtocolDriver(), &other);
    List.SetProtocolDriver(nullptr);
    EXPECT_EQ(other.TagCount(), 0);
    EXPECT_EQ(NumberAt(0).ProtocolDriver(), nullptr);
    List.StartReadMBRegs("12", Owner.get(), true);
    EXPECT_EQ(NumberAt(2).ProtocolDriver(), nullptr);
}

TEST_F(MBRegList, ATagFollowsItsRegisterThroughTheListsHandlers) {
    Driver.SetDeviceWord(10, 42);
    // The driver's cache holds the word once the scan thread has made two more steps.
    const int steps = Driver.ScanSteps();
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return Driver.ScanSteps() >= steps + 2; }))
        << "the scan thread stopped stepping";
    // The tag is created only once the cache holds 42, so its first update already carries that
    // value.
    List.StartReadMBRegs("10", Owner.get(), false);
    TObject* tag = List.Items(0);
    // The handlers run on the main thread, so the test pumps it until both the async value and the
    // update have arrived; the value change is expected exactly once.
    ASSERT_TRUE(test::PumpMainThreadUntil(
        [&] { return !Handlers.AsyncValues.empty() && !Handlers.Updated.empty(); }));
    EXPECT_EQ(Handlers.AsyncValues[0].Sender, tag);
    EXPECT_EQ(Handlers.AsyncValues[0].Value, TArrayOfDouble{42});
    EXPECT_EQ(Handlers.Changed, std::vector<TObject*>{tag});
    EXPECT_EQ(Handlers.Updated, std::vector<TObject*>{tag});
}

// With FreeOnDelete off, Clear only empties the list and both tags stay owned and scanned. With it
// on, the second Clear destroys just the three tags 12 to 14, so Owner and Driver go from five
// back to two.
TEST_F(MBRegList, ClearReleasesTheTagsOnlyWithFreeOnDelete) {
    List.FreeOnDelete = false;
    List.StartReadMBRegs("10|11", Owner.get(), false);
    List.Clear();
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(Owner->ComponentCount(), 2) << "the tags stay alive";
    EXPECT_EQ(Driver.TagCount(), 2) << "and scanned";

    List.FreeOnDelete = true;
    List.StartReadMBRegs("12|13|14", Owner.get(), true);
    List.Clear();
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(Owner->ComponentCount(), 2) << "only the three tags of the list were released";
    EXPECT_EQ(Driver.TagCount(), 2) << "and they left the driver";
}

// Delete destroys the removed tag even with FreeOnDelete off, so Owner and Driver drop from three
// to two. Index 2 is then past the end and -1 is negative, both giving ERangeError, and the failed
// calls leave the count at 2.
TEST_F(MBRegList, DeleteAlwaysReleasesItsTag) {
    List.FreeOnDelete = false;
    List.StartReadMBRegs("10|11|12", Owner.get(), false);
    List.Delete(1);
    EXPECT_EQ(Addresses(), (std::vector<uint32_t>{10, 12}));
    EXPECT_EQ(Owner->ComponentCount(), 2);
    EXPECT_EQ(Driver.TagCount(), 2);
    EXPECT_THROW(List.Delete(2), ERangeError);
    EXPECT_THROW(List.Delete(-1), ERangeError);
    EXPECT_THROW(List.Items(2), ERangeError);
    EXPECT_EQ(List.Count(), 2);
}

TEST_F(MBRegList, LocateFindsTheFirstNumericTagOfTheRegister) {
    // A block at register 11 that the list holds but gives none of its settings to.
    auto* block = new TPLCBlock(Owner.get());
    block->SetMemAddress(11);
    // Unlike StartReadMBRegs, Add leaves the item's station and driver as they were.
    List.Add(block);
    EXPECT_EQ(block->PLCStation(), 0u);
    EXPECT_EQ(block->ProtocolDriver(), nullptr);
    List.StartReadMBRegs("10|11|11", Owner.get(), true);
    // The same bits as -1, read unsigned.
    auto* highest = new TPLCTagNumber(Owner.get());
    highest->SetMemAddress(0xFFFFFFFFu);
    List.Add(highest);

    // The list is block, 10, 11, 11, highest: the block at index 0 is passed over, and of the two
    // tags for 11 the first, index 2, is returned.
    EXPECT_EQ(List.LocateMBRegByAddr(11), List.Items(2));
    EXPECT_EQ(List.LocateMBRegByAddr(10), List.Items(1));
    EXPECT_EQ(List.LocateMBRegByAddr(12), nullptr);
    // Nothing is found for -1 although highest's address has the same bits, so a negative argument
    // does not match 0xFFFFFFFF.
    EXPECT_EQ(List.LocateMBRegByAddr(-1), nullptr);
}

// Each typed register reads with its area's function; a single register writes with the list's
// function, a wider value always with 16, a coil with 5, and inputs not at all.
TEST_F(MBRegList, TypedRegistersTakeTheirAreaTypeAndWordOrder) {
    // Write function 6 tells the cases apart: single registers take 6 from the list, while wider
    // values use 16.
    List.SetMemWriteFunction(6);
    // Words is TagSizeOnProtocol in registers and Write 0 marks an area with no write. Without ws,
    // an f32 swaps words and an f64 swaps both words and dwords; with ws, neither swap is set.
    const struct {
        const char* Text;
        uint32_t Read, Write;
        TTagType Type;
        bool SwapWords, SwapDWords;
        int32_t Words;
    } cases[] = {
        {"12", 3, 6, TTagType::pttDefault, false, false, 1},
        {"hr:12", 3, 6, TTagType::pttWord, false, false, 1},
        {"hr:13:i16", 3, 6, TTagType::pttSmallInt, false, false, 1},
        {"hr:14:f32", 3, 16, TTagType::pttFloat, true, false, 2},
        {"hr:16:u32ws", 3, 16, TTagType::pttDWord, false, false, 2},
        {"ir:20:f64", 4, 0, TTagType::pttDouble, true, true, 4},
        {"ir:30:f64ws", 4, 0, TTagType::pttDouble, false, false, 4},
        {"co:5", 1, 5, TTagType::pttDefault, false, false, 1},
        {"di:6", 2, 0, TTagType::pttDefault, false, false, 1},
    };
    std::string cfg;
    // Every text is followed by '|', relying on the trailing delimiter being accepted.
    for (const auto& c : cases) cfg += std::string(c.Text) + "|";
    List.StartReadMBRegs(cfg, Owner.get(), false);
    ASSERT_EQ(List.Count(), static_cast<int32_t>(std::size(cases)));
    for (int32_t i = 0; i < List.Count(); ++i) {
        const auto& c = cases[i];
        const TPLCTagNumber& tag = NumberAt(i);
        EXPECT_EQ(tag.MemReadFunction(), c.Read) << c.Text;
        EXPECT_EQ(tag.MemWriteFunction(), c.Write) << c.Text;
        EXPECT_EQ(tag.TagType(), c.Type) << c.Text;
        EXPECT_EQ(tag.SwapWords(), c.SwapWords) << c.Text;
        EXPECT_EQ(tag.SwapDWords(), c.SwapDWords) << c.Text;
        EXPECT_EQ(tag.TagSizeOnProtocol(), c.Words) << c.Text;
        // The text read back must equal the text parsed, so area prefixes and type suffixes
        // round-trip exactly.
        EXPECT_EQ(List.RegisterTextOf(tag), c.Text) << c.Text;
    }
    // A later change of the list's functions keeps every typed register's own.
    List.SetMemWriteFunction(16);
    List.SetMemReadFunction(3);
    // Index 0 is the plain 12, which follows the list; index 7 is the coil and index 5 the first
    // input register, and both keep their own function.
    EXPECT_EQ(NumberAt(0).MemWriteFunction(), 16u);
    EXPECT_EQ(NumberAt(7).MemWriteFunction(), 5u);
    EXPECT_EQ(NumberAt(5).MemReadFunction(), 4u);
}

TEST_F(MBRegList, LocateFindsTheTagOfTheSameDeviceValueHoweverItIsWritten) {
    List.StartReadMBRegs("010|hr:11:f32|hr:13|co:13", Owner.get(), false);
    const auto locate = [this](const char* Text) {
        return List.LocateMBReg(*ParseRegisterAddress(Text));
    };
    // A leading zero, an hr prefix or a u16 type all find the plain 10. A different word order or
    // area finds nothing, and hr:13 and co:13 are separate tags.
    EXPECT_EQ(locate("10"), List.Items(0));
    EXPECT_EQ(locate("hr:10:u16"), List.Items(0));
    EXPECT_EQ(locate("hr:11:f32"), List.Items(1));
    EXPECT_EQ(locate("11"), nullptr) << "the first word of a single is no register of its own";
    EXPECT_EQ(locate("hr:11:f32ws"), nullptr);
    EXPECT_EQ(locate("13"), List.Items(2));
    EXPECT_EQ(locate("co:13"), List.Items(3));
    EXPECT_EQ(locate("di:13"), nullptr);
    // The leading zero of 010 is not kept.
    EXPECT_EQ(List.RegisterTextOf(NumberAt(0)), "10")
        << "plain numbers as the page always had them";
}

// The tags' own conversion: the device's high word first unless the text says "ws".
TEST_F(MBRegList, ASingleIsReadFromItsTwoRegistersInEitherWordOrder) {
    Driver.SetDeviceWord(10, 0x4040);  // 3.0f is 0x40400000
    Driver.SetDeviceWord(11, 0x0000);
    Driver.SetDeviceWord(20, 0x0000);
    Driver.SetDeviceWord(21, 0xC040);  // -3.0f, low word first
    // Registers 10 and 11 read high word first give 3.0; with ws, register 21 is the high word, so
    // 20 and 21 give -3.0.
    List.StartReadMBRegs("hr:10:f32|hr:20:f32ws", Owner.get(), false);
    // One update per tag is needed before both values can be read.
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return Handlers.Updated.size() >= 2; }));
    EXPECT_EQ(NumberAt(0).Value(), 3.0);
    EXPECT_EQ(NumberAt(1).Value(), -3.0);
}

TEST_F(MBRegList, DestroyingTheListLeavesTheTagsToTheirOwner) {
    auto list = std::make_unique<TMBRegList>();
    list->FreeOnDelete = true;
    list->SetProtocolDriver(&Driver);
    list->StartReadMBRegs("1|2", Owner.get(), false);
    // With FreeOnDelete on, destroying the list destroys no tag: Owner still holds both and Driver
    // still scans them.
    list.reset();
    EXPECT_EQ(Owner->ComponentCount(), 2);
    EXPECT_EQ(Driver.TagCount(), 2);

    // The other way round: the owner has released the tags before the list goes.
    list = std::make_unique<TMBRegList>();
    list->FreeOnDelete = true;
    list->StartReadMBRegs("3", Owner.get(), false);
    // Resetting Owner destroys all three tags, including the two left by the first list, so Driver
    // drops to zero. The second list never got a driver, and it must then be destroyed without
    // touching its destroyed tag.
    Owner.reset();
    EXPECT_EQ(Driver.TagCount(), 0);
    list.reset();
}

}  // namespace
}  // namespace qorvil
