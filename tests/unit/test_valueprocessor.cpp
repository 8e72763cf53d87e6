/*
 * Unit tests for scale processors, which turn an input value into an output value and back, and
 * for the queues that chain them. A plain TScaleProcessor passes values through unchanged and
 * keeps a fixed set of numeric properties checked by index. Each queue item points at one
 * processor, and that processor keeps a list of the items that use it. The tests check that this
 * two-way link stays in step when an item is reassigned or cleared, and when either side is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "messageof.h"
#include "scada/tags/valueprocessor.h"

namespace qorvil {
namespace {

// Processors with a formula, to show the direction and order in which a queue applies them.
class TGain final : public TScaleProcessor {
public:
    // Multiplies going in to out and divides coming back, so with gain 10, input 3 gives 30 and
    // output 50 gives 5.
    TGain(TComponent* AOwner, double Gain) : TScaleProcessor(AOwner), FGain(Gain) {}
    double SetInGetOut(TComponent*, double Input) override { return Input * FGain; }
    double SetOutGetIn(TComponent*, double Output) override { return Output / FGain; }

private:
    double FGain;
};

// Adds going out and subtracts coming back; mixed with TGain, the result depends on the order of
// the processors.
class TOffset final : public TScaleProcessor {
public:
    TOffset(TComponent* AOwner, double Offset) : TScaleProcessor(AOwner), FOffset(Offset) {}
    double SetInGetOut(TComponent*, double Input) override { return Input + FOffset; }
    double SetOutGetIn(TComponent*, double Output) override { return Output - FOffset; }

private:
    double FOffset;
};

using test::MessageOf;

// The base formula is the identity in both directions.
TEST(ScaleProcessor, PassesValuesThroughBothWays) {
    TScaleProcessor p(nullptr);
    p.SetInput(3);
    EXPECT_EQ(p.Output(), 3);
    p.SetOutput(4);
    EXPECT_EQ(p.Input(), 4);
}

TEST(ScaleProcessor, OutputAndInputGoThroughTheFormula) {
    TGain p(nullptr, 10);
    p.SetInput(3);
    EXPECT_EQ(p.Output(), 30);
    p.SetOutput(50);
    EXPECT_EQ(p.Input(), 5);
}

// Index 7 is accepted, while 8 and -1 throw ERangeError with the text "Out of bounds!".
TEST(ScaleProcessor, PropertiesStartAtZeroAndRefuseIndexesOutside) {
    TScaleProcessor p(nullptr);
    for (int32_t i = 0; i < TScaleProcessor::PropertyCount; ++i) EXPECT_EQ(p.GetProperty(i), 0);
    p.SetProperty(7, 2.5);
    EXPECT_EQ(p.GetProperty(7), 2.5);
    EXPECT_THROW(p.GetProperty(8), ERangeError);
    EXPECT_THROW(p.SetProperty(-1, 1), ERangeError);
    EXPECT_EQ(MessageOf([&] { p.GetProperty(TScaleProcessor::PropertyCount); }), "Out of bounds!");
}

// AddQueueItem takes any TObject and checks its type, so a bare TObject is rejected and the item
// list stays empty.
TEST(ScaleProcessor, RefusesAnObjectThatIsNoQueueItem) {
    TScaleProcessor p(nullptr);
    TObject notAnItem;
    EXPECT_EQ(MessageOf([&] { p.AddQueueItem(&notAnItem); }), "Invalid type!");
    EXPECT_TRUE(p.QueueItems().empty());
}

// ---------------------------------------------------------------------------------------------

class QueueItem : public testing::Test {
protected:
    // Queue is declared before Item because members initialise in declaration order, and Item's
    // initialiser already calls Queue.ScaleQueue().
    TScalesQueue Queue{nullptr};
    TScaleProcessor Processor{nullptr};
    TScaleQueueItem* Item = Queue.ScaleQueue().Add();
};

// SetScaleProcessor already registers the item, so the extra AddQueueItem must not add a second
// copy.
TEST_F(QueueItem, IsKnownToItsProcessorOnce) {
    Processor.SetName("Linear1");
    Item->SetScaleProcessor(&Processor);
    Processor.AddQueueItem(Item);
    EXPECT_EQ(Processor.QueueItems(), std::vector<TScaleQueueItem*>{Item});
    EXPECT_EQ(Item->DisplayName(), "Linear1");
}

TEST_F(QueueItem, ClearedLeavesTheProcessorAndShowsEmpty) {
    Item->SetScaleProcessor(&Processor);
    Item->SetScaleProcessor(nullptr);
    EXPECT_EQ(Item->DisplayName(), "Empty");
    EXPECT_TRUE(Processor.QueueItems().empty());
}

TEST_F(QueueItem, MovedToAnotherProcessorLeavesTheFirst) {
    TScaleProcessor second(nullptr);
    Item->SetScaleProcessor(&Processor);
    Item->SetScaleProcessor(&second);
    EXPECT_TRUE(Processor.QueueItems().empty());
    EXPECT_EQ(second.QueueItems(), std::vector<TScaleQueueItem*>{Item});
}

// The queue is itself a processor, but giving it to its own item is refused, and the earlier link
// stays.
TEST_F(QueueItem, RefusesTheQueueThatHoldsIt) {
    Item->SetScaleProcessor(&Processor);
    EXPECT_EQ(MessageOf([&] { Item->SetScaleProcessor(&Queue); }),
              "Impossible add the queue as a queue item!");
    EXPECT_EQ(Item->ScaleProcessor(), &Processor);
}

// Destroying a processor clears the pointer in every item that used it.
TEST_F(QueueItem, ForgetsAProcessorThatIsDestroyed) {
    auto doomed = std::make_unique<TScaleProcessor>(nullptr);
    Item->SetScaleProcessor(doomed.get());
    doomed.reset();
    EXPECT_EQ(Item->ScaleProcessor(), nullptr);
    EXPECT_EQ(Item->DisplayName(), "Empty");
}

// Destroying the queue destroys its items, and each item removes itself from its processor's list.
TEST_F(QueueItem, DestroyedWithItsQueueLeavesTheProcessor) {
    auto queue = std::make_unique<TScalesQueue>(nullptr);
    queue->ScaleQueue().Add()->SetScaleProcessor(&Processor);
    queue.reset();
    EXPECT_TRUE(Processor.QueueItems().empty());
}

// ---------------------------------------------------------------------------------------------

TEST(ScalesQueue, ReadsFirstToLastAndWritesBackLastToFirst) {
    TScalesQueue queue(nullptr);
    TGain gain(nullptr, 10);
    TOffset offset(nullptr, 5);
    queue.ScaleQueue().Add()->SetScaleProcessor(&gain);
    queue.ScaleQueue().Add();  // an empty item passes values through
    queue.ScaleQueue().Add()->SetScaleProcessor(&offset);

    EXPECT_EQ(queue.SetInGetOut(nullptr, 2), 25);  // 2 * 10 + 5
    EXPECT_EQ(queue.SetOutGetIn(nullptr, 25), 2);  // (25 - 5) / 10
    // Only indexes 0 to 2 exist after three Adds.
    EXPECT_THROW(queue.ScaleQueue().Items(3), ERangeError);
}

}  // namespace
}  // namespace qorvil
