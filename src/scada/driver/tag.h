#pragma once
// The tag base: what every tag shares (addressing read by drivers, counters, GUID, user events,
// handler lists, the delayed change delivery), the interfaces through which drivers and the tag
// manager reach a tag, and the process-wide tag manager. Tags are used from the main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/component.h"
#include "common/methodref.h"
#include "common/monotonic.h"
#include "scada/driver/protocoltypes.h"

namespace qorvil {

// The data type of one tag element. 1 to 10 match the TProtocolTagType of the same number; the
// default views the memory as the protocol's own words.
enum class TTagType : int32_t {
    pttDefault = 0,
    pttShortInt = 1,
    pttByte = 2,
    pttSmallInt = 3,
    pttWord = 4,
    pttLongInt = 5,
    pttDWord = 6,
    pttFloat = 7,
    pttInt64 = 8,
    pttQWord = 9,
    pttDouble = 10,
};

using TTagNotificationList = std::vector<TNotifyEvent>;
using TASyncValueChangeNotify = TMethod<void(TObject* Sender, const TArrayOfDouble& Value)>;
using TASyncStringValueChange = TMethod<void(TObject* Sender, const std::string& Value)>;

// Scan period in milliseconds, 1 .. 2147483647.
using TRefreshTime = int32_t;

// A snapshot of a tag's value, taken when a change is notified and delivered later in the main
// thread. Concrete tags derive their own; the snapshot is freed when its delivery has run.
class TValueChangeData {
public:
    virtual ~TValueChangeData() = default;
};

// What a driver reads for a tag: where, how much and how often.
struct TScanFootprint {
    // Whether the tag has anything a driver reads; the other fields count only when it has.
    bool Scanned = false;
    int32_t Station = 0;
    int32_t ReadFunction = 0;
    int32_t WriteFunction = 0;
    int32_t Address = 0;
    // Protocol words (or bits) of the whole tag, and of one of its values: a value is read in
    // one request, never cut between two.
    int32_t Words = 0;
    int32_t ValueWords = 1;
    int32_t ScanTime = 0;  // milliseconds
};

// How the tag manager asks a tag for a new GUID.
class IManagedTagInterface {
public:
    virtual void RebuildTagGUID() = 0;

protected:
    ~IManagedTagInterface() = default;
};

// How a protocol driver drives a tag; a driver accepts only tags that implement it.
class IScanableTagInterface {
public:
    // Milliseconds left until the value is older than the scan period, counted on the monotonic
    // clock from when the value reached the tag.
    virtual int64_t RemainingMiliseconds() = 0;
    // Milliseconds left until the tag is due for its next scan, counted on the monotonic clock
    // from its last scan update.
    virtual int64_t RemainingMilisecondsForNextScan() = 0;
    // The same, counted from Now: a driver going over all its tags reads the clock once.
    virtual int64_t RemainingMiliseconds(TMonotonicTime Now) = 0;
    virtual int64_t RemainingMilisecondsForNextScan(TMonotonicTime Now) = 0;
    // Interface surface: the same from a wall-clock Now, counted from the wall-clock stamps of
    // the value and the last scan update. Nothing in this program plans by them.
    virtual int64_t RemainingMiliseconds(TDateTime Now) = 0;
    virtual int64_t RemainingMilisecondsForNextScan(TDateTime Now) = 0;
    virtual bool IsValidTag() = 0;
    // Whether the callback stored in a TTagRec belongs to this tag.
    virtual bool IsMyCallback(const TTagCommandCallBack& CBack) = 0;
    virtual void SetTagValidity(bool TagValidity) = 0;
    // Count tag elements (0: the whole tag) from element Offset, as a request for the driver.
    virtual void BuildTagRec(TTagRec& TR, int32_t Count, int32_t Offset) = 0;
    // What the driver is to read for the tag.
    virtual TScanFootprint ScanFootprint() = 0;
    // Called by a driver that goes away: the tag leaves it.
    virtual void RemoveDriver() = 0;

protected:
    ~IScanableTagInterface() = default;
};

class TTag : public TComponent {
public:
    explicit TTag(TComponent* AOwner);
    // Tells the removal handlers, then drops the queued delayed deliveries.
    ~TTag() override;

    // --- addressing, read by the drivers (the communication tag's setters re-register) ---
    bool AutoRead() const { return PAutoRead; }
    bool AutoWrite() const { return PAutoWrite; }
    uint32_t PLCRack() const { return PRack; }
    uint32_t PLCSlot() const { return PSlot; }
    uint32_t PLCStation() const { return PStation; }
    uint32_t MemFile_DB() const { return PFile_DB; }
    uint32_t MemAddress() const { return PAddress; }
    uint32_t MemSubElement() const { return PSubElement; }
    uint32_t MemReadFunction() const { return PReadFunction; }
    uint32_t MemWriteFunction() const { return PWriteFunction; }
    uint32_t Retries() const { return PRetries; }
    TRefreshTime UpdateTime() const { return PUpdateTime; }
    TRefreshTime RefreshTime() const { return PUpdateTime; }
    uint32_t Size() const { return PSize; }
    const std::string& LongAddress() const { return PPath; }
    const std::string& TagGUID() const { return PGUID; }

    // --- counters ---
    uint32_t CommReadErrors() const { return PCommReadErrors; }
    uint32_t CommReadsOK() const { return PCommReadOK; }
    uint32_t CommWriteErrors() const { return PCommWriteErrors; }
    uint32_t CommWritesOk() const { return PCommWriteOK; }

    // --- user events (Sender is the tag) ---
    TNotifyEvent OnReadOK;
    TNotifyEvent OnReadFail;
    TNotifyEvent OnWriteOK;
    TNotifyEvent OnWriteFail;
    TNotifyEvent OnValueChangeFirst;
    TNotifyEvent OnValueChangeLast;  // also known as OnValueChange
    TNotifyEvent OnUpdate;
    // Delayed change delivery: the value as it was when the change was notified, later, in the
    // main thread.
    TASyncValueChangeNotify OnAsyncValueChange;

    // --- handler lists, for other objects ---
    void AddReadOkHandler(const TNotifyEvent& ACallback);
    void AddReadFaultHandler(const TNotifyEvent& ACallback);
    void AddWriteOkHandler(const TNotifyEvent& ACallback);
    void AddWriteFaultHandler(const TNotifyEvent& ACallback);
    void AddTagChangeHandler(const TNotifyEvent& ACallback);
    void AddRemoveTagHandler(const TNotifyEvent& ACallback);
    // Removes from all six lists every handler bound to AObject.
    void RemoveAllHandlersFromObject(const void* AObject);
    int32_t CountObjectsLinkedWithTagChangeHandler() const;
    const void* GetObjectLinkedWithTagChangeHandler(int32_t Index) const;

protected:
    // Result and change notification, for the concrete tags.
    void NotifyReadOk();
    void NotifyReadFault();
    void NotifyWriteOk();
    void NotifyWriteFault();
    void NotifyChange();
    void NotifyUpdate();

    // Each adds Value to its counter (stopping at 4294967295 rather than wrapping) and, when
    // Value is not 0, notifies.
    void IncCommReadOK(uint32_t Value);
    void IncCommReadFaults(uint32_t Value);
    void IncCommWriteOK(uint32_t Value);
    void IncCommWriteFaults(uint32_t Value);

    // Runs a queued delayed delivery.
    virtual void AsyncMethod(const TValueChangeData* Data);
    // Hands a snapshot to the user; the base does nothing.
    virtual void AsyncNotifyChange(const TValueChangeData* Data);
    // A snapshot of the value, or none; the base takes none.
    virtual std::unique_ptr<TValueChangeData> GetValueChangeData();
    // Whether the delayed-delivery event of this kind of tag is assigned.
    virtual bool HasAsyncChangeHandler() const;

    bool PAutoRead = false;
    bool PAutoWrite = false;
    uint32_t PCommReadErrors = 0;
    uint32_t PCommReadOK = 0;
    uint32_t PCommWriteErrors = 0;
    uint32_t PCommWriteOK = 0;
    uint32_t PRack = 0;
    uint32_t PSlot = 0;
    uint32_t PStation = 0;
    uint32_t PFile_DB = 0;
    uint32_t PAddress = 0;
    uint32_t PSubElement = 0;
    uint32_t PSize = 0;
    std::string PPath;
    uint32_t PReadFunction = 0;
    uint32_t PWriteFunction = 0;
    uint32_t PRetries = 0;
    TRefreshTime PUpdateTime = 1000;
    std::string PGUID;
    bool PFirstUpdate = true;  // no read result has reached the tag yet

private:
    static void Notify(const TTagNotificationList& List, const TNotifyEvent& UserEvent,
                       TTag* Sender);

    TTagNotificationList FReadOkNotificationList;
    TTagNotificationList FReadFaultNotificationList;
    TTagNotificationList FWriteOkNotificationList;
    TTagNotificationList FWriteFaultNotificationList;
    TTagNotificationList FChangeNotificationList;
    TTagNotificationList FTagRemovalNotificationList;
};

// Keeps the GUIDs of the tags loaded from stored forms unique. Used from the main thread only.
class TTagMananger {
public:
    // Registers Tag once. A registered tag with the same GUID makes Tag build a new one; a tag
    // that cannot raises "Cannot rebuild the tag identification (TagID)." and stays out.
    void AddTag(TTag* Tag);
    void RemoveTag(TTag* Tag);
    const std::vector<TTag*>& Tags() const { return FTags; }

private:
    std::vector<TTag*> FTags;  // in order of registration; not owned
};

// The process-wide manager, created on first use.
TTagMananger& GetTagManager();

// Ends the process-wide manager at program end, after every tag is gone; while tags are still
// registered it raises "The tag manager cannot be destroyed while it's in use!" and stays.
void FreeTagManager();

}  // namespace qorvil
