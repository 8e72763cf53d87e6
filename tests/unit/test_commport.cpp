/*
 * Tests TCommPortDriver through TMemoryPort: exchanges and packet fields, the format of the I/O
 * log and exclusive use of its file, per-driver port locks under contention, and lock release
 * after an exception. It also covers the thread that events arrive in, driver linking and removal,
 * open and close state, and settings deferred during loading. TFakeDriver records port
 * notifications as a linked protocol driver would get them. TPortWatcher records the
 * application-level handlers. The fixture gives each test its own log file and drains queued
 * main-thread calls at teardown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/exceptions.h"
#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "scada/ports/commport.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;
using test::TMemoryPort;

// A protocol driver as far as a port sees one: it records which port events reached it, from
// which thread and with which sender, and unlinks itself when its port goes.
class TFakeDriver : public TComponent, public IPortDriverEventNotification {
public:
    // FWanted is handed back through NotifyThisEvents; the linking test shows that only the events
    // listed here reach the driver.
    explicit TFakeDriver(TNotifyThisEvents Wanted) : TComponent(nullptr), FWanted(Wanted) {}
    // FPort is cleared by DoPortRemoved when the port is destroyed first, so the destructor
    // unlinks only from a port that still exists.
    ~TFakeDriver() override {
        if (FPort != nullptr) FPort->DelProtocol(this);
    }

    // AddProtocol runs first, so FPort stays unset if it throws.
    void LinkTo(TCommPortDriver& Port) {
        Port.AddProtocol(this);
        FPort = &Port;
    }

    // The tests see events only through these three handlers, because the Do* overrides below
    // record nothing.
    TNotifyEvent GetPortOpenedEvent() override { return {this, &TFakeDriver::Opened}; }
    TNotifyEvent GetPortClosedEvent() override { return {this, &TFakeDriver::Closed}; }
    TNotifyEvent GetPortDisconnectedEvent() override { return {this, &TFakeDriver::Disconnected}; }
    TNotifyThisEvents NotifyThisEvents() override { return FWanted; }
    void DoPortOpened(TObject*) override {}
    void DoPortClosed(TObject*) override {}
    void DoPortDisconnected(TObject*) override {}
    // The port passes itself as Sender. Unlinking and clearing FPort here stops the destructor
    // from calling DelProtocol again. Removed lets a test check that each driver is told exactly
    // once.
    void DoPortRemoved(TObject* Sender) override {
        ++Removed;
        static_cast<TCommPortDriver*>(Sender)->DelProtocol(this);
        FPort = nullptr;
    }

    void Opened(TObject* Sender) { Record("opened", Sender); }
    void Closed(TObject* Sender) { Record("closed", Sender); }
    void Disconnected(TObject* Sender) { Record("disconnected", Sender); }

    std::vector<std::string> Events() {
        std::lock_guard lock(FMutex);
        return FEvents;
    }
    std::atomic<int> Removed{0};
    std::atomic<bool> RanInMainThread{false};
    std::atomic<bool> HadSender{false};

private:
    // Can run on any thread: the flags are atomic and the list is under FMutex. The flags are only
    // ever set, so one main-thread or non-null-sender call is enough to trip them.
    void Record(const char* What, TObject* Sender) {
        if (IsMainThread()) RanInMainThread = true;
        if (Sender != nullptr) HadSender = true;
        std::lock_guard lock(FMutex);
        FEvents.push_back(What);
    }

    TNotifyThisEvents FWanted;
    TCommPortDriver* FPort = nullptr;
    std::mutex FMutex;
    std::vector<std::string> FEvents;
};

// Application event handlers that note what reached them and in which thread.
class TPortWatcher {
public:
    // Takes over all six handler slots of the port, replacing any handler already there.
    explicit TPortWatcher(TCommPortDriver& Port) {
        Port.OnCommPortOpened = {this, &TPortWatcher::Opened};
        Port.OnCommPortOpenError = {this, &TPortWatcher::OpenError};
        Port.OnCommPortClosed = {this, &TPortWatcher::Closed};
        Port.OnCommPortDisconnected = {this, &TPortWatcher::Disconnected};
        Port.OnCommErrorReading = {this, &TPortWatcher::ReadError};
        Port.OnCommErrorWriting = {this, &TPortWatcher::WriteError};
    }
    std::vector<std::string> Events;
    bool AllInMainThread = true;

private:
    // Not locked. Tests read Events only after the handlers have run on the main thread or the
    // raising thread has been joined. AllInMainThread starts true and stays false once any handler
    // runs elsewhere.
    void Note(std::string What) {
        AllInMainThread = AllInMainThread && IsMainThread();
        Events.push_back(std::move(What));
    }
    void Opened(TObject*) { Note("opened"); }
    void OpenError(TObject*) { Note("open error"); }
    void Closed(TObject*) { Note("closed"); }
    void Disconnected(TObject*) { Note("disconnected"); }
    void ReadError(TIOResult e) { Note(std::string("read error ") + IOResultName(e)); }
    void WriteError(TIOResult e) { Note(std::string("write error ") + IOResultName(e)); }
};

// Binary mode keeps the \r\n line ends as written for the regex checks. A missing file gives an
// empty string.
std::string ReadFile(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CommPortTest : public testing::Test {
protected:
    // The name joins the process ID and the test name so concurrent runs and tests never share a
    // log. Removing it first keeps a leftover from being appended to.
    void SetUp() override {
        LogPath = std::filesystem::temp_directory_path() /
                  ("qorvil_commport_" + std::to_string(getpid()) + "_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        std::filesystem::remove(LogPath);
    }
    void TearDown() override {
        test::DrainMainThread();
        std::filesystem::remove(LogPath);
    }
    std::filesystem::path LogPath;
};

// A closed port returns ID 0, sends nothing, never calls the begin callback and leaves every
// packet field as it was.
TEST_F(CommPortTest, ExchangeOnAClosedPortReturnsZeroAndLeavesThePacketUntouched) {
    TMemoryPort port;
    TIOPacket packet;
    packet.PacketID = 77;
    packet.ReadIOResult = TIOResult::iorPortError;
    packet.BufferToRead = {9, 9};
    bool began = false;
    struct TBegin {
        bool& Flag;
        void Mark(TObject*) { Flag = true; }
    } onBegin{began};
    EXPECT_EQ(port.IOCommandSync(TIOCommand::iocWriteRead, 2, {1, 2}, 2, 1, 0, &packet,
                                 {&onBegin, &TBegin::Mark}),
              0U);
    EXPECT_EQ(packet.PacketID, 77U);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorPortError);
    EXPECT_EQ(packet.BufferToRead, (BYTES{9, 9}));
    EXPECT_FALSE(began);
    EXPECT_TRUE(port.Sent().empty());
}

// Packet IDs count from 1 per port, and any exchange, even iocNone, takes the next one, hence 2.
// Written and Received are byte counts, and the port's TX/RX totals match them.
TEST_F(CommPortTest, WriteThenReadFillsThePacketAndCountsBytes) {
    TMemoryPort port;
    port.SetActive(true);
    port.QueueReply({0xAA, 0xBB, 0xCC});
    TIOPacket packet;
    const uint32_t id =
        port.IOCommandSync(TIOCommand::iocWriteRead, 2, {0x01, 0x03}, 3, 1, 25, &packet);
    EXPECT_EQ(id, 1U);
    EXPECT_EQ(packet.PacketID, 1U);
    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.Written, 2U);
    EXPECT_EQ(packet.Received, 3U);
    EXPECT_EQ(packet.DelayBetweenCommand, 25);
    EXPECT_EQ(packet.BufferToRead, (BYTES{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(port.Sent(), (BYTES{0x01, 0x03}));
    EXPECT_EQ(port.TXBytes(), 2);
    EXPECT_EQ(port.RXBytes(), 3);
    EXPECT_EQ(port.IOCommandSync(TIOCommand::iocNone, 0, {}, 0, 1, 0), 2U);
}

// A failed write does not skip the read. The 2-byte reply to a 3-byte read gives iorTimeOut with
// Received 2. Each failure raises its own error event, and both go into the log, write first.
TEST_F(CommPortTest, FailedWriteStillReadsAndLogsTwoLinesWriteFirst) {
    TMemoryPort port;
    TPortWatcher watcher(port);
    port.SetLogFile(LogPath.string());
    port.SetLogActions(true);
    port.SetActive(true);
    port.SetWriteResult(TIOResult::iorPortError);
    port.QueueReply({0x01, 0x83});
    TIOPacket packet;
    port.IOCommandSync(TIOCommand::iocWriteRead, 2, {0x01, 0x03}, 3, 1, 0, &packet);
    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorPortError);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(packet.Received, 2U);
    EXPECT_EQ(watcher.Events, (std::vector<std::string>{"opened", "write error iorPortError",
                                                        "read error iorTimeOut"}));
    // Both failures cleared the device buffers.
    EXPECT_EQ(port.ClearCount(), 2);

    // Matches a stamp made of three letters, a dash, two digits, then a time with milliseconds.
    // The received line shows all 3 requested bytes, with the one never received as 00.
    const std::string stamp = R"([A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
    const std::regex expected(stamp +
                              ", iocWriteRead, Result=iorPortError, Written:    01 03 \r\n" +
                              stamp + ", iocWriteRead, Result=iorTimeOut, Received: 01 83 00 \r\n");
    const std::string log = ReadFile(LogPath);
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

// Receiving nothing for 7 expected bytes still logs all 7 as 00. Command names are padded to 12
// characters, the length of iocWriteRead: "iocRead" gets 5 spaces.
TEST_F(CommPortTest, ReadThatReceivesNothingLogsEveryByteOfTheBufferAsZero) {
    TMemoryPort port;
    port.SetActive(true);
    port.SetLogFile(LogPath.string());
    port.SetLogActions(true);
    port.IOCommandSync(TIOCommand::iocRead, 0, {}, 7, 1, 0);
    EXPECT_THAT(ReadFile(LogPath), testing::EndsWith(", iocRead     , Result=iorTimeOut, Received: "
                                                     "00 00 00 00 00 00 00 \r\n"));
}

// The log is opened for appending and held exclusively. A second port naming the same file has
// SetLogActions throw and stays unlogged. After logging is turned off, exchanges are not written.
TEST_F(CommPortTest, LogAppendsToAnExistingFileAndExcludesOtherWriters) {
    {
        std::ofstream old(LogPath);
        old << "earlier line\r\n";
    }
    TMemoryPort port;
    port.SetActive(true);
    port.SetLogFile(LogPath.string());
    port.SetLogActions(true);
    port.SetLogActions(true);  // already on: stays on
    EXPECT_TRUE(port.LogIOActions());

    TMemoryPort other;
    other.SetLogFile(LogPath.string());
    EXPECT_THROW(other.SetLogActions(true), Exception);
    EXPECT_FALSE(other.LogIOActions());

    port.IOCommandSync(TIOCommand::iocWrite, 1, {0x5A}, 0, 1, 0);
    port.SetLogActions(false);
    port.IOCommandSync(TIOCommand::iocWrite, 1, {0x5B}, 0, 1, 0);  // not logged
    const std::string log = ReadFile(LogPath);
    EXPECT_THAT(log, testing::StartsWith("earlier line\r\n"));
    EXPECT_THAT(log, testing::EndsWith(", iocWrite    , Result=iorOK, Written:    5A \r\n"));
}

// When the file cannot be opened, SetLogActions throws and the flag stays false.
TEST_F(CommPortTest, LogFileThatCannotBeOpenedLeavesLoggingOff) {
    TMemoryPort port;
    port.SetLogFile((LogPath / "no" / "such" / "folder.log").string());
    EXPECT_THROW(port.SetLogActions(true), Exception);
    EXPECT_FALSE(port.LogIOActions());
}

// Holds the exchange in progress until released, so that what must wait for it can be seen
// waiting.
class TGate {
public:
    // Called from the port's write hook, so it blocks inside an exchange. FEntered is set before
    // blocking so that WaitEntered can return.
    void Hold() {
        std::unique_lock lock(FMutex);
        FEntered = true;
        FChanged.notify_all();
        // The limits only keep a broken test from hanging.
        if (!FChanged.wait_for(lock, std::chrono::seconds(10), [this] { return FOpen; })) {
            ADD_FAILURE() << "the held exchange was never released";
        }
    }
    // Once this returns, an exchange is known to be in progress.
    void WaitEntered() {
        std::unique_lock lock(FMutex);
        if (!FChanged.wait_for(lock, std::chrono::seconds(10), [this] { return FEntered; })) {
            ADD_FAILURE() << "no exchange reached the gate";
        }
    }
    void Open() {
        std::lock_guard lock(FMutex);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FEntered = false;
    bool FOpen = false;
};

// The holder's own exchanges go through while driver 2's exchange blocks until Unlock(1). The 50
// ms sleep only gives driver 2 time to wrongly get through. Unlock by a non-holder returns false
// and keeps the lock.
TEST_F(CommPortTest, OtherDriversWaitWhileOneHoldsTheLockTheHolderPasses) {
    TMemoryPort port;
    port.SetActive(true);
    ASSERT_TRUE(port.Lock(1));
    EXPECT_EQ(port.LockedBy(), 1U);

    std::atomic<bool> driver2Done{false};
    std::thread driver2([&] {
        port.IOCommandSync(TIOCommand::iocWrite, 1, {0x02}, 0, 2, 0);
        driver2Done = true;
    });
    // The holder's exchange goes ahead while driver 2 waits.
    EXPECT_NE(port.IOCommandSync(TIOCommand::iocWrite, 1, {0x01}, 0, 1, 0), 0U);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(driver2Done);
    EXPECT_EQ(port.Sent(), (BYTES{0x01}));

    EXPECT_FALSE(port.Unlock(2));  // not the holder
    EXPECT_TRUE(port.Unlock(1));
    driver2.join();
    EXPECT_EQ(port.Sent(), (BYTES{0x01, 0x02}));
    EXPECT_FALSE(port.Locked());
}

// Lock does not re-enter: the holder's second Lock returns false, like anyone else's. Unlock on a
// free port returns true.
TEST_F(CommPortTest, LockIsRefusedToTheHolderAndToOthersAndKept) {
    TMemoryPort port;
    ASSERT_TRUE(port.Lock(1));
    EXPECT_FALSE(port.Lock(1));
    EXPECT_FALSE(port.Lock(2));
    EXPECT_EQ(port.LockedBy(), 1U);
    EXPECT_FALSE(port.Unlock(0));
    EXPECT_TRUE(port.Unlock(1));
    EXPECT_FALSE(port.Locked());
    EXPECT_TRUE(port.Unlock(2));  // unlocking a free port is harmless
}

// The gate holds an exchange inside its write, and Lock(1) is shown to wait until that exchange
// ends.
TEST_F(CommPortTest, LockIsGrantedOnlyAfterTheExchangeInProgressEnds) {
    TMemoryPort port;
    port.SetActive(true);
    TGate gate;
    port.SetOnWrite([&] { gate.Hold(); });
    std::thread exchange([&] { port.IOCommandSync(TIOCommand::iocWrite, 1, {0x01}, 0, 2, 0); });
    gate.WaitEntered();

    std::atomic<bool> locked{false};
    std::thread locker([&] { locked = port.Lock(1); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(locked);
    gate.Open();
    exchange.join();
    locker.join();
    EXPECT_TRUE(locked);
}

// The driver whose thread this is, for a port hook to tell whose exchange it runs in.
thread_local uint32_t ExchangingDriver = 0;

// Two drivers take and release the port over and over, each exchanging under its lock, while a
// third exchanges without one: a lock is held by one driver at a time, and no exchange of
// another driver runs while it is held.
TEST_F(CommPortTest, UnderContentionNoForeignExchangeRunsWhileADriverHoldsThePort) {
    // Three threads make 2000 exchanges each, so a full run sends 6000 bytes, which the size check
    // relies on.
    constexpr int Rounds = 2000;
    TMemoryPort port;
    port.SetActive(true);
    std::atomic<uint32_t> holder{0};
    std::atomic<int> foreign{0};
    std::atomic<int> doubleHeld{0};
    // Runs inside every exchange. holder is set after the lock is granted and cleared before
    // Unlock, so any write seen while it names another driver ran under a foreign lock.
    port.SetOnWrite([&] {
        const uint32_t held = holder.load();
        if (held != 0 && held != ExchangingDriver) ++foreign;
    });
    const auto locker = [&](uint32_t Driver) {
        ExchangingDriver = Driver;
        for (int i = 0; i < Rounds; ++i) {
            // A refused wait ends the loop early, which then shows up as a short Sent() count.
            if (!port.WaitForLock(Driver)) return;
            // exchange returns the previous holder; any nonzero value means two drivers believed
            // they held the lock.
            if (holder.exchange(Driver) != 0) ++doubleHeld;
            port.IOCommandSync(TIOCommand::iocWrite, 1, {0x01}, 0, Driver, 0);
            holder.store(0);
            port.Unlock(Driver);
        }
    };
    std::thread first(locker, 1);
    std::thread second(locker, 2);
    std::thread unlocked([&] {
        ExchangingDriver = 3;
        for (int i = 0; i < Rounds; ++i) {
            port.IOCommandSync(TIOCommand::iocWrite, 1, {0x03}, 0, 3, 0);
        }
    });
    first.join();
    second.join();
    unlocked.join();
    EXPECT_EQ(foreign.load(), 0) << "an exchange ran under another driver's lock";
    EXPECT_EQ(doubleHeld.load(), 0) << "two drivers held the lock at once";
    EXPECT_EQ(port.Sent().size(), 3U * Rounds) << "a lock or an exchange was refused";
    EXPECT_FALSE(port.Locked());
}

// The holder's own WaitForLock returns false at once instead of waiting on itself. Driver 2 blocks
// until Unlock(1) and then holds the lock.
TEST_F(CommPortTest, WaitForLockWaitsForTheHolderAndLeavesAHeldLockWithItsHolder) {
    TMemoryPort port;
    ASSERT_TRUE(port.Lock(1));
    EXPECT_FALSE(port.WaitForLock(1)) << "the holder's own lock is not taken twice";
    std::atomic<bool> granted{false};
    std::thread second([&] { granted = port.WaitForLock(2); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(granted);
    EXPECT_EQ(port.LockedBy(), 1U);
    EXPECT_TRUE(port.Unlock(1));
    second.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(port.LockedBy(), 2U);
}

// The hook's exception passes out of IOCommandSync. The later Lock and the exchange from another
// thread both succeed only if the exchange left no lock or running count behind.
TEST_F(CommPortTest, ExceptionInsideAnExchangeReleasesItsLocks) {
    TMemoryPort port;
    port.SetActive(true);
    port.SetOnWrite([] { throw std::runtime_error("device fault"); });
    EXPECT_THROW(port.IOCommandSync(TIOCommand::iocWrite, 1, {1}, 0, 1, 0), std::runtime_error);
    port.SetOnWrite(nullptr);
    // The lock is grantable again (no exchange counted as running) and another thread can
    // exchange (the exchange lock was released).
    EXPECT_TRUE(port.Lock(1));
    EXPECT_TRUE(port.Unlock(1));
    std::thread other(
        [&] { EXPECT_NE(port.IOCommandSync(TIOCommand::iocWrite, 1, {2}, 0, 3, 0), 0U); });
    other.join();
}

// Events raised off the main thread are queued for it, so the watcher sees nothing until the pump
// serves them. With buffer clearing off, the read error leaves ClearCount at 0.
TEST_F(CommPortTest, EventsRaisedInAnotherThreadArriveInTheMainThread) {
    TMemoryPort port;
    TPortWatcher watcher(port);
    port.SetClearBuffersOnCommErrors(false);
    std::thread raiser([&] {
        port.CommPortDisconected();
        port.CommError(false, TIOResult::iorTimeOut);
    });
    raiser.join();
    EXPECT_TRUE(watcher.Events.empty());  // nothing runs until the main thread serves it
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return watcher.Events.size() == 2; }));
    EXPECT_EQ(watcher.Events, (std::vector<std::string>{"disconnected", "read error iorTimeOut"}));
    EXPECT_TRUE(watcher.AllInMainThread);
    EXPECT_EQ(port.ClearCount(), 0);
}

// Driver notifications arrive off the main thread with a null Sender, and each driver gets only
// the events it listed. Linking wantsAll twice still yields three events, not six.
TEST_F(CommPortTest, LinkedDriversAreToldInTheEventThreadOnlyOfWhatTheyAskFor) {
    TMemoryPort port;
    TFakeDriver wantsOpen({TPortEvents::ntePortOpen});
    TFakeDriver wantsAll(
        {TPortEvents::ntePortOpen, TPortEvents::ntePortClosed, TPortEvents::ntePortDisconnected});
    wantsOpen.LinkTo(port);
    wantsAll.LinkTo(port);
    wantsAll.LinkTo(port);  // linked once

    port.SetActive(true);
    port.SetActive(false);
    std::thread([&] { port.CommPortDisconected(); }).join();

    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return wantsAll.Events().size() == 3; }));
    EXPECT_EQ(wantsAll.Events(), (std::vector<std::string>{"opened", "closed", "disconnected"}));
    EXPECT_EQ(wantsOpen.Events(), (std::vector<std::string>{"opened"}));
    EXPECT_FALSE(wantsAll.RanInMainThread);
    EXPECT_FALSE(wantsAll.HadSender);
}

// AddProtocol refuses a component that does not implement IPortDriverEventNotification and throws
// Exception with this exact message.
TEST_F(CommPortTest, OnlyProtocolDriversCanBeLinked) {
    TMemoryPort port;
    TComponent plain(nullptr);
    try {
        port.AddProtocol(&plain);
        FAIL() << "a plain component was linked";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The component is not a valid protocol driver");
    }
}

// Destroying an open port calls DoPortRemoved once per linked driver. Neither the application
// handler nor the drivers get a closed event. Draining first lets any queued event show up before
// the checks.
TEST_F(CommPortTest, DestroyedPortTellsEveryLinkedDriverOnceAndRaisesNoEvents) {
    TFakeDriver a({TPortEvents::ntePortClosed});
    TFakeDriver b({TPortEvents::ntePortClosed});
    std::vector<std::string> appEvents;
    {
        TMemoryPort port;
        port.SetActive(true);
        a.LinkTo(port);
        b.LinkTo(port);
        struct TClosedNote {
            std::vector<std::string>& Events;
            void Closed(TObject*) { Events.push_back("closed"); }
        } note{appEvents};
        port.OnCommPortClosed = {&note, &TClosedNote::Closed};
    }
    test::DrainMainThread();
    EXPECT_EQ(a.Removed, 1);
    EXPECT_EQ(b.Removed, 1);
    EXPECT_TRUE(appEvents.empty());
    EXPECT_TRUE(a.Events().empty());
}

// Handlers already see the new Active state. A stale errno from before the open is not reported by
// LastOSErrorNumber.
TEST_F(CommPortTest, OpenAndCloseEventsSeeTheNewStateAndNoStaleOSError) {
    TMemoryPort port;
    std::vector<bool> seen;
    struct TStateNote {
        TCommPortDriver& Port;
        std::vector<bool>& Seen;
        void Note(TObject*) { Seen.push_back(Port.Active()); }
    } note{port, seen};
    port.OnCommPortOpened = {&note, &TStateNote::Note};
    port.OnCommPortClosed = {&note, &TStateNote::Note};
    errno = EBADF;  // left over from something earlier
    port.SetActive(true);
    EXPECT_EQ(port.LastOSErrorNumber(), 0);
    port.SetActive(false);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// A failed open raises only the open error, and the port stays inactive.
TEST_F(CommPortTest, FailedOpenLeavesThePortClosedAndRaisesOpenError) {
    TMemoryPort port;
    TPortWatcher watcher(port);
    port.SetOpenSucceeds(false);
    port.SetActive(true);
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(watcher.Events, (std::vector<std::string>{"open error"}));
}

// DoExceptionInActive throws only while the port is active, with this exact message.
TEST_F(CommPortTest, DevicePropertiesAreRefusedWhileOpen) {
    TMemoryPort port;
    EXPECT_NO_THROW(port.DoExceptionInActive());
    port.SetActive(true);
    try {
        port.DoExceptionInActive();
        FAIL() << "no exception while open";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot change the communication port properties while it's active!");
    }
}

// Name labels the generated test, SetActive says whether Active is set during loading, and Events
// is what the watcher must hold after Loaded.
struct TLoadCase {
    std::string Name;
    bool SetActive;
    std::vector<std::string> Events;
};

class CommPortLoading : public testing::TestWithParam<TLoadCase> {};

// SetActive during loading changes neither the state nor any event. Loaded applies the setting
// once, raising "closed" even when the port was never activated.
TEST_P(CommPortLoading, ActiveTakesEffectOnceWhenLoadingEnds) {
    TMemoryPort port;
    TPortWatcher watcher(port);
    port.BeginLoading();
    if (GetParam().SetActive) port.SetActive(true);
    EXPECT_FALSE(port.Active());
    EXPECT_TRUE(watcher.Events.empty());
    port.Loaded();
    EXPECT_EQ(port.Active(), GetParam().SetActive);
    EXPECT_EQ(watcher.Events, GetParam().Events);
}

// The generator names the cases by their Name, so they run as
// Cases/CommPortLoading.ActiveTakesEffectOnceWhenLoadingEnds/Activated and /NotActivated.
INSTANTIATE_TEST_SUITE_P(Cases, CommPortLoading,
                         testing::Values(TLoadCase{"NotActivated", false, {"closed"}},
                                         TLoadCase{"Activated", true, {"opened"}}),
                         [](const auto& info) { return info.param.Name; });

// Both the logging flag and the file opening wait for Loaded; until then the file does not even
// exist.
TEST_F(CommPortTest, LoggingSetWhileLoadingStartsWhenLoadingEnds) {
    TMemoryPort port;
    port.BeginLoading();
    port.SetLogFile(LogPath.string());
    port.SetLogActions(true);
    EXPECT_FALSE(port.LogIOActions());
    EXPECT_FALSE(std::filesystem::exists(LogPath));
    port.Loaded();
    EXPECT_TRUE(port.LogIOActions());
    EXPECT_TRUE(std::filesystem::exists(LogPath));
}

}  // namespace
}  // namespace qorvil
