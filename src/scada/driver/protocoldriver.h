#pragma once
// The protocol driver base. It keeps the tags registered for scanning, runs a scan thread (the
// device loop) and an update thread (values to the tags, in the main thread), offers tags queued
// scan reads and writes and synchronous reads and writes, and links itself to one port.
//
// Locks, outermost first: the pause event (cleared) -> the write lock -> the read lock -> the
// port's locks. Operations that must not run beside the device loop take all three ("exclusive
// access"); value fetching takes only the read lock, which the scan thread leaves during the
// device wait of an exchange.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/component.h"
#include "common/crossevent.h"
#include "common/monotonic.h"
#include "scada/driver/protocoltypes.h"
#include "scada/driver/tag.h"
#include "scada/ports/commport.h"
#include "scada/ports/commtypes.h"

namespace qorvil {

class TScanThread;
class TScanUpdate;

class TProtocolDriver : public TComponent, public IPortDriverEventNotification {
public:
    explicit TProtocolDriver(TComponent* AOwner);
    // Stops the threads, releases the tags and the port (see BeforeDestruction).
    ~TProtocolDriver() override;

    // Starts the update thread, then the scan thread, and waits until the device loop runs.
    // The scan thread calls DoScanRead from then on, so the most derived driver calls this as
    // the last step of its constructor.
    void AfterConstruction();
    // Stops the scan thread, then the update thread, releases the registered tags (last first)
    // and leaves the port. The most derived driver calls this first in its destructor, while
    // the hooks the threads call still exist; later calls do nothing.
    void BeforeDestruction();

    // --- tags (main thread) ---
    // Raises "The IScanableTagInterface Interface isn't supported!" for a tag without the
    // interface, and "This Tag already linked with this protocol driver!" for one registered.
    void AddTag(TTag* TagObj);
    void RemoveTag(TTag* TagObj);
    bool IsMyTag(const TTag* TagObj) const;
    int32_t TagCount() const { return static_cast<int32_t>(PTags.size()); }
    // Raises "Out of bounds!" past the last tag.
    TTag* Tag(int32_t Index) const;
    // The tag that CallBack is bound to while it is still registered under Registration (the
    // number GetMultipleValues collected its update for), or none.
    TTag* TagOfCallback(const TTagCommandCallBack& CallBack, uint64_t Registration) const;
    // Drops every answer still on its way to the tag, queued or being handed over; after it
    // returns the driver's threads never call the tag again. Writes queued for the tag are still
    // carried out. A tag calls it when it leaves the driver or is destroyed.
    void ForgetTag(TTag* TagObj);

    // Registering or removing many tags: exclusive access is taken once for the whole bracket,
    // so the caller waits for at most one device exchange instead of one per tag.
    class TMultipleTagsUpdate {
    public:
        explicit TMultipleTagsUpdate(TProtocolDriver& Driver);
        ~TMultipleTagsUpdate();
        TMultipleTagsUpdate(const TMultipleTagsUpdate&) = delete;
        TMultipleTagsUpdate& operator=(const TMultipleTagsUpdate&) = delete;

    private:
        TProtocolDriver& FDriver;
    };

    // --- requests from tags ---
    // Queued read from the driver's cache; answers its identifier, 0 when nothing was queued.
    uint32_t ScanRead(const TTagRec& TagRec);
    // Queued write carried out by the scan thread; answers its identifier, 0 when nothing was
    // queued (a read-only driver answers the tag's callback at once with ioReadOnlyProtocol).
    uint32_t ScanWrite(const TTagRec& TagRec, const TArrayOfDouble& Values);
    // Synchronous: the answer reaches the tag's callback before they return.
    void Read(const TTagRec& TagRec);
    void Write(const TTagRec& TagRec, const TArrayOfDouble& Values);
    // Bits of one protocol word of the tag, and its protocol type.
    virtual uint8_t SizeOfTag(TTag* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) = 0;

    // --- interface surface ---
    // What every driver offers tools that build and show tags, and ports that hand exchanges
    // back. Nothing in this program calls them: they stay so that such tools and ports find the
    // interface they are written against.

    // The tag's address as a reader would write it (ABlockTag: the block it belongs to, if
    // any); the base knows no notation and answers an empty text.
    virtual std::string LiteralTagAddress(TTag* ATag, TTag* ABlockTag);
    // Hooks of a design-time session that a tag builder adds tags through: InsertHook hands the
    // session a tag the tool made, CreateProc makes a new tag owned by Owner.
    using TInsertHook = TMethod<void(TComponent* NewTag)>;
    using TCreateProc = TMethod<TComponent*(TComponent* Owner)>;
    // Opens the driver's tag builder; the base has none and raises "This protocol driver do not
    // have a Tag Builder tool defined.".
    virtual void OpenTagEditor(const TInsertHook& InsertHook, const TCreateProc& CreateProc);
    virtual bool HasTabBuilderEditor() { return false; }

    // Completion of an exchange a port carried out on the driver's behalf and hands back: when
    // Result.Res2 is set it points to the caller's packet, which receives a copy of Result;
    // when Result.Res1 is an event, it is set (the caller waits on it).
    virtual void CommPortCallBack(TIOPacket& Result);

    // --- for the application ---
    TCommPortDriver* CommunicationPort() const { return PCommPort; }
    void SetCommPort(TCommPortDriver* CommPort);
    uint32_t DriverID() const { return PDriverID; }
    double AvgTagUpdateTime() const { return FUserUpdateTime.load(); }
    bool ReadOnly() const { return FReadOnly.load() == 1; }
    void SetReadOnly(bool AValue) { FReadOnly.exchange(AValue ? 1 : 0); }
    // True: the device is polled all the time, paced to about one request per millisecond, and
    // a tag's cyclic update is due when both its value and its last update are older than its
    // refresh time. False: each block is read once per its scan time, the scan thread sleeping
    // in between, and a tag's update is due by its last update alone.
    bool ReadSomethingAlways() const { return PReadSomethingAlways.load(); }
    void SetReadSomethingAlways(bool V);

    // --- IPortDriverEventNotification ---
    TNotifyEvent GetPortOpenedEvent() override;
    TNotifyEvent GetPortClosedEvent() override;
    TNotifyEvent GetPortDisconnectedEvent() override;
    TNotifyThisEvents NotifyThisEvents() override;
    void DoPortOpened(TObject* Sender) override;
    void DoPortClosed(TObject* Sender) override;
    void DoPortDisconnected(TObject* Sender) override;
    void DoPortRemoved(TObject* Sender) override;

protected:
    virtual void PortOpened(TObject* Sender);
    virtual void PortClosed(TObject* Sender);
    virtual void PortDisconnected(TObject* Sender);
    // Registers a tag; a concrete driver decides its validity and calls the base.
    virtual void DoAddTag(TTag* TagObj, bool TagValid);
    // Whether tags are being registered or removed inside a TMultipleTagsUpdate bracket, whose
    // end calls MultipleTagsUpdated (with exclusive access still held): a driver can put off
    // work each registration would cause until then.
    bool UpdatingMultipleTags() const { return PUpdatingMultipleTags != 0; }
    virtual void MultipleTagsUpdated() {}
    // Exclusive access for the length of a scope, for a setting that changes what the scan
    // thread works on (it may hold part of it across its device wait). Inside a
    // TMultipleTagsUpdate bracket the caller holds that access already and nothing is taken.
    // Main thread only, as registration.
    class TSettingChange {
    public:
        explicit TSettingChange(TProtocolDriver& Driver);
        ~TSettingChange();
        TSettingChange(const TSettingChange&) = delete;
        TSettingChange& operator=(const TSettingChange&) = delete;

    private:
        TProtocolDriver& FDriver;
        const bool FTaken;
    };
    virtual void DoDelTag(TTag* TagObj);
    // One step of the device loop: read whatever is due into the cache. NeedSleep > 0: the scan
    // thread sleeps that many milliseconds; < 0: it yields; 0: it goes on at once.
    virtual void DoScanRead(TObject* Sender, int32_t& NeedSleep) = 0;
    // Fills Values for the tag from the cache, without touching the device.
    virtual void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) = 0;
    virtual TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                                      bool Sync) = 0;
    virtual TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) = 0;

    // OnBegin and OnEnd of a port exchange: the read lock is left during the device wait, so
    // that the update thread can serve tags from the cache meanwhile. The cache must not change
    // between the two.
    void HighLatencyOperationWillBegin(TObject* Sender);
    void HighLatencyOperationWasEnded(TObject* Sender);
    // What there is to read changed (the registered tags, or a setting the scan plans by):
    // both threads plan afresh, the scan thread ending its wait between two steps at once.
    void PlanChanged();

    TCommPortDriver* PCommPort = nullptr;
    // Set by the application while the threads read it.
    std::atomic<bool> PReadSomethingAlways{false};

private:
    friend class TScanUpdate;
    class TExclusiveAccess;
    class TReadAccess;

    // Hooks of the two threads.
    void SafeScanRead(TObject* Sender, int32_t& NeedSleep);
    TProtocolIOResult SafeScanWrite(const TTagRec& TagRec, const TArrayOfDouble& Values);
    void SafeGetValue(const TTagRec& TagRec, TScanReadRec& Values);
    int32_t GetMultipleValues(TArrayOfScanUpdateRec& MultiValues);
    void UpdateUserTime(double UserTime) { FUserUpdateTime.store(UserTime); }

    // Update thread: how long to sleep between passes when no tag is due. Nothing to update
    // sleeps long (a new tag ends the wait), a port that is down is looked at again soon.
    static constexpr int32_t IdleUpdatePause = 1000;
    static constexpr int32_t PortDownUpdatePause = 50;
    // A due tag whose values the device was not asked for yet, or has not answered anew since
    // the tag's last update, is looked at again this soon.
    static constexpr int32_t FirstAnswerPause = 10;

    // Milliseconds from Now until the tag is due for a cyclic update; 0 or less when due.
    int64_t RemainingForUpdate(IScanableTagInterface& Tag, TMonotonicTime Now) const;
    static uint32_t NextID(uint32_t& ID);
    void EnterExclusiveAccess();
    void LeaveExclusiveAccess();

    struct TRegistration {
        TTag* Tag = nullptr;
        uint64_t Number = 0;  // new for every registration, so a re-registration tells
    };
    // A registered tag (not owned) with what a cyclic-update pass asks of it, found once at
    // registration.
    struct TTagEntry {
        TTag* Tag;
        IScanableTagInterface* Scanable;
        uint64_t Registration;
        // The number of the newest answer the tag was handed (see TScanReadRec::Answer). Only
        // the update thread's pass reads and writes it.
        uint64_t AnswerTaken = 0;
    };
    std::vector<TTagEntry> PTags;  // registration order
    // Registered tags by the address their callbacks are bound to (the most derived object).
    std::unordered_map<const void*, TRegistration> FTagIndex;
    uint64_t FLastRegistration = 0;  // main thread only
    std::atomic<int32_t> FReadOnly{0};
    std::atomic<double> FUserUpdateTime{0.0};
    std::unique_ptr<TScanUpdate> PScanUpdateThread;
    std::unique_ptr<TScanThread> PScanReadThread;
    int32_t PUpdatingMultipleTags = 0;  // main thread only
    uint32_t PDriverID;
    uint32_t FScanReadID = 0;   // guarded by PCallersCS
    uint32_t FScanWriteID = 0;  // guarded by PCallersCS
    std::recursive_mutex FReadCS;
    std::recursive_mutex FWriteCS;
    TCrossEvent FPause{true, true};
    std::mutex PCallersCS;
    // Storage for the values of synchronous reads; guarded by exclusive access.
    TArrayOfDouble FSyncReadValues;
    bool FDestructionDone = false;
};

}  // namespace qorvil
