#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/exceptions.h"
#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "probetag.h"
#include "scada/driver/protocoldriver.h"
#include "testdriver.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;
using test::TMemoryPort;
using test::TProbeTag;
using test::TTestDriver;

// Counts calls queued for the main thread, so that a test can hold the main thread back until a
// driver thread is known to wait for it.
class TQueuedCallCounter {
public:
    TQueuedCallCounter() {
        SetMainThreadWakeUpHook([this] { ++FCount; });
    }
    ~TQueuedCallCounter() { SetMainThreadWakeUpHook(nullptr); }
    void WaitFor(int N) const {
        EXPECT_TRUE(test::WaitWithoutPumping([&] { return FCount.load() >= N; }))
            << "fewer than " << N << " calls were queued";
    }
    int Count() const { return FCount.load(); }

private:
    std::atomic<int> FCount{0};
};

// Decides when the device exchanges of a port may go ahead: held ones wait for a pass. The
// port's hook shares the gate's state, so an exchange still arriving after the test body has
// ended finds it alive (and open).
class TExchangeGate {
public:
    explicit TExchangeGate(TMemoryPort& Port) : FState(std::make_shared<TState>()) {
        Port.SetOnWrite([state = FState] {
            std::unique_lock lock(state->Mutex);
            ++state->Arrived;
            state->Changed.notify_all();
            if (!state->Changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return state->Open || state->Passes > 0; })) {
                ADD_FAILURE() << "an exchange was held at the gate for good";
            }
            if (!state->Open) --state->Passes;
        });
    }
    ~TExchangeGate() { Open(); }
    TExchangeGate(const TExchangeGate&) = delete;
    TExchangeGate& operator=(const TExchangeGate&) = delete;

    // Waits until N exchanges in all have arrived at the gate.
    void WaitArrived(int N) {
        std::unique_lock lock(FState->Mutex);
        EXPECT_TRUE(FState->Changed.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return FState->Arrived >= N; }))
            << FState->Arrived << " of " << N << " exchanges arrived";
    }
    void Pass(int N) {
        std::lock_guard lock(FState->Mutex);
        FState->Passes += N;
        FState->Changed.notify_all();
    }
    void Open() {
        std::lock_guard lock(FState->Mutex);
        FState->Open = true;
        FState->Changed.notify_all();
    }

private:
    struct TState {
        std::mutex Mutex;
        std::condition_variable Changed;
        int Arrived = 0;
        int Passes = 0;
        bool Open = false;
    };
    std::shared_ptr<TState> FState;
};

std::vector<TTagCommand> Commands(const TProbeTag& Tag) {
    std::vector<TTagCommand> commands;
    for (const auto& a : Tag.Answers) commands.push_back(a.Command);
    return commands;
}

class DriverTest : public testing::Test {
protected:
    void SetUp() override {
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
    }
    void TearDown() override { test::DrainMainThread(); }

    // A tag that is not scanned cyclically, so that only its own requests answer it.
    void LinkUnscanned(TProbeTag& Tag, int32_t Address) {
        Tag.SetAutoRead(false);
        Tag.SetMemAddress(static_cast<uint32_t>(Address));
        Tag.SetProtocolDriver(&Driver);
    }

    TMemoryPort Port;
    TTestDriver Driver;
};

TEST_F(DriverTest, ScanReadIsAnsweredFromTheCacheInTheMainThread) {
    Driver.SetDeviceWord(10, 1234);
    TProbeTag tag;
    LinkUnscanned(tag, 10);
    const int steps = Driver.ScanSteps();
    // The cache holds word 10 once two scan steps have passed.
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return Driver.ScanSteps() >= steps + 2; }))
        << "the scan thread made no steps";
    tag.ScanRead();
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return !tag.Answers.empty(); }));
    const auto& answer = tag.Answers[0];
    EXPECT_EQ(answer.Command, TTagCommand::tcScanRead);
    EXPECT_EQ(answer.Result, TProtocolIOResult::ioOk);
    EXPECT_EQ(answer.Values, (TArrayOfDouble{1234}));
    EXPECT_TRUE(answer.InMainThread);
}

TEST_F(DriverTest, ScanWriteIsCarriedOutByTheScanThreadAndItsResultArrivesLater) {
    TProbeTag tag;
    LinkUnscanned(tag, 20);
    tag.ScanWrite({77}, 1, 0);
    EXPECT_TRUE(tag.Answers.empty());  // nothing until the main thread runs the hand-over
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return !tag.Answers.empty(); }));
    EXPECT_EQ(tag.Answers[0].Command, TTagCommand::tcScanWrite);
    EXPECT_EQ(tag.Answers[0].Result, TProtocolIOResult::ioOk);
    EXPECT_EQ(tag.Answers[0].Values, (TArrayOfDouble{77}));
    EXPECT_TRUE(tag.Answers[0].InMainThread);
    EXPECT_EQ(Driver.DeviceWord(20), 77);
}

TEST_F(DriverTest, WriteResultOvertakesScanReadsQueuedBeforeIt) {
    TProbeTag tag;
    LinkUnscanned(tag, 30);
    TQueuedCallCounter queued;
    tag.ScanRead();
    queued.WaitFor(1);  // the update thread now waits in the main thread with the first read
    tag.ScanRead();
    tag.ScanRead();
    tag.ScanWrite({5}, 1, 0);
    // The write is done, and handed on, once the scan thread has made a later scan step.
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return Driver.Writes() > 0; }))
        << "the write never reached the device";
    const int steps = Driver.ScanSteps();
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return Driver.ScanSteps() != steps; }))
        << "the scan thread made no step after the write";

    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return tag.Answers.size() == 4; }));
    EXPECT_EQ(Commands(tag),
              (std::vector<TTagCommand>{TTagCommand::tcScanRead, TTagCommand::tcScanWrite,
                                        TTagCommand::tcScanRead, TTagCommand::tcScanRead}));
}

TEST_F(DriverTest, RegisteredTagsGetCyclicUpdatesWithOffsetZeroInRegistrationOrder) {
    Driver.SetDeviceWord(1, 11);
    Driver.SetDeviceWord(2, 22);
    // Registered together, so that the first pass finds both due; the first registered holds
    // the higher address, so that the order of addresses cannot pass for that of registration.
    TProbeTag first;
    TProbeTag second;
    first.SetMemAddress(2);
    second.SetMemAddress(1);
    {
        TProtocolDriver::TMultipleTagsUpdate bracket(Driver);
        first.SetProtocolDriver(&Driver);
        second.SetProtocolDriver(&Driver);
    }
    // The device's words may reach the driver's cache only after a first update.
    ASSERT_TRUE(test::PumpMainThreadUntil([&] {
        return !first.Answers.empty() && first.Answers.back().Values == TArrayOfDouble{22} &&
               !second.Answers.empty() && second.Answers.back().Values == TArrayOfDouble{11};
    }));
    EXPECT_LT(first.Answers.front().Sequence, second.Answers.front().Sequence);
    for (const TProbeTag* tag : {&first, &second}) {
        for (const auto& a : tag->Answers) {
            EXPECT_EQ(a.Command, TTagCommand::tcScanRead);
            EXPECT_EQ(a.Offset, 0);
            EXPECT_TRUE(a.InMainThread);
        }
    }
}

TEST_F(DriverTest, ATagThatFailsItsUpdateDoesNotStarveTheTagsAfterIt) {
    // The faulty tag never takes an answer, so it is due in every pass, always ahead of the
    // healthy one.
    TProbeTag faulty;
    TProbeTag healthy;
    faulty.FailAnswers = true;
    faulty.SetProtocolDriver(&Driver);
    healthy.SetRefreshTime(10);
    healthy.SetMemAddress(1);
    healthy.SetProtocolDriver(&Driver);
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return healthy.Answers.size() >= 2; }));
}

TEST_F(DriverTest, ClosedPortGivesNoCyclicUpdates) {
    Port.SetActive(false);
    TProbeTag tag;
    tag.SetProtocolDriver(&Driver);
    test::DrainMainThread(100ms);
    EXPECT_TRUE(tag.Answers.empty());
    Port.SetActive(true);
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return !tag.Answers.empty(); }));
}

TEST_F(DriverTest, CyclicUpdateCollectedForATagRemovedBeforeDeliveryIsNotDelivered) {
    TProbeTag tag;
    TQueuedCallCounter queued;
    tag.SetProtocolDriver(&Driver);
    queued.WaitFor(1);  // collected; the delivery waits for the main thread
    tag.SetAutoRead(false);
    test::DrainMainThread();
    EXPECT_TRUE(tag.Answers.empty());
}

TEST_F(DriverTest, CyclicUpdateCollectedBeforeTheAddressChangedIsNotDelivered) {
    Driver.SetDeviceWord(1, 11);
    Driver.SetDeviceWord(5, 55);
    TProbeTag tag;
    tag.SetRefreshTime(10);
    tag.SetMemAddress(1);
    tag.SetProtocolDriver(&Driver);
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return !tag.Answers.empty(); }));
    const size_t before = tag.Answers.size();
    TQueuedCallCounter queued;
    queued.WaitFor(1);  // the next value of address 1 is collected; its delivery waits
    tag.SetMemAddress(5);
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return tag.Answers.size() > before; }));
    for (size_t i = before; i < tag.Answers.size(); ++i) {
        EXPECT_EQ(tag.Answers[i].Values, (TArrayOfDouble{55}));
    }
}

TEST_F(DriverTest, CyclicUpdateCollectedForADestroyedTagIsNotDelivered) {
    auto tag = std::make_unique<TProbeTag>();
    TQueuedCallCounter queued;
    tag->SetProtocolDriver(&Driver);
    queued.WaitFor(1);
    tag.reset();
    test::DrainMainThread();  // must not touch the freed tag
}

TEST_F(DriverTest, DestroyedTagGetsNoQueuedScanAnswers) {
    auto tag = std::make_unique<TProbeTag>();
    LinkUnscanned(*tag, 40);
    TQueuedCallCounter queued;
    tag->ScanRead();
    queued.WaitFor(1);  // the first read waits in the main thread's queue
    tag->ScanRead();
    tag->ScanWrite({1}, 1, 0);
    tag.reset();
    test::DrainMainThread(50ms);  // must not touch the freed tag
    // The write queued before the tag went is still carried out, only its answer is dropped.
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return Driver.DeviceWord(40) == 1; }));
}

TEST_F(DriverTest, DestroyedTagGetsNoResultOfTheWriteInProgress) {
    TExchangeGate gate(Port);
    auto tag = std::make_unique<TProbeTag>();
    LinkUnscanned(*tag, 50);
    gate.WaitArrived(1);  // a scan exchange waits at the gate
    tag->ScanWrite({9}, 1, 0);
    gate.Pass(1);
    // Writes go before the next scan step: the second exchange is the write.
    gate.WaitArrived(2);
    tag.reset();
    gate.Open();
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return Driver.Writes() > 0; }))
        << "the write never reached the device";
    const int steps = Driver.ScanSteps();
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return Driver.ScanSteps() != steps; }))
        << "the scan thread made no step after the write";
    test::DrainMainThread(50ms);          // must not touch the freed tag
    EXPECT_EQ(Driver.DeviceWord(50), 9);  // the device still got the write
}

// The page writes a register and switches screens at once: the write must still reach the
// device, only its answer has nobody to go to.
TEST_F(DriverTest, AWriteQueuedForATagThatLeavesIsStillCarriedOut) {
    enum class TLeave { Destroyed, DriverCleared };
    for (const TLeave leave : {TLeave::Destroyed, TLeave::DriverCleared}) {
        SCOPED_TRACE(leave == TLeave::Destroyed ? "destroyed" : "driver cleared");
        const int32_t address = leave == TLeave::Destroyed ? 90 : 91;
        TExchangeGate gate(Port);
        auto tag = std::make_unique<TProbeTag>();
        LinkUnscanned(*tag, address);
        gate.WaitArrived(1);  // a scan exchange holds the scan thread
        tag->ScanWrite({static_cast<double>(address)}, 1, 0);
        if (leave == TLeave::Destroyed) {
            tag.reset();
        } else {
            tag->SetProtocolDriver(nullptr);
        }
        gate.Open();
        EXPECT_TRUE(
            test::PumpMainThreadUntil([&] { return Driver.DeviceWord(address) == address; }));
        test::DrainMainThread();
        if (tag) {
            EXPECT_TRUE(tag->Answers.empty());
        }
    }
}

TEST_F(DriverTest, SynchronousReadAndWriteAnswerBeforeReturning) {
    Driver.SetDeviceWord(60, 6);
    TProbeTag tag;
    LinkUnscanned(tag, 60);
    tag.Read();
    ASSERT_EQ(tag.Answers.size(), 1U);
    EXPECT_EQ(tag.Answers[0].Command, TTagCommand::tcRead);
    EXPECT_EQ(tag.Answers[0].Values, (TArrayOfDouble{6}));
    tag.Write({8}, 1, 0);
    ASSERT_EQ(tag.Answers.size(), 2U);
    EXPECT_EQ(tag.Answers[1].Command, TTagCommand::tcWrite);
    EXPECT_EQ(tag.Answers[1].Result, TProtocolIOResult::ioOk);
    EXPECT_EQ(Driver.DeviceWord(60), 8);
}

TEST_F(DriverTest, ReadOnlyDriverRefusesWritesAtOnce) {
    TProbeTag tag;
    LinkUnscanned(tag, 70);
    Driver.SetReadOnly(true);
    tag.ScanWrite({1}, 1, 0);
    tag.Write({2}, 1, 0);
    ASSERT_EQ(tag.Answers.size(), 2U);
    EXPECT_EQ(tag.Answers[0].Command, TTagCommand::tcScanWrite);
    EXPECT_EQ(tag.Answers[0].Result, TProtocolIOResult::ioReadOnlyProtocol);
    EXPECT_EQ(tag.Answers[0].Values, (TArrayOfDouble{1}));
    EXPECT_EQ(tag.Answers[1].Command, TTagCommand::tcWrite);
    EXPECT_EQ(tag.Answers[1].Result, TProtocolIOResult::ioReadOnlyProtocol);
    EXPECT_EQ(Driver.Writes(), 0);
}

// A write queued while the driver loads would never be carried out: it is answered at once.
TEST_F(DriverTest, ALoadingDriverAnswersAScanWriteWithADriverError) {
    TProbeTag tag;
    LinkUnscanned(tag, 75);
    Driver.BeginLoading();
    tag.ScanWrite({3}, 1, 0);
    Driver.Loaded();
    ASSERT_EQ(tag.Answers.size(), 1U);
    EXPECT_EQ(tag.Answers[0].Command, TTagCommand::tcScanWrite);
    EXPECT_EQ(tag.Answers[0].Result, TProtocolIOResult::ioDriverError);
    EXPECT_EQ(tag.Answers[0].Values, (TArrayOfDouble{3}));
    test::DrainMainThread();
    EXPECT_EQ(Driver.Writes(), 0);
    EXPECT_EQ(tag.Answers.size(), 1U);
}

TEST_F(DriverTest, ScanRequestIdentifiersCountFromOne) {
    TProbeTag tag;
    LinkUnscanned(tag, 80);
    TTagRec rec;
    tag.BuildTagRec(rec, 0, 0);
    EXPECT_EQ(Driver.ScanRead(rec), 1U);
    EXPECT_EQ(Driver.ScanRead(rec), 2U);
    EXPECT_EQ(Driver.ScanWrite(rec, {1}), 1U);
}

TEST_F(DriverTest, RegistrationErrorsCarryTheirMessages) {
    TProbeTag tag;
    Driver.AddTag(&tag);
    try {
        Driver.AddTag(&tag);
        FAIL() << "registered twice";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "This Tag already linked with this protocol driver!");
    }
    EXPECT_EQ(Driver.TagCount(), 1);
    Driver.RemoveTag(&tag);
    Driver.RemoveTag(&tag);  // not registered: nothing
    EXPECT_EQ(Driver.TagCount(), 0);
    try {
        Driver.Tag(0);
        FAIL() << "no tag 0";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Out of bounds!");
    }
    class TPlainTag : public TTag {
    public:
        TPlainTag() : TTag(nullptr) {}
    } plain;
    try {
        Driver.AddTag(&plain);
        FAIL() << "a tag without the scan interface was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The IScanableTagInterface Interface isn't supported!");
    }
}

TEST_F(DriverTest, TheBaseHasNoTagBuilderNorAddressNotation) {
    TProbeTag tag;
    EXPECT_EQ(Driver.LiteralTagAddress(&tag, nullptr), "");
    EXPECT_FALSE(Driver.HasTabBuilderEditor());
    try {
        Driver.OpenTagEditor({}, {});
        FAIL() << "a tag builder opened";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "This protocol driver do not have a Tag Builder tool defined.");
    }
}

// A port hands a finished exchange back: the caller's packet gets a copy, its event is set.
TEST_F(DriverTest, APortsCallBackFillsTheWaitingPacketAndSetsItsEvent) {
    TIOPacket waiting;
    TCrossEvent done(true, false);
    TIOPacket finished;
    finished.PacketID = 7;
    finished.ReadIOResult = TIOResult::iorTimeOut;
    finished.BufferToRead = {1, 2, 3};
    finished.Received = 2;
    finished.Res1 = &done;
    finished.Res2 = &waiting;
    Driver.CommPortCallBack(finished);
    EXPECT_EQ(waiting.PacketID, 7U);
    EXPECT_EQ(waiting.ReadIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(waiting.BufferToRead, (BYTES{1, 2, 3}));
    EXPECT_EQ(waiting.Received, 2U);
    EXPECT_EQ(waiting.Res1, &done);
    EXPECT_EQ(done.WaitFor(0), TWaitResult::wrSignaled);

    // Neither field set: nothing to do. An object that is no event is not set.
    TIOPacket alone;
    Driver.CommPortCallBack(alone);
    TProbeTag notAnEvent;
    alone.Res1 = &notAnEvent;
    Driver.CommPortCallBack(alone);
}

TEST_F(DriverTest, DriverIDsFollowEachOther) {
    TTestDriver next;
    EXPECT_EQ(next.DriverID(), Driver.DriverID() + 1);
}

TEST_F(DriverTest, ChangingThePortReleasesTheOldPortsLock) {
    ASSERT_TRUE(Port.Lock(Driver.DriverID()));
    TMemoryPort other;
    Driver.SetCommPort(&other);
    EXPECT_FALSE(Port.Locked());
    EXPECT_EQ(Driver.CommunicationPort(), &other);
}

TEST_F(DriverTest, DestroyedPortIsLeftByItsDriver) {
    {
        TMemoryPort doomed;
        Driver.SetCommPort(&doomed);
    }
    EXPECT_EQ(Driver.CommunicationPort(), nullptr);
}

TEST_F(DriverTest, BulkBracketRegistersUnderOneLockAndReleasesOnFailure) {
    TProbeTag a;
    TProbeTag b;
    a.SetAutoRead(false);
    b.SetAutoRead(false);
    EXPECT_THROW(
        {
            TProtocolDriver::TMultipleTagsUpdate bulk(Driver);
            Driver.AddTag(&a);
            Driver.AddTag(&b);
            Driver.AddTag(&a);  // fails inside the bracket
        },
        Exception);
    EXPECT_EQ(Driver.TagCount(), 2);
    // The device loop runs again: the bracket let go of every lock.
    const int steps = Driver.ScanSteps();
    EXPECT_TRUE(test::WaitWithoutPumping([&] { return Driver.ScanSteps() != steps; }))
        << "the bracket left a lock held";
    Driver.RemoveTag(&a);
    Driver.RemoveTag(&b);
}

}  // namespace
}  // namespace qorvil
