/*
 * Drives a communication port for protocol drivers. IOCommandSync admits an exchange, serialises
 * it under PIOCmdCS, fills a TIOPacket and runs the read and write halves through the Read and
 * Write overrides, optionally appending each exchange to a locked log file. A driver can take the
 * port for itself with Lock or WaitForLock; other drivers' exchanges then wait in
 * WaitUntilUnlockedFor until Unlock, coordinated through the PLockedBy holder and the PUnlocked
 * count of admitted exchanges. Port events reach application handlers directly in the main thread
 * or, from other threads, through a TEventNotificationThread spool, and also reach linked drivers
 * that asked for them. Teardown runs once and tells the drivers before the event thread is
 * stopped.
 */
#include "commport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/crossdatetime.h"
#include "common/exceptions.h"
#include "common/mainthread.h"
#include "scada/ports/messages.h"

namespace qorvil {

// ---------------------------------------------------------------------------------------------
// Log file

// The open log of a port: appended to, with writing by other processes denied through an
// exclusive advisory lock that lasts while the file is open.
class TCommPortDriver::TLogFileStream {
public:
    // Opens or creates the file without truncating it. LOCK_NB makes opening a file whose lock is
    // held elsewhere fail at once instead of blocking, and Fail then throws with the errno text.
    explicit TLogFileStream(const std::string& FileName) {
        FHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (FHandle < 0) Fail(FileName);
        if (::flock(FHandle, LOCK_EX | LOCK_NB) != 0) {
            // errno is saved across close so that the thrown message reports why flock failed, not
            // anything close did.
            const int error = errno;
            ::close(FHandle);
            errno = error;
            Fail(FileName);
        }
        ::lseek(FHandle, 0, SEEK_END);
    }
    TLogFileStream(const TLogFileStream&) = delete;
    TLogFileStream& operator=(const TLogFileStream&) = delete;
    // Closing the descriptor also drops the flock lock, letting another process open the log.
    ~TLogFileStream() { ::close(FHandle); }

    // Writes the whole text by looping over partial writes: a 100-byte text whose first write
    // returns 60 continues with the last 40. An interrupted call is retried, and any other failure
    // drops the rest silently.
    void Append(const std::string& Text) {
        const char* p = Text.data();
        size_t left = Text.size();
        while (left > 0) {
            const ssize_t n = ::write(FHandle, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk must not stop the device exchanges
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    [[noreturn]] static void Fail(const std::string& FileName) {
        throw Exception("Cannot open the log file \"" + FileName + "\": " + std::strerror(errno));
    }

    int FHandle = -1;
};

namespace {

// Builds one log line: time stamp, the command name padded or cut to 12 characters, the result
// name, the label, then each byte as two upper-case hex digits and a space, ending in CR LF. For
// example, bytes {0x01, 0xAB} give "01 AB ".
std::string LogLine(TIOCommand Cmd, TIOResult Result, const char* Label, const BYTES& Bytes) {
    std::string line = FormatDateTime("mmm-dd hh:nn:ss.zzz", CrossNow());
    line += ", ";
    std::string command = IOCommandName(Cmd);
    command.resize(12, ' ');
    line += command;
    line += ", Result=";
    line += IOResultName(Result);
    line += Label;
    // Two digits, a space and the terminating NUL exactly fill the four bytes.
    char hex[4];
    for (uint8_t b : Bytes) {
        std::snprintf(hex, sizeof hex, "%02X ", b);
        line += hex;
    }
    line += "\r\n";
    return line;
}

std::string ReadLine(TIOCommand Cmd, const TIOPacket& P) {
    return LogLine(Cmd, P.ReadIOResult, ", Received: ", P.BufferToRead);
}

std::string WriteLine(TIOCommand Cmd, const TIOPacket& P) {
    return LogLine(Cmd, P.WriteIOResult, ", Written:    ", P.BufferToWrite);
}

// Packs the result code into the message's pointer-sized parameter, so posting an error needs no
// allocation; ResultFromParam undoes it on the event thread.
void* ResultAsParam(TIOResult Error) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(Error));
}

TIOResult ResultFromParam(void* Param) {
    return static_cast<TIOResult>(reinterpret_cast<uintptr_t>(Param));
}

// Marks the halves of Cmd that were not done because the port is not ready.
void MarkNotReady(TIOCommand Cmd, TIOPacket& Packet) {
    // iocReadWrite and iocWriteRead count as both halves, so both results become iorNotReady;
    // iocNone marks nothing.
    const bool reads = Cmd == TIOCommand::iocRead || Cmd == TIOCommand::iocReadWrite ||
                       Cmd == TIOCommand::iocWriteRead;
    const bool writes = Cmd == TIOCommand::iocReadWrite || Cmd == TIOCommand::iocWrite ||
                        Cmd == TIOCommand::iocWriteRead;
    if (reads) Packet.ReadIOResult = TIOResult::iorNotReady;
    if (writes) Packet.WriteIOResult = TIOResult::iorNotReady;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event thread

TEventNotificationThread::TEventNotificationThread(TCommPortDriver* AOwner) : FOwner(AOwner) {}

TEventNotificationThread::~TEventNotificationThread() {
    // Terminate also sets FDoSomethingEvent, so a loop asleep in WaitFor wakes at once to see the
    // request.
    Terminate();
    // The loop may be waiting for the main thread to run an event; keep serving it.
    WaitServingMainThread([this] { return Finished() || !Started(); });
    WaitFor();
    // Messages still queued when the loop stopped are never delivered, but their heap payloads are
    // freed here.
    TMSMsg msg;
    while (FSpool.PeekMessage(msg, 0, 0, true)) FreePayload(msg);
}

void TEventNotificationThread::DoCommErrorEvent(const TCommPortErrorEvent& Event, TIOResult Error,
                                                bool /*MainThread*/) {
    // The event is copied to the heap and owned by the message until FreePayload deletes it; the
    // wake event is set after posting.
    FSpool.PostMessage(PSM_COMMERROR, new TCommPortErrorEvent(Event), ResultAsParam(Error), false);
    FDoSomethingEvent.SetEvent();
}

void TEventNotificationThread::DoCommPortEvent(const TNotifyEvent& Event, bool MainThread) {
    // A non-null LParam asks for delivery in the main thread.
    FSpool.PostMessage(PSM_PORT_EVENT, new TNotifyEvent(Event), MainThread ? FOwner : nullptr,
                       false);
    FDoSomethingEvent.SetEvent();
}

void TEventNotificationThread::WaitInit() {
    // Blocks until Execute has started and set FInitEvent; any other wait result means the loop
    // never began.
    if (FInitEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled) {
        throw Exception(SThreadDoesNotRespondToInit);
    }
}

void TEventNotificationThread::Terminate() {
    TCrossThread::Terminate();
    FDoSomethingEvent.SetEvent();
}

void TEventNotificationThread::Execute() {
    FInitEvent.SetEvent();
    while (!Terminated()) {
        // Every event posted and the termination request set the event, so the thread sleeps
        // until there is something to deliver; the bound only keeps the wait finite.
        FDoSomethingEvent.WaitFor(IdleWait);
        // Reset before the spool is drained, so a post arriving during the drain sets it again and
        // the next wait returns at once instead of missing it.
        FDoSomethingEvent.ResetEvent();
        TMSMsg msg;
        // Only the two port message IDs are taken. On termination the loop stops part-way through
        // the spool, and the destructor frees what is left.
        while (!Terminated() && FSpool.PeekMessage(msg, PSM_COMMERROR, PSM_PORT_EVENT, true)) {
            try {
                Deliver(msg);
            } catch (...) {
                // An application handler's failure must not end event delivery for the port.
            }
            FreePayload(msg);
        }
    }
}

void TEventNotificationThread::Deliver(const TMSMsg& Msg) {
    TCommPortDriver* port = FOwner;
    if (Msg.MsgID == PSM_COMMERROR) {
        const auto& event = *static_cast<TCommPortErrorEvent*>(Msg.WParam);
        const TIOResult error = ResultFromParam(Msg.LParam);
        // Synchronize runs the handler in the main thread and waits for it, so the reference to
        // the spooled event stays valid. The destroying state is checked when the handler runs,
        // not when it was posted.
        Synchronize([&event, error, port] {
            if (event && !port->IsDestroying()) event(error);
        });
        return;
    }
    const auto& event = *static_cast<TNotifyEvent*>(Msg.WParam);
    if (Msg.LParam != nullptr) {
        Synchronize([&event, port] {
            // A port being destroyed raises no events.
            if (event && !port->IsDestroying()) event(port);
        });
    } else if (event) {
        // Driver events are posted with a null LParam and run here in the event thread with a null
        // sender.
        event(nullptr);
    }
}

// Only the two known IDs own a payload; any other message carries nothing to delete.
void TEventNotificationThread::FreePayload(const TMSMsg& Msg) {
    if (Msg.MsgID == PSM_COMMERROR) {
        delete static_cast<TCommPortErrorEvent*>(Msg.WParam);
    } else if (Msg.MsgID == PSM_PORT_EVENT) {
        delete static_cast<TNotifyEvent*>(Msg.WParam);
    }
}

// ---------------------------------------------------------------------------------------------
// Port

TCommPortDriver::TCommPortDriver(TComponent* AOwner)
    : TComponent(AOwner), PEventUpdater(std::make_unique<TEventNotificationThread>(this)) {
    // The constructor returns only once the event thread runs its loop, so events posted right
    // after construction are served.
    PEventUpdater->WakeUp();
    PEventUpdater->WaitInit();
}

TCommPortDriver::~TCommPortDriver() { ReleaseDriversAndEventThread(); }

void TCommPortDriver::ShutdownPort() {
    ReleaseDriversAndEventThread();
    SetActive(false);
}

void TCommPortDriver::ReleaseDriversAndEventThread() {
    // The exchange makes teardown happen once, even when both the destructor and ShutdownPort call
    // it or two threads race.
    if (FDriversReleased.exchange(true)) return;
    Destroying();
    std::vector<IPortDriverEventNotification*> linked;
    {
        std::lock_guard lock(FProtocolsCS);
        // Copied under the lock and told outside it, because each DoPortRemoved changes
        // EventInterfaces through DelProtocol, which takes FProtocolsCS itself.
        linked = EventInterfaces;
    }
    // Each driver unlinks itself (DelProtocol) while it is told.
    for (IPortDriverEventNotification* driver : linked) driver->DoPortRemoved(this);
    std::unique_ptr<TEventNotificationThread> eventThread;
    {
        std::lock_guard lock(FEventThreadCS);
        // Moved out under FEventThreadCS so that, from here on, PostCommErrorEvent and
        // PostPortEvent find no thread and post nothing.
        eventThread = std::move(PEventUpdater);
    }
    // Ended outside the lock: its last deliveries may raise events in the main thread.
    eventThread.reset();
}

class TCommPortDriver::TExchangeAdmission {
public:
    // Counts the caller into PUnlocked once no other driver holds the port lock; the destructor
    // counts it out on every way out of the exchange.
    TExchangeAdmission(TCommPortDriver& Port, uint32_t DriverID) : FPort(Port) {
        FPort.WaitUntilUnlockedFor(DriverID);
    }
    ~TExchangeAdmission() { FPort.ExchangeEnded(); }
    TExchangeAdmission(const TExchangeAdmission&) = delete;
    TExchangeAdmission& operator=(const TExchangeAdmission&) = delete;

private:
    TCommPortDriver& FPort;
};

namespace {

// Runs a caller's OnBegin now and its OnEnd on every way out of the scope: a driver that leaves
// one of its locks in OnBegin has it back, exactly once, even when the exchange throws.
class TExchangeHooks {
public:
    TExchangeHooks(TObject* Sender, const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd)
        : FSender(Sender), FOnEnd(OnEnd) {
        if (OnBegin) OnBegin(FSender);
    }
    ~TExchangeHooks() {
        if (FOnEnd) FOnEnd(FSender);
    }
    TExchangeHooks(const TExchangeHooks&) = delete;
    TExchangeHooks& operator=(const TExchangeHooks&) = delete;

private:
    TObject* const FSender;
    // Held by reference, so the caller's OnEnd must outlive this object; it does here, since both
    // live within IOCommandSync.
    const TNotifyEvent& FOnEnd;
};

}  // namespace

uint32_t TCommPortDriver::IOCommandSync(TIOCommand Cmd, uint32_t BytesToWrite, const BYTES& ToWrite,
                                        uint32_t BytesToRead, uint32_t DriverID,
                                        uint32_t DelayBetweenCmds, TIOPacket* Pkt,
                                        const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd) {
    // Returns 0 when no exchange ran: here when destroying, and below when the port is inactive.
    if (IsDestroying()) return 0;

    // Admission comes before PIOCmdCS. A driver kept waiting for another's port lock therefore
    // holds no exchange lock, so the holder's own exchanges can still run and end.
    const TExchangeAdmission admitted(*this, DriverID);
    std::lock_guard exchange(PIOCmdCS);
    // Checked under PIOCmdCS, where the active state changes, so the device cannot close between
    // this test and the exchange.
    if (!ReallyActive()) return 0;
    const TExchangeHooks hooks(this, OnBegin, OnEnd);

    TIOPacket temporary;
    // Without a caller packet a local one is used and its results are discarded; only the id is
    // returned.
    TIOPacket& packet = Pkt != nullptr ? *Pkt : temporary;
    ++PPacketID;  // wraps to 0 after 4294967295
    packet.PacketID = PPacketID;
    packet.WriteIOResult = TIOResult::iorNone;
    packet.ToWrite = BytesToWrite;
    packet.Written = 0;
    packet.WriteRetries = FWriteRetries.load();
    packet.BufferToWrite = ToWrite;
    // Clamped to fit the signed field: 3000000000 becomes 2147483647.
    packet.DelayBetweenCommand = static_cast<int32_t>(
        std::min<uint32_t>(DelayBetweenCmds, std::numeric_limits<int32_t>::max()));
    packet.ReadIOResult = TIOResult::iorNone;
    packet.ToRead = BytesToRead;
    packet.Received = 0;
    packet.ReadRetries = FReadRetries.load();
    packet.Res1 = nullptr;
    packet.Res2 = nullptr;
    // The read buffer is sized to the request and zeroed, so a BytesToRead of 8 gives eight 0
    // bytes whatever the packet held before.
    packet.BufferToRead.assign(BytesToRead, 0);

    InternalIOCommand(Cmd, &packet);

    return PPacketID;
}

bool TCommPortDriver::DiscardPendingInput(uint32_t DriverID) {
    if (IsDestroying()) return false;
    const TExchangeAdmission admitted(*this, DriverID);
    std::lock_guard exchange(PIOCmdCS);
    // true means the discard ran; false means the port was destroying or inactive.
    if (!ReallyActive()) return false;
    DiscardInput();
    return true;
}

// Takes no lock: an exchange counts itself first and then looks at the holder, while Lock
// names the holder first and then looks at the count (both in one order seen alike by every
// thread), so that at least one of the two sees the other and steps back.
void TCommPortDriver::WaitUntilUnlockedFor(uint32_t DriverID) {
    // Driver 3 arriving while driver 7 holds the lock counts itself in, sees 7, counts itself out
    // and sleeps on PLockEvent until Unlock sets it, then retries. Driver 7's own exchanges pass
    // straight through.
    for (;;) {
        ++PUnlocked;
        const uint32_t holder = PLockedBy.load();
        if (holder == 0 || holder == DriverID) return;
        ExchangeEnded();
        PLockEvent.WaitFor(INFINITE);
    }
}

void TCommPortDriver::ExchangeEnded() {
    // The exchange that brings the count to zero wakes a TakeLock waiting in
    // WaitForAdmittedExchanges.
    if (--PUnlocked == 0) PNoExchangeEvent.SetEvent();
}

void TCommPortDriver::InternalIOCommand(TIOCommand Cmd, TIOPacket* Packet) {
    // An inactive port gets iorNotReady results instead of an exchange, and the command is still
    // logged.
    if (ReallyActive()) {
        IOCommand(Cmd, Packet);
    } else {
        MarkNotReady(Cmd, *Packet);
    }
    if (FLogActions) LogAction(Cmd, *Packet);
}

void TCommPortDriver::IOCommand(TIOCommand Cmd, TIOPacket* Packet) {
    if (IsDestroying()) return;
    // A delay clamped in IOCommandSync is never negative, so the unsigned cast keeps its value.
    FDelayBetweenCmds.store(static_cast<uint32_t>(Packet->DelayBetweenCommand));
    switch (Cmd) {
        case TIOCommand::iocNone:
            break;
        case TIOCommand::iocRead:
            Read(Packet);
            break;
        case TIOCommand::iocReadWrite:
            Read(Packet);
            NeedSleepBetweenRW();
            Write(Packet);
            break;
        case TIOCommand::iocWrite:
            Write(Packet);
            break;
        case TIOCommand::iocWriteRead:
            Write(Packet);
            NeedSleepBetweenRW();
            Read(Packet);
            break;
    }
    // Running totals over every exchange, made of whatever the Read and Write overrides recorded
    // in Received and Written.
    FRXBytes += Packet->Received;
    FTXBytes += Packet->Written;
}

bool TCommPortDriver::Lock(uint32_t DriverID) { return TakeLock(DriverID, false); }

bool TCommPortDriver::WaitForLock(uint32_t DriverID) { return TakeLock(DriverID, true); }

// Returns false at once when the lock is held and WaitWhileHeld is false, or when the caller
// already holds it: driver 5 calling WaitForLock while holding the lock does not wait on itself.
bool TCommPortDriver::TakeLock(uint32_t DriverID, bool WaitWhileHeld) {
    {
        std::unique_lock lock(PLockCS);
        for (uint32_t holder = PLockedBy.load(); holder != 0; holder = PLockedBy.load()) {
            if (!WaitWhileHeld || holder == DriverID) return false;
            lock.unlock();
            // PLockCS is released while waiting so that Unlock, which takes it, can clear the
            // holder and set PLockEvent. On waking the holder is read again, since another waiter
            // may have won.
            PLockEvent.WaitFor(INFINITE);
            lock.lock();
        }
        // Reset while the holder is named, so other drivers' exchanges in WaitUntilUnlockedFor
        // sleep until Unlock sets it.
        PLockEvent.ResetEvent();
        PLockedBy.store(DriverID);
    }
    // Named first, then the exchanges already admitted are waited for (see
    // WaitUntilUnlockedFor): an exchange of another driver either sees the holder and steps
    // back, or is counted here and ends before the lock is granted.
    WaitForAdmittedExchanges();
    return true;
}

void TCommPortDriver::WaitForAdmittedExchanges() {
    // Cleared before the count is looked at, so that the exchange that brings it down to 0
    // afterwards sets the event for this wait.
    while (PUnlocked.load() != 0) {
        PNoExchangeEvent.ResetEvent();
        if (PUnlocked.load() == 0) return;
        PNoExchangeEvent.WaitFor(INFINITE);
    }
}

bool TCommPortDriver::Unlock(uint32_t DriverID) {
    std::lock_guard lock(PLockCS);
    const uint32_t holder = PLockedBy.load();
    // Unlocking a free port succeeds and sets the event anyway; only a different holder is
    // refused.
    if (holder != 0 && holder != DriverID) return false;
    PLockedBy.store(0);
    PLockEvent.SetEvent();
    return true;
}

uint32_t TCommPortDriver::LockedBy() { return PLockedBy.load(); }

bool TCommPortDriver::ReallyActive() { return PActive.load(); }

void TCommPortDriver::AddProtocol(TComponent* Prot) {
    // Every protocol driver implements the notification interface; nothing else may be linked.
    auto* driver = dynamic_cast<IPortDriverEventNotification*>(Prot);
    // Refused before any lock is taken, so the list only holds non-null notification interfaces;
    // linking the same driver a second time is ignored.
    if (driver == nullptr) throw Exception(SInvalidProtocolDriver);
    std::lock_guard lock(FProtocolsCS);
    if (std::find(EventInterfaces.begin(), EventInterfaces.end(), driver) ==
        EventInterfaces.end()) {
        EventInterfaces.push_back(driver);
    }
}

void TCommPortDriver::DelProtocol(TComponent* Prot) {
    auto* driver = dynamic_cast<IPortDriverEventNotification*>(Prot);
    std::lock_guard lock(FProtocolsCS);
    auto it = std::find(EventInterfaces.begin(), EventInterfaces.end(), driver);
    // Removal swaps in the last entry, so the order of the remaining drivers changes. A component
    // that is no notification interface casts to null, is not found, and nothing happens.
    if (it == EventInterfaces.end()) return;
    *it = EventInterfaces.back();
    EventInterfaces.pop_back();
}

void TCommPortDriver::SetActive(bool V) {
    // While loading, the value is only remembered; Loaded applies it through SetActive.
    if (IsLoading()) {
        FReadActive = V;
        return;
    }
    bool ok = false;
    if (V) {
        InternalPortStart(ok);
    } else {
        InternalPortStop(ok);
    }
}

// Active changes under the exchange lock, so that no exchange runs on a device that has just been
// closed, and before the events, so that their handlers see the new state. The OS error is
// cleared first, so that a success does not report an error left over from earlier.
void TCommPortDriver::InternalPortStart(bool& Ok) {
    std::lock_guard exchange(PIOCmdCS);
    errno = 0;
    PortStart(Ok);
    RefreshLastOSError();
    PActive.store(Ok);
    if (Ok) {
        CommPortOpened();
    } else {
        CommPortOpenError();
    }
}

void TCommPortDriver::InternalPortStop(bool& Ok) {
    std::lock_guard exchange(PIOCmdCS);
    errno = 0;
    PortStop(Ok);
    RefreshLastOSError();
    // A failed stop leaves the port marked active; a successful one marks it inactive.
    PActive.store(!Ok);
    if (Ok) {
        CommPortClose();
    } else {
        CommPortCloseError();
    }
}

void TCommPortDriver::Loaded() {
    TComponent::Loaded();
    SetActive(FReadActive);
    SetLogActions(FReadedLogActions);
}

int32_t TCommPortDriver::LastOSErrorNumber() {
    std::lock_guard lock(FOSErrorCS);
    return FLastOSErrorNumber;
}

std::string TCommPortDriver::LastOSErrorMessage() {
    std::lock_guard lock(FOSErrorCS);
    return FLastOSErrorMessage;
}

void TCommPortDriver::RefreshLastOSError() {
    const int error = errno;
    std::lock_guard lock(FOSErrorCS);
    FLastOSErrorNumber = error;
    // After a success errno is still 0 from the clearing in InternalPortStart or InternalPortStop,
    // so the stored number becomes 0.
    FLastOSErrorMessage = std::strerror(error);
}

void TCommPortDriver::DoExceptionInActive() {
    if (PActive.load()) throw Exception(SCommPortActive);
}

bool TCommPortDriver::LogIOActions() {
    std::lock_guard exchange(PIOCmdCS);
    return FLogActions;
}

void TCommPortDriver::SetLogActions(bool Log) {
    std::lock_guard exchange(PIOCmdCS);
    // An unchanged value does nothing, so repeated calls neither reopen nor close the file.
    if (Log == FLogActions) return;
    if (IsLoading()) {
        FReadedLogActions = Log;
        return;
    }
    if (!Log) {
        FLogFileStream.reset();
        FLogActions = false;
        return;
    }
    // If the file cannot be opened or its lock is held elsewhere, the constructor throws and
    // FLogActions stays false.
    FLogFileStream = std::make_unique<TLogFileStream>(FLogFile);
    FLogActions = true;
}

std::string TCommPortDriver::LogFile() {
    std::lock_guard exchange(PIOCmdCS);
    return FLogFile;
}

void TCommPortDriver::SetLogFile(const std::string& NFile) {
    std::lock_guard exchange(PIOCmdCS);
    if (NFile == FLogFile) return;
    const bool wasLogging = FLogActions;
    // The file is closed under the old name before FLogFile changes, and reopened under the new
    // one only if logging was on.
    SetLogActions(false);
    FLogFile = NFile;
    if (wasLogging) SetLogActions(true);
}

void TCommPortDriver::LogAction(TIOCommand Cmd, const TIOPacket& Packet) {
    std::string lines;
    switch (Cmd) {
        case TIOCommand::iocNone:
            return;
        case TIOCommand::iocRead:
            lines = ReadLine(Cmd, Packet);
            break;
        case TIOCommand::iocReadWrite:
            lines = ReadLine(Cmd, Packet) + WriteLine(Cmd, Packet);
            break;
        case TIOCommand::iocWrite:
            lines = WriteLine(Cmd, Packet);
            break;
        case TIOCommand::iocWriteRead:
            lines = WriteLine(Cmd, Packet) + ReadLine(Cmd, Packet);
            break;
    }
    // Lines follow the order in which IOCommand ran the halves. The stream exists whenever
    // FLogActions is true, since SetLogActions sets both together.
    FLogFileStream->Append(lines);
}

// --- events ----------------------------------------------------------------------------------

void TCommPortDriver::DoReadError(TIOResult Error) {
    if (OnCommErrorReading) OnCommErrorReading(Error);
}

void TCommPortDriver::DoWriteError(TIOResult Error) {
    if (OnCommErrorWriting) OnCommErrorWriting(Error);
}

void TCommPortDriver::DoPortOpened(TObject* Sender) {
    if (OnCommPortOpened) OnCommPortOpened(Sender);
}

void TCommPortDriver::DoPortOpenError(TObject* Sender) {
    if (OnCommPortOpenError) OnCommPortOpenError(Sender);
}

void TCommPortDriver::DoPortClose(TObject* Sender) {
    if (OnCommPortClosed) OnCommPortClosed(Sender);
}

void TCommPortDriver::DoPortCloseError(TObject* Sender) {
    if (OnCommPortCloseError) OnCommPortCloseError(Sender);
}

void TCommPortDriver::DoPortDisconnected(TObject* Sender) {
    if (OnCommPortDisconnected) OnCommPortDisconnected(Sender);
}

void TCommPortDriver::CommError(bool WriteCmd, TIOResult Error) {
    const TCommPortErrorEvent event(
        this, WriteCmd ? &TCommPortDriver::DoWriteError : &TCommPortDriver::DoReadError);
    // In the main thread the handler runs at once; elsewhere it is queued for the event thread,
    // which runs it in the main thread through Synchronize.
    if (IsMainThread()) {
        event(Error);
    } else {
        PostCommErrorEvent(event, Error);
    }
    // When PClearBufOnErr is set, every buffer is cleared after the error is reported, under the
    // exchange lock.
    if (PClearBufOnErr.load()) InternalClearAllBuffers();
}

void TCommPortDriver::PostCommErrorEvent(const TCommPortErrorEvent& Event, TIOResult Error) {
    std::lock_guard lock(FEventThreadCS);
    // After teardown PEventUpdater is null and the event is dropped.
    if (PEventUpdater) PEventUpdater->DoCommErrorEvent(Event, Error, true);
}

void TCommPortDriver::PostPortEvent(const TNotifyEvent& Event, bool MainThread) {
    std::lock_guard lock(FEventThreadCS);
    if (PEventUpdater) PEventUpdater->DoCommPortEvent(Event, MainThread);
}

void TCommPortDriver::RaiseAppEvent(void (TCommPortDriver::*AppEvent)(TObject*)) {
    if (IsMainThread()) {
        (this->*AppEvent)(this);
    } else {
        PostPortEvent(TNotifyEvent(this, AppEvent), true);
    }
}

void TCommPortDriver::RaisePortEvent(void (TCommPortDriver::*AppEvent)(TObject*),
                                     TNotifyEvent (IPortDriverEventNotification::*DriverEvent)(),
                                     TPortEvents Which) {
    if (IsDestroying()) return;
    // The application handler goes first. The drivers' handlers are then collected under
    // FProtocolsCS, only from drivers whose NotifyThisEvents contains Which.
    RaiseAppEvent(AppEvent);
    std::vector<TNotifyEvent> driverEvents;
    {
        std::lock_guard lock(FProtocolsCS);
        for (IPortDriverEventNotification* driver : EventInterfaces) {
            if (driver->NotifyThisEvents().Contains(Which)) {
                driverEvents.push_back((driver->*DriverEvent)());
            }
        }
    }
    // Posted after FProtocolsCS is released and always to the event thread, not the main thread,
    // so a driver handler runs with a null sender.
    for (const TNotifyEvent& event : driverEvents) PostPortEvent(event, false);
}

void TCommPortDriver::CommPortOpened() {
    // Counts successful openings only; a failed opening goes through CommPortOpenError instead.
    ++FOpenings;
    RaisePortEvent(&TCommPortDriver::DoPortOpened,
                   &IPortDriverEventNotification::GetPortOpenedEvent, TPortEvents::ntePortOpen);
}

void TCommPortDriver::CommPortClose() {
    RaisePortEvent(&TCommPortDriver::DoPortClose, &IPortDriverEventNotification::GetPortClosedEvent,
                   TPortEvents::ntePortClosed);
}

void TCommPortDriver::CommPortDisconected() {
    RaisePortEvent(&TCommPortDriver::DoPortDisconnected,
                   &IPortDriverEventNotification::GetPortDisconnectedEvent,
                   TPortEvents::ntePortDisconnected);
}

// Open and close errors reach only the application handler; linked drivers are not told.
void TCommPortDriver::CommPortOpenError() { RaiseAppEvent(&TCommPortDriver::DoPortOpenError); }

void TCommPortDriver::CommPortCloseError() { RaiseAppEvent(&TCommPortDriver::DoPortCloseError); }

void TCommPortDriver::InternalClearAllBuffers() {
    std::lock_guard exchange(PIOCmdCS);
    // Holds the exchange lock so buffers are never cleared in the middle of another thread's
    // exchange.
    ClearAllBuffers();
}

}  // namespace qorvil
