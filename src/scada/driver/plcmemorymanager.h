#pragma once
// The image of one device address area that a protocol driver keeps: which addresses the tags use
// (reference-counted), grouped into blocks of contiguous addresses that the driver reads with one
// request each, and the values, results and times of the last reads.
//
// No lock is taken here: the owning driver serialises every call under its own locks. For that
// reason there is no self-locking variant of the manager; nothing in the system would use one.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "common/crossdatetime.h"
#include "common/monotonic.h"
#include "scada/driver/protocoltypes.h"

namespace qorvil {

// One used address.
struct TMemoryRec {
    int32_t Address = 0;
    int32_t Count = 0;    // active registrations; at least 1 while the record exists
    int32_t MinScan = 0;  // smallest scan period asked for (ms); never rises while the record lives
};

class TRegisterRange;

// The blocks of one image in the order scan planning looks at them, kept up to date as blocks
// are read, tried, rescheduled, made and released, so that choosing the next block to read
// costs no walk over all of them. Blocks are grouped by scan period; within one period the
// block tried longest ago is the most overdue, whatever the time now.
class TScanOrder {
public:
    TScanOrder() = default;
    TScanOrder(const TScanOrder&) = delete;
    TScanOrder& operator=(const TScanOrder&) = delete;

    // Per scan period, the block a scan at Now reads first of that period: the one tried longest
    // ago (whole milliseconds, as the planning counts them), the lowest address among equals;
    // appended to Out in ascending address order.
    void AppendCandidates(TMonotonicTime Now, std::vector<TRegisterRange*>& Out) const;
    // Every block filed, in ascending address order.
    void AppendAll(std::vector<TRegisterRange*>& Out) const;

private:
    friend class TRegisterRange;
    friend class TPLCMemoryManager;
    struct TKey {
        // LastAttempt; NeverDone for blocks of period 0, which are always due alike.
        TMonotonicTime Time;
        int32_t Start;
        uint32_t ScanTime;
        TRegisterRange* Block;
        bool operator<(const TKey& Other) const {
            return Time != Other.Time ? Time < Other.Time : Start < Other.Start;
        }
    };
    using TPeriod = std::set<TKey>;
    using TPeriods = std::map<uint32_t, TPeriod>;
    // A block taken out to be filed anew, with its place: a change that leaves it between the
    // same neighbours (as a regrouping mostly does) files it back without a search.
    struct TTaken {
        TPeriod::node_type Node;
        TPeriod::const_iterator Next;
        TPeriods::iterator Period;
    };
    void Insert(TRegisterRange& Block);
    void Erase(TRegisterRange& Block);
    // Take and Put move a block without allocating: a read reschedules its block every time.
    TTaken Take(TRegisterRange& Block);
    void Put(TRegisterRange& Block, TTaken Taken);
    TPeriods FByScanTime;
};

// One block of contiguous addresses, holes included; slot 0 holds AddressStart.
class TRegisterRange {
public:
    // Both ends must lie in 0 .. 2147483647 with AdrStart <= AdrEnd (ERangeError otherwise).
    TRegisterRange(uint32_t AdrStart, uint32_t AdrEnd);
    // Leaves the scan order it is in.
    ~TRegisterRange();
    TRegisterRange(const TRegisterRange&) = delete;
    TRegisterRange& operator=(const TRegisterRange&) = delete;

    int32_t AddressStart() const { return FStartAddress; }
    int32_t AddressEnd() const { return FEndAddress; }

    // The wall-clock stamp of the values: when the block was last read successfully or built.
    // It stamps what tags are handed and plans nothing.
    TDateTime LastUpdate() const { return FLastUpdate; }
    void SetLastUpdate(TDateTime Value) { FLastUpdate = Value; }
    // The same moment on the monotonic clock, which scan planning goes by.
    TMonotonicTime LastRead() const { return FLastRead; }
    void SetLastRead(TMonotonicTime Value);

    // The number its image gave the newest answer of the device stored in the block (values or
    // a fault); 0 while it has had none. Numbers rise with every answer and never repeat, so a
    // reader that remembers the one it took sees whether anything new came since.
    uint64_t Answer() const { return FAnswer; }

    // When the driver last asked the device for the block, whatever the answer; never earlier
    // than LastRead. Scan planning goes by it, so that a block the device refuses or leaves
    // unanswered waits for its turn like the others instead of staying the most overdue.
    TMonotonicTime LastAttempt() const { return std::max(FLastRead, FLastAttempt); }
    void Attempted();

    // Scan period in milliseconds.
    uint32_t ScanTime() const { return FMinScanTime; }
    void SetScanTime(uint32_t Value);

    // The read counters never decrease: a smaller value is ignored, which also makes an
    // increment at 4294967295 stay there instead of wrapping to 0.
    uint32_t ReadSuccess() const { return FReadOK; }
    uint32_t ReadFaults() const { return FReadFault; }
    void SetReadOK(uint32_t Value);
    void SetReadFault(uint32_t Value);

    int32_t GetSize() const;
    // Index outside 0 .. GetSize() - 1 raises ERangeError.
    double GetValue(int32_t Index) const;
    void SetValue(int32_t Index, double Value);

    // Stamps the block as read now, on both clocks.
    void Updated();
    // Whole milliseconds between now and LastUpdate, whichever comes first (wall clock).
    int64_t GetMSecLastUpdate() const;
    // Whether the scan period has passed since LastRead.
    bool NeedRefresh() const;

    TProtocolIOResult LastError = TProtocolIOResult::ioNone;

private:
    // The manager copies whole runs of values in and out; the order files the block.
    friend class TPLCMemoryManager;
    friend class TScanOrder;

    // Whether every slot of First .. First + Count - 1 (slot indexes) has held a value read or
    // written since the slot's address came into use.
    bool AllSlotsRead(size_t First, size_t Count) const;
    // Runs Change, which alters what the scan order goes by, and moves the block in its order.
    template <class Change>
    void Reschedule(Change&& Apply);
    // The block's key in the scan order.
    TScanOrder::TKey OrderKey();
    // The block becomes a new one over AdrStart .. AdrEnd, AdrStart not below its start: the
    // slots of the addresses it keeps keep their values and read flags, new slots are 0 and
    // unread; the read counters and the last attempt start afresh. Changes the scan order's
    // key, so it runs inside Reschedule.
    void Reshape(int32_t AdrStart, int32_t AdrEnd);
    // Slots of the addresses From .. To that none of Members (ascending) uses back to 0 and
    // unread.
    void ClearHoles(std::span<const TMemoryRec> Members, int64_t From, int64_t To);
    // The block's slots, slot 0 first.
    std::span<double> Slots() { return std::span(FValues).subspan(FFirstSlot); }
    std::span<const double> Slots() const { return std::span(FValues).subspan(FFirstSlot); }
    std::span<uint8_t> SlotsRead() { return std::span(FSlotRead).subspan(FFirstSlot); }
    std::span<const uint8_t> SlotsRead() const { return std::span(FSlotRead).subspan(FFirstSlot); }

    TScanOrder* FScanOrder = nullptr;               // the order the block is in, if any
    TScanOrder::TPeriod::const_iterator FOrderPos;  // where it is filed there
    int32_t FStartAddress;
    int32_t FEndAddress;
    TDateTime FLastUpdate = 0.0;
    TMonotonicTime FLastRead = NeverDone;
    TMonotonicTime FLastAttempt = NeverDone;
    uint32_t FMinScanTime = 0;
    uint32_t FReadOK = 0;
    uint32_t FReadFault = 0;
    uint64_t FAnswer = 0;
    // Slot i is FValues[FFirstSlot + i], and its flag FSlotRead[FFirstSlot + i]: a block that
    // gives up its first addresses in a regrouping moves FFirstSlot instead of every slot after.
    size_t FFirstSlot = 0;
    std::vector<double> FValues;
    // Per slot: 1 once a value was stored for it. A block can join addresses already read with
    // addresses just registered; the latter must not pass the block's last result off as theirs.
    std::vector<uint8_t> FSlotRead;
    // Every slot read: set once a read covers the whole block, as every scan read does, so
    // that looking values up costs no walk over FSlotRead.
    bool FAllSlotsRead = false;
    // Whether values may have been stored in hole slots since a regrouping last cleared them;
    // otherwise they are 0 and unread, as in a new block, and a regrouping need not clear them.
    bool FHolesRead = false;
};

class TPLCMemoryManager {
public:
    TPLCMemoryManager() = default;
    virtual ~TPLCMemoryManager();
    TPLCMemoryManager(const TPLCMemoryManager&) = delete;
    TPLCMemoryManager& operator=(const TPLCMemoryManager&) = delete;

    // Register (or drop one registration of) each address Address .. Address + Size * RegSize - 1:
    // Size values of RegSize addresses each. A value is never cut between two blocks, so that it
    // is read in one request: the item and span limits cut before it instead, and a value larger
    // than they allow makes a block of its own beyond them. Refused before anything changes when
    // Size or RegSize is 0 (Exception) or when an address or Scan lies outside 0 .. 2147483647
    // (ERangeError). Blocks are regrouped only when the used addresses, or the values joining
    // them, changed, and then only those the change reaches, into exactly the blocks a
    // regrouping from scratch would give. A faster period asked for used addresses reaches their
    // blocks at once, or, while regrouping is deferred, when the deferral ends.
    virtual void AddAddress(uint32_t Address, uint32_t Size, uint32_t RegSize, uint32_t Scan);
    virtual void RemoveAddress(uint32_t Address, uint32_t Size, uint32_t RegSize);

    // Coverage codes of SetValues/GetValues, measured against Values.size(): 0 all values moved,
    // -1 part of the request lies in no block, 1 more values moved than asked for.
    //
    // Stores what the driver read from AdrStart on: every block touched is stamped updated, gets
    // LastResult, one more read success and the number of this answer. Len and RegSize are not
    // used: Values gives the range.
    virtual int32_t SetValues(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                              std::span<const double> Values, TProtocolIOResult LastResult);
    // Copies min(Len, Values.size()) values from AdrStart on; entries no block covers keep the
    // caller's values. LastResult and ValueTimeStamp speak for all the blocks touched, and are
    // left alone when none is: the first failure among them in address order (a result other
    // than ioOk and ioNone); otherwise ioNone when one of them has had no answer yet or one of
    // the asked addresses has not been read since it came into use; otherwise ioOk. The stamp
    // is the oldest LastUpdate among them, so values read at different times pass for no
    // fresher than the oldest. RegSize is not used.
    virtual int32_t GetValues(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                              std::span<double> Values, TProtocolIOResult& LastResult,
                              TDateTime& ValueTimeStamp);
    // GetValues, and Answer gets the newest answer number (see TRegisterRange::Answer) among the
    // blocks touched; left alone when none is.
    int32_t GetValuesAndAnswer(uint32_t AdrStart, uint32_t Len, std::span<double> Values,
                               TProtocolIOResult& LastResult, TDateTime& ValueTimeStamp,
                               uint64_t& Answer);
    // Counts a failed read on every block sharing an address with AdrStart .. AdrStart +
    // Len * RegSize - 1, each stamped with the number of this answer; values and LastUpdate stay
    // as they were.
    virtual void SetFault(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                          TProtocolIOResult Fault);
    // Stores what the device confirmed writing from AdrStart on: the slots take the values and
    // count as read. Nothing else changes: the stamps, results, read counters and answer numbers
    // belong to reads, so a block whose reads keep failing goes on saying so. Coverage code as
    // for SetValues.
    int32_t StoreWritten(uint32_t AdrStart, std::span<const double> Values);

    // Addresses the blocks cover, holes included.
    int32_t GetSize() const;

    // Many registrations in a row: until RegroupDeferred, AddAddress and RemoveAddress change
    // only the address records and the blocks stay as they were (they may miss new addresses
    // and still cover dropped ones, which is harmless: a read of them answers as before). The
    // owner must not scan meanwhile. RegroupDeferred then regroups once for all the changes.
    void DeferRegrouping() { FDeferred = true; }
    void RegroupDeferred();

    // Per scan period, the block a scan at Now should read first (see TScanOrder).
    void AppendScanCandidates(TMonotonicTime Now, std::vector<TRegisterRange*>& Out) const {
        FScanOrder.AppendCandidates(Now, Out);
    }
    // Every block the scan order holds, period by period, for inspection: each block of Blocks
    // once.
    void AppendScanOrder(std::vector<TRegisterRange*>& Out) const { FScanOrder.AppendAll(Out); }

    // Largest number of unused addresses between two used ones of a block. Changing a limit
    // regroups the blocks; a negative limit is refused with ERangeError.
    int32_t MaxHole() const { return FMaxHole; }
    void SetHoleSize(int32_t Value);
    // Largest number of used addresses in a block (holes not counted); 0 = no limit.
    int32_t MaxBlockItems() const { return FMaxBlockSize; }
    void SetBlockSize(int32_t Value);
    // Largest number of addresses a block spans, holes included; 0 = no limit. A device reads
    // at most so many addresses in one request whatever the driver wants of them.
    int32_t MaxBlockSpan() const { return FMaxBlockSpan; }
    void SetBlockSpan(int32_t Value);

    // From now on the addresses AdrStart .. AdrEnd are grouped without bridging holes: only used
    // addresses that follow each other share a block there. For a device that refuses requests
    // reaching addresses it does not have. Regroups the blocks.
    void ReadWithoutHoles(int32_t AdrStart, int32_t AdrEnd);
    // Whether Block (one of Blocks) spans addresses no tag uses.
    bool BridgesHoles(const TRegisterRange& Block) const;
    // From now on no block spans both Address - 1 and Address, unless one value goes on across
    // them: a value is never cut, and the block before it ends before the value instead.
    // Regroups the blocks.
    void CutBlocksAt(int32_t Address);
    // Cuts Block (one of Blocks) in two between the values nearest its middle, for a device that
    // refuses to read it whole; halves refused again are split in turn. False, with nothing
    // changed, when Block holds a single value.
    bool SplitBlock(const TRegisterRange& Block);
    // Forgets every cut and every range read without holes: the blocks group by the limits
    // alone again, as for a device not asked yet. Regroups the blocks when there was any.
    void ReadInWholeBlocks();

    // Ascending and disjoint; every used address lies in exactly one block. A regrouping may
    // release, reshape or move any of them, so a pointer to a block, or what it says of its
    // addresses, is only good until the next change of addresses or limits.
    std::vector<std::unique_ptr<TRegisterRange>> Blocks;

private:
    using TBlockList = std::vector<std::unique_ptr<TRegisterRange>>;

    bool FindAddress(int32_t Address, size_t& Idx) const;
    bool FindAddresBySegment(int32_t Address, size_t StartIndex, size_t EndIndex,
                             size_t& Idx) const;
    void AddAddress(int32_t Add, int32_t Scan);
    void RemoveAddress(int32_t Add);
    // Adds Step (+1 or -1) to FGluedToNext of every used address but the last of each
    // RegSize-address value from First on; answers whether one began or stopped joining its next.
    bool GlueValues(int64_t First, int64_t Last, uint32_t RegSize, int32_t Step);
    // Whether a value goes on from the used address of FAddress[Index] to the next one.
    bool GluedToNext(size_t Index) const;
    // The first record of the value FAddress[Index] belongs to (Index itself when it is joined
    // to nothing before it).
    size_t ValueStart(size_t Index) const;
    // Sets one of the grouping limits (refusing a negative one) and regroups when it changed.
    void SetLimit(int32_t& Limit, int32_t Value);
    void RebuildBlocks();
    // The used addresses in Changed were added or dropped: regroups them now or, while
    // regrouping is deferred, later.
    void AddressesChanged(int64_t First, int64_t Last);
    // A run of used addresses that becomes one block: FAddress[FirstRecord] .. the Items-th
    // record from there, scanned at Scan.
    struct TGroup {
        int32_t Start;
        int32_t End;
        int32_t Scan;
        int32_t Items;
        size_t FirstRecord;
    };
    // The groups that replace the old blocks Blocks[WindowFirst .. WindowEnd - 1].
    struct TRegrouping {
        std::vector<TGroup> Groups;
        size_t WindowFirst = 0;
        size_t WindowEnd = 0;
    };
    // What a block takes over with the values of old blocks: the oldest of their stamps, their
    // results combined and the newest of their answer numbers (see CarryValuesOver).
    struct TCarried {
        TDateTime OldestUpdate;
        TMonotonicTime OldestRead;
        TProtocolIOResult Result;
        uint64_t NewestAnswer;
    };
    bool JoinsGroup(const TGroup& Group, const TMemoryRec& Rec) const;
    // Regroups the blocks after the used addresses First .. Last changed; see the source.
    void Regroup(int64_t First, int64_t Last);
    TRegrouping GroupAround(int64_t First, int64_t Last) const;
    TGroup ResumedGroup(const TRegisterRange& Block, size_t FirstChanged) const;
    size_t JoinRun(TGroup& Group, size_t First, int64_t LastChanged, size_t& Holder) const;
    TGroup GroupOf(size_t First, size_t End) const;
    int32_t FastestScan(size_t First, size_t End, int32_t Floor) const;
    bool OpensOldBlock(int32_t Address, size_t& Cursor) const;
    void PlaceGroups(const TRegrouping& Regrouping, int64_t First, int64_t Last);
    // Both clocks, read once per regrouping: what a block that carries no values over is stamped.
    struct TRegroupTime {
        TDateTime Wall;
        TMonotonicTime Monotonic;
    };
    std::unique_ptr<TRegisterRange> NewBlock(
        const TGroup& Group, std::span<const std::unique_ptr<TRegisterRange>> OldBlocks,
        const TRegroupTime& Now);
    void ReshapeInPlace(TRegisterRange& Block, const TGroup& Group, int64_t First, int64_t Last,
                        std::span<const std::unique_ptr<TRegisterRange>> Later,
                        const TRegroupTime& Now);
    std::span<const TMemoryRec> MembersOf(const TGroup& Group) const {
        return std::span(FAddress).subspan(Group.FirstRecord, static_cast<size_t>(Group.Items));
    }
    void ApplyLoweredScans();
    // Files a new block of Blocks in the scan order.
    void PlaceBlock(TRegisterRange& Block);
    static void CarryValuesOver(std::span<const std::unique_ptr<TRegisterRange>> OldBlocks,
                                TRegisterRange& Into, std::span<const TMemoryRec> Records,
                                TCarried& Carried);
    // Whether a block may span the unused addresses HoleFirst .. HoleLast.
    bool MayBridge(int64_t HoleFirst, int64_t HoleLast) const;
    // Whether a block reaching After may not go on up to UpTo: a cut lies in After + 1 .. UpTo.
    bool CutBetween(int64_t After, int64_t UpTo) const;
    static std::unique_ptr<TRegisterRange> CreateRegisterRange(int32_t AdrStart, int32_t AdrEnd);
    // Copies Values into the blocks from AdrStart on, their slots marked read, after StampBlock
    // has been called on each block touched; returns the coverage code.
    template <class Stamp>
    int32_t StoreValues(uint32_t AdrStart, std::span<const double> Values, Stamp&& StampBlock);

    std::vector<TMemoryRec> FAddress;
    // Per used address, the registered values that go on at the next address: while there are
    // any and that address is used, no block ends there. Kept apart from FAddress, whose
    // records are moved on every insertion and removal, as most registrations have no values
    // of more than one address.
    std::map<int32_t, int32_t> FGluedToNext;
    int32_t FMaxHole = 5;
    int32_t FMaxBlockSize = 0;
    int32_t FMaxBlockSpan = 0;
    // Address ranges read without bridging holes: ascending, disjoint and not adjacent.
    struct TUnbridged {
        int32_t First;
        int32_t Last;
    };
    std::vector<TUnbridged> FUnbridged;
    // Addresses no block may reach across from the address before (see CutBlocksAt).
    std::set<int32_t> FCuts;
    // Addresses whose MinScan a registration lowered; their blocks take the faster period, as a
    // regrouping from scratch would give, once that registration ends, or the deferral it fell in.
    std::vector<int32_t> FLoweredScans;
    // The number of the newest answer stored (see TRegisterRange::Answer).
    uint64_t FLastAnswer = 0;
    bool FDeferred = false;
    // Addresses changed while regrouping was deferred; First > Last when none.
    int64_t FChangedFirst = 1;
    int64_t FChangedLast = 0;
    TScanOrder FScanOrder;
};

}  // namespace qorvil
