#include "scada/plcmemorymanager.h"

#include <algorithm>
#include <limits>

#include "common/exceptions.h"
#include "common/hsstrings.h"

namespace qorvil {

namespace {

// Addresses and scan periods live in 32-bit signed fields.
constexpr int64_t MaxAddress = std::numeric_limits<int32_t>::max();

constexpr const char* SAddressOutOfRange = "Address out of range!";
constexpr const char* SScanOutOfRange = "Scan period out of range!";
constexpr const char* SIndexOutOfRange = "Index out of range!";
constexpr const char* SNegativeLimit = "A block limit cannot be negative!";

// An inclusive address range; Last < First means an empty request. 64-bit so that requests
// reaching past the 32-bit address space neither wrap nor overflow.
struct TAddressSpan {
    int64_t First;
    int64_t Last;
};

TAddressSpan SpanOf(uint32_t AdrStart, uint64_t Count) {
    // Any end beyond the address space is as good as another; capping the count keeps the sum
    // within 64 bits even for Len * RegSize near 2^64.
    const auto count = static_cast<int64_t>(std::min<uint64_t>(Count, uint64_t{1} << 32));
    return {AdrStart, AdrStart + count - 1};
}

// Addresses First .. Last that a registration covers, refused as a whole before anything changes
// so that the records and the blocks never get out of step.
TAddressSpan CheckedRegistration(uint32_t Address, uint32_t Size, uint32_t RegSize) {
    if (Size == 0 || RegSize == 0) {
        throw Exception(SSizeMustBeAtLeastOne);
    }
    const TAddressSpan span = SpanOf(Address, static_cast<uint64_t>(Size) * RegSize);
    if (span.Last > MaxAddress) {
        throw ERangeError(SAddressOutOfRange);
    }
    return span;
}

void CheckLimit(int32_t Value) {
    if (Value < 0) {
        throw ERangeError(SNegativeLimit);
    }
}

// Calls Visit(block, first shared address, number of shared addresses) for every block sharing
// addresses with Request, in ascending order, until Visit returns false. An empty request shares
// nothing, so it never stamps or counts a block.
template <class Visitor>
void VisitOverlappingBlocks(const std::vector<std::unique_ptr<TRegisterRange>>& Blocks,
                            TAddressSpan Request, Visitor&& Visit) {
    if (Request.Last < Request.First) {
        return;
    }
    auto it = std::partition_point(Blocks.begin(), Blocks.end(), [&](const auto& Block) {
        return Block->AddressEnd() < Request.First;
    });
    for (; it != Blocks.end() && (*it)->AddressStart() <= Request.Last; ++it) {
        TRegisterRange& block = **it;
        const int64_t first = std::max<int64_t>(block.AddressStart(), Request.First);
        const int64_t last = std::min<int64_t>(block.AddressEnd(), Request.Last);
        if (!Visit(block, first, static_cast<size_t>(last - first + 1))) {
            return;
        }
    }
}

// The result a block reports when it is built from several old ones: a failure of any of them
// before a success, so that a range that failed does not look good until it is read again.
TProtocolIOResult CombinedResult(TProtocolIOResult Current, TProtocolIOResult Carried) {
    using IO = TProtocolIOResult;
    if (Current == IO::ioNone) return Carried;
    if (Current == IO::ioOk && Carried != IO::ioNone) return Carried;
    return Current;
}

int32_t CoverageCode(size_t Moved, size_t Wanted) {
    if (Moved == Wanted) {
        return 0;
    }
    return Moved < Wanted ? -1 : 1;
}

// The block of Blocks (ascending and disjoint) holding Address, or null. Addresses must be asked
// for in ascending order: Cursor remembers where the previous search stopped.
template <class BlockList>
TRegisterRange* BlockHolding(const BlockList& Blocks, size_t& Cursor, int32_t Address) {
    while (Cursor < Blocks.size() && Blocks[Cursor]->AddressEnd() < Address) {
        ++Cursor;
    }
    if (Cursor == Blocks.size() || Blocks[Cursor]->AddressStart() > Address) {
        return nullptr;
    }
    return &*Blocks[Cursor];
}

// First record at or above Address.
std::vector<TMemoryRec>::const_iterator LowerBound(const std::vector<TMemoryRec>& Records,
                                                   int64_t Address) {
    return std::partition_point(Records.begin(), Records.end(),
                                [Address](const TMemoryRec& Rec) { return Rec.Address < Address; });
}

// Index of the block holding the used address Address (there is one).
size_t IndexOfBlockHolding(const std::vector<std::unique_ptr<TRegisterRange>>& Blocks,
                           int32_t Address) {
    const auto after = std::partition_point(Blocks.begin(), Blocks.end(), [&](const auto& Block) {
        return Block->AddressStart() <= Address;
    });
    return static_cast<size_t>(after - Blocks.begin()) - 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TRegisterRange

TRegisterRange::TRegisterRange(uint32_t AdrStart, uint32_t AdrEnd) {
    if (AdrEnd > MaxAddress || AdrStart > AdrEnd) {
        throw ERangeError(SAddressOutOfRange);
    }
    FStartAddress = static_cast<int32_t>(AdrStart);
    FEndAddress = static_cast<int32_t>(AdrEnd);
    FValues.assign(AdrEnd - AdrStart + 1, 0.0);
    FSlotRead.assign(FValues.size(), 0);
}

bool TRegisterRange::AllSlotsRead(size_t First, size_t Count) const {
    if (FAllSlotsRead) return true;
    const auto first = FSlotRead.begin() + static_cast<ptrdiff_t>(First);
    return std::all_of(first, first + static_cast<ptrdiff_t>(Count),
                       [](uint8_t Read) { return Read != 0; });
}

TRegisterRange::~TRegisterRange() {
    if (FScanOrder != nullptr) FScanOrder->Erase(*this);
}

TScanOrder::TKey TRegisterRange::OrderKey() {
    return {FMinScanTime == 0 ? 0.0 : LastAttempt(), FStartAddress, FMinScanTime, this};
}

template <class Change>
void TRegisterRange::Reschedule(Change&& Apply) {
    if (FScanOrder == nullptr) {
        Apply();
        return;
    }
    TScanOrder::TNode node = FScanOrder->Take(*this);
    Apply();
    FScanOrder->Put(*this, std::move(node));
}

void TRegisterRange::SetLastUpdate(TDateTime Value) {
    Reschedule([&] { FLastUpdate = Value; });
}

void TRegisterRange::Attempted() {
    Reschedule([&] { FLastAttempt = CrossNow(); });
}

void TRegisterRange::SetScanTime(uint32_t Value) {
    if (Value == FMinScanTime) return;
    Reschedule([&] { FMinScanTime = Value; });
}

void TRegisterRange::Reshape(int32_t AdrEnd) {
    const auto size = static_cast<size_t>(AdrEnd - FStartAddress + 1);
    FEndAddress = AdrEnd;
    FValues.resize(size, 0.0);
    FSlotRead.resize(size, 0);
    FAllSlotsRead = false;
    FReadOK = 0;
    FReadFault = 0;
    Reschedule([&] { FLastAttempt = 0.0; });
}

void TRegisterRange::ClearSlot(int32_t Address) {
    const auto slot = static_cast<size_t>(Address - FStartAddress);
    FValues[slot] = 0.0;
    FSlotRead[slot] = 0;
}

void TRegisterRange::SetReadOK(uint32_t Value) { FReadOK = std::max(FReadOK, Value); }

void TRegisterRange::SetReadFault(uint32_t Value) { FReadFault = std::max(FReadFault, Value); }

int32_t TRegisterRange::GetSize() const { return FEndAddress - FStartAddress + 1; }

double TRegisterRange::GetValue(int32_t Index) const {
    if (Index < 0 || Index >= GetSize()) {
        throw ERangeError(SIndexOutOfRange);
    }
    return FValues[static_cast<size_t>(Index)];
}

void TRegisterRange::SetValue(int32_t Index, double Value) {
    if (Index < 0 || Index >= GetSize()) {
        throw ERangeError(SIndexOutOfRange);
    }
    FValues[static_cast<size_t>(Index)] = Value;
}

void TRegisterRange::Updated() { SetLastUpdate(CrossNow()); }

// ---------------------------------------------------------------------------------------------
// TScanOrder

void TScanOrder::Insert(TRegisterRange& Block) {
    Block.FOrderKey = Block.OrderKey();
    FByScanTime[Block.FOrderKey.ScanTime].insert(Block.FOrderKey);
}

void TScanOrder::Erase(TRegisterRange& Block) {
    const auto period = FByScanTime.find(Block.FOrderKey.ScanTime);
    period->second.erase(Block.FOrderKey);
    if (period->second.empty()) FByScanTime.erase(period);
}

TScanOrder::TNode TScanOrder::Take(TRegisterRange& Block) {
    const auto period = FByScanTime.find(Block.FOrderKey.ScanTime);
    TNode node = period->second.extract(Block.FOrderKey);
    if (period->second.empty()) FByScanTime.erase(period);
    return node;
}

void TScanOrder::Put(TRegisterRange& Block, TNode Node) {
    Block.FOrderKey = Block.OrderKey();
    Node.value() = Block.FOrderKey;
    FByScanTime[Block.FOrderKey.ScanTime].insert(std::move(Node));
}

void TScanOrder::AppendCandidates(TDateTime Now, std::vector<TRegisterRange*>& Out) const {
    const size_t first = Out.size();
    for (const auto& [scanTime, blocks] : FByScanTime) {
        if (blocks.rbegin()->Time > Now) {
            for (const TKey& key : blocks) Out.push_back(key.Block);
            continue;
        }
        // Blocks tried within the same millisecond are equally overdue: the lowest address
        // goes first. Those tried at the very same time are filed by address already, so only
        // the first of each such run is looked at.
        auto it = blocks.begin();
        const int64_t oldest = MilliSecondsBetween(Now, it->Time);
        const TKey* pick = &*it;
        while (true) {
            it =
                blocks.upper_bound(TKey{it->Time, std::numeric_limits<int32_t>::max(), 0, nullptr});
            if (it == blocks.end() || MilliSecondsBetween(Now, it->Time) != oldest) break;
            if (it->Start < pick->Start) pick = &*it;
        }
        Out.push_back(pick->Block);
    }
    std::sort(Out.begin() + static_cast<ptrdiff_t>(first), Out.end(),
              [](const TRegisterRange* A, const TRegisterRange* B) {
                  return A->AddressStart() < B->AddressStart();
              });
}

int64_t TRegisterRange::GetMSecLastUpdate() const {
    return MilliSecondsBetween(CrossNow(), FLastUpdate);
}

bool TRegisterRange::NeedRefresh() const {
    return GetMSecLastUpdate() >= static_cast<int64_t>(FMinScanTime);
}

// ---------------------------------------------------------------------------------------------
// TPLCMemoryManager: registrations

TPLCMemoryManager::~TPLCMemoryManager() {
    // The blocks leave the scan order while it still exists.
    Blocks.clear();
}

void TPLCMemoryManager::AddAddress(uint32_t Address, uint32_t Size, uint32_t RegSize,
                                   uint32_t Scan) {
    const TAddressSpan span = CheckedRegistration(Address, Size, RegSize);
    if (Scan > MaxAddress) {
        throw ERangeError(SScanOutOfRange);
    }
    const size_t recordsBefore = FAddress.size();
    for (int64_t adr = span.First; adr <= span.Last; ++adr) {
        AddAddress(static_cast<int32_t>(adr), static_cast<int32_t>(Scan));
    }
    if (FAddress.size() != recordsBefore) {
        AddressesChanged(span.First, span.Last);
    }
}

void TPLCMemoryManager::RemoveAddress(uint32_t Address, uint32_t Size, uint32_t RegSize) {
    const TAddressSpan span = CheckedRegistration(Address, Size, RegSize);
    const size_t recordsBefore = FAddress.size();
    for (int64_t adr = span.First; adr <= span.Last; ++adr) {
        RemoveAddress(static_cast<int32_t>(adr));
    }
    if (FAddress.size() != recordsBefore) {
        AddressesChanged(span.First, span.Last);
    }
}

void TPLCMemoryManager::AddAddress(int32_t Add, int32_t Scan) {
    size_t idx = 0;
    if (FindAddress(Add, idx)) {
        TMemoryRec& rec = FAddress[idx];
        ++rec.Count;
        if (Scan < rec.MinScan) {
            rec.MinScan = Scan;
            FLoweredScans.push_back(Add);
        }
        return;
    }
    FAddress.insert(LowerBound(FAddress, Add), TMemoryRec{Add, 1, Scan});
}

void TPLCMemoryManager::RemoveAddress(int32_t Add) {
    size_t idx = 0;
    if (!FindAddress(Add, idx)) {
        return;
    }
    if (--FAddress[idx].Count == 0) {
        FAddress.erase(FAddress.begin() + static_cast<ptrdiff_t>(idx));
    }
}

bool TPLCMemoryManager::FindAddress(int32_t Address, size_t& Idx) const {
    if (FAddress.empty()) {
        return false;
    }
    return FindAddresBySegment(Address, 0, FAddress.size() - 1, Idx);
}

bool TPLCMemoryManager::FindAddresBySegment(int32_t Address, size_t StartIndex, size_t EndIndex,
                                            size_t& Idx) const {
    const size_t len = EndIndex - StartIndex + 1;
    if (len == 1) {
        if (FAddress[StartIndex].Address != Address) {
            return false;
        }
        Idx = StartIndex;
        return true;
    }
    // len >= 2 keeps both halves non-empty.
    const size_t middle = StartIndex + len / 2;
    if (Address < FAddress[middle].Address) {
        return FindAddresBySegment(Address, StartIndex, middle - 1, Idx);
    }
    return FindAddresBySegment(Address, middle, EndIndex, Idx);
}

// ---------------------------------------------------------------------------------------------
// TPLCMemoryManager: blocks

void TPLCMemoryManager::SetHoleSize(int32_t Value) { SetLimit(FMaxHole, Value); }
void TPLCMemoryManager::SetBlockSize(int32_t Value) { SetLimit(FMaxBlockSize, Value); }
void TPLCMemoryManager::SetBlockSpan(int32_t Value) { SetLimit(FMaxBlockSpan, Value); }

void TPLCMemoryManager::SetLimit(int32_t& Limit, int32_t Value) {
    CheckLimit(Value);
    if (Value == Limit) return;
    Limit = Value;
    RebuildBlocks();
}

void TPLCMemoryManager::ReadWithoutHoles(int32_t AdrStart, int32_t AdrEnd) {
    if (AdrStart < 0 || AdrEnd < AdrStart) {
        throw ERangeError(SAddressOutOfRange);
    }
    // Ranges that overlap or touch the new one merge with it.
    TUnbridged merged{AdrStart, AdrEnd};
    auto first = std::partition_point(FUnbridged.begin(), FUnbridged.end(), [&](const auto& R) {
        return static_cast<int64_t>(R.Last) + 1 < merged.First;
    });
    auto last = first;
    while (last != FUnbridged.end() && last->First <= static_cast<int64_t>(merged.Last) + 1) {
        merged.First = std::min(merged.First, last->First);
        merged.Last = std::max(merged.Last, last->Last);
        ++last;
    }
    first = FUnbridged.erase(first, last);
    FUnbridged.insert(first, merged);
    RebuildBlocks();
}

bool TPLCMemoryManager::BridgesHoles(const TRegisterRange& Block) const {
    const auto first = std::lower_bound(
        FAddress.begin(), FAddress.end(), Block.AddressStart(),
        [](const TMemoryRec& Rec, int32_t Address) { return Rec.Address < Address; });
    const auto end = std::upper_bound(
        first, FAddress.end(), Block.AddressEnd(),
        [](int32_t Address, const TMemoryRec& Rec) { return Address < Rec.Address; });
    return end - first < Block.GetSize();
}

bool TPLCMemoryManager::MayBridge(int64_t HoleFirst, int64_t HoleLast) const {
    const auto range = std::partition_point(FUnbridged.begin(), FUnbridged.end(),
                                            [&](const auto& R) { return R.Last < HoleFirst; });
    return range == FUnbridged.end() || range->First > HoleLast;
}

int32_t TPLCMemoryManager::GetSize() const {
    int32_t size = 0;
    for (const auto& block : Blocks) {
        size += block->GetSize();
    }
    return size;
}

void TPLCMemoryManager::RebuildBlocks() {
    // From scratch: every record is grouped anew, at its MinScan.
    FLoweredScans.clear();
    FChangedFirst = 1;
    FChangedLast = 0;
    Regroup(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

void TPLCMemoryManager::AddressesChanged(int64_t First, int64_t Last) {
    if (!FDeferred) {
        Regroup(First, Last);
        return;
    }
    const bool none = FChangedFirst > FChangedLast;
    FChangedFirst = none ? First : std::min(FChangedFirst, First);
    FChangedLast = none ? Last : std::max(FChangedLast, Last);
}

void TPLCMemoryManager::RegroupDeferred() {
    FDeferred = false;
    if (FChangedFirst > FChangedLast) return;
    const int64_t first = FChangedFirst;
    const int64_t last = FChangedLast;
    FChangedFirst = 1;
    FChangedLast = 0;
    Regroup(first, last);
}

// A used address joins the current group when at most MaxHole unused addresses separate it from
// the group's end, none of them in a range read without bridging, the group is below
// MaxBlockItems used addresses and the group would span at most MaxBlockSpan addresses with it.
bool TPLCMemoryManager::JoinsGroup(const TGroup& Group, const TMemoryRec& Rec) const {
    const int64_t reach = static_cast<int64_t>(Group.End) + FMaxHole + 1;
    const bool full = FMaxBlockSize != 0 && Group.Items >= FMaxBlockSize;
    const bool tooWide =
        FMaxBlockSpan != 0 && static_cast<int64_t>(Rec.Address) - Group.Start >= FMaxBlockSpan;
    const bool holeBarred =
        Rec.Address > Group.End + 1 && !MayBridge(int64_t{Group.End} + 1, Rec.Address - 1);
    return Rec.Address <= reach && !full && !tooWide && !holeBarred;
}

void TPLCMemoryManager::ApplyLoweredScans() {
    for (const int32_t address : FLoweredScans) {
        size_t idx = 0;
        if (!FindAddress(address, idx)) continue;
        const auto block = std::partition_point(
            Blocks.begin(), Blocks.end(), [&](const auto& B) { return B->AddressEnd() < address; });
        // An address registered while regrouping was deferred has no block yet.
        if (block == Blocks.end() || (*block)->AddressStart() > address) continue;
        const auto scan = static_cast<uint32_t>(FAddress[idx].MinScan);
        (*block)->SetScanTime(std::min((*block)->ScanTime(), scan));
    }
    FLoweredScans.clear();
}

void TPLCMemoryManager::PlaceBlock(TRegisterRange& Block) {
    Block.FScanOrder = &FScanOrder;
    FScanOrder.Insert(Block);
}

// Cuts the used addresses into groups (see JoinsGroup), each a block scanned at its fastest
// member's period, as a regrouping from scratch would, but looks only at the blocks the change
// of the used addresses First .. Last can reach:
// - The addresses below First group as before, except that the group of the last of them may
//   now go on past it. Grouping resumes with that group, whose block stays the same object:
//   untouched when nothing joins it, otherwise reshaped in place as a new block would be made.
// - A group opening above Last at an address where an old block opens too goes on as that old
//   one did, and so do all after it: they stay as they are.
// New blocks take what was read for their used addresses from the old ones, with the oldest
// LastUpdate and the last result among them (see CarryValuesOver); hole slots and read
// counters start afresh.
void TPLCMemoryManager::Regroup(int64_t First, int64_t Last) {
    ApplyLoweredScans();
    const auto firstChanged = static_cast<size_t>(LowerBound(FAddress, First) - FAddress.begin());

    std::vector<TGroup> groups;
    bool open = false;
    TGroup group{};
    size_t windowFirst = 0;  // first old block regrouped
    TRegisterRange* resumed = nullptr;
    if (firstChanged > 0) {
        const TMemoryRec& last = FAddress[firstChanged - 1];
        windowFirst = IndexOfBlockHolding(Blocks, last.Address);
        resumed = Blocks[windowFirst].get();
        const auto firstMember =
            static_cast<size_t>(LowerBound(FAddress, resumed->AddressStart()) - FAddress.begin());
        group = {resumed->AddressStart(), last.Address,
                 ScanOfMembers(firstMember, firstChanged, *resumed),
                 static_cast<int32_t>(firstChanged - firstMember)};
        open = true;
    }
    size_t windowEnd = Blocks.size();
    size_t oldCursor = windowFirst + (resumed != nullptr ? 1 : 0);
    for (size_t i = firstChanged; i < FAddress.size(); ++i) {
        const TMemoryRec& rec = FAddress[i];
        if (open && JoinsGroup(group, rec)) {
            group.End = rec.Address;
            group.Scan = std::min(group.Scan, rec.MinScan);
            ++group.Items;
            continue;
        }
        if (rec.Address > Last) {
            while (oldCursor < Blocks.size() && Blocks[oldCursor]->AddressStart() < rec.Address) {
                ++oldCursor;
            }
            if (oldCursor < Blocks.size() && Blocks[oldCursor]->AddressStart() == rec.Address) {
                windowEnd = oldCursor;
                break;
            }
        }
        if (open) groups.push_back(group);
        group = {rec.Address, rec.Address, rec.MinScan, 1};
        open = true;
    }
    if (open) groups.push_back(group);

    const std::span<const std::unique_ptr<TRegisterRange>> oldBlocks(
        Blocks.begin() + static_cast<ptrdiff_t>(windowFirst),
        Blocks.begin() + static_cast<ptrdiff_t>(windowEnd));
    const TDateTime now = CrossNow();
    TBlockList fresh;
    std::vector<TRegisterRange*> freshBlocks;
    for (size_t g = resumed != nullptr ? 1 : 0; g < groups.size(); ++g) {
        fresh.push_back(CreateRegisterRange(groups[g].Start, groups[g].End));
        fresh.back()->FLastUpdate = now;
        fresh.back()->FMinScanTime = static_cast<uint32_t>(groups[g].Scan);
        freshBlocks.push_back(fresh.back().get());
    }
    if (!fresh.empty()) {
        // Before the resumed block is reshaped: it may hand addresses on to them.
        CarryValuesOver(
            oldBlocks, freshBlocks,
            RecordsIn(freshBlocks.front()->AddressStart(), freshBlocks.back()->AddressEnd()));
    }
    if (resumed != nullptr) {
        ReshapeResumed(*resumed, groups.front(), First, oldBlocks, now);
    }

    auto at = Blocks.erase(
        Blocks.begin() + static_cast<ptrdiff_t>(windowFirst + (resumed != nullptr ? 1 : 0)),
        Blocks.begin() + static_cast<ptrdiff_t>(windowEnd));
    for (auto& block : fresh) PlaceBlock(*block);
    Blocks.insert(at, std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
}

// MinScan of the records First .. End - 1, the members of Block below the change. Block's period
// is its members' fastest, so a member at that period ends the search.
int32_t TPLCMemoryManager::ScanOfMembers(size_t First, size_t End,
                                         const TRegisterRange& Block) const {
    const auto blockScan = static_cast<int32_t>(Block.ScanTime());
    if (FAddress[End - 1].Address == Block.AddressEnd()) return blockScan;
    int32_t scan = std::numeric_limits<int32_t>::max();
    for (size_t i = First; i < End && scan > blockScan; ++i) {
        scan = std::min(scan, FAddress[i].MinScan);
    }
    return scan;
}

std::span<const TMemoryRec> TPLCMemoryManager::RecordsIn(int64_t First, int64_t Last) const {
    const auto first = LowerBound(FAddress, First);
    const auto end = LowerBound(FAddress, Last + 1);
    return {first, end};
}

// The group that Block's members below First belong to, as grouping resumed with it. Block stays
// as it is when the group is the old block; otherwise it becomes the group's block in place, as
// a fresh block carrying over what was read would be.
void TPLCMemoryManager::ReshapeResumed(TRegisterRange& Block, const TGroup& Group, int64_t First,
                                       std::span<const std::unique_ptr<TRegisterRange>> OldBlocks,
                                       TDateTime Now) {
    const int32_t oldEnd = Block.AddressEnd();
    if (Group.End == oldEnd && First > oldEnd) return;
    Block.Reshape(Group.End);
    // Hole slots start afresh; only a block with holes has any to clear.
    const int32_t keptEnd = std::min(oldEnd, Group.End);
    const std::span<const TMemoryRec> kept = RecordsIn(Block.AddressStart(), keptEnd);
    if (static_cast<int64_t>(kept.size()) < int64_t{keptEnd} - Block.AddressStart() + 1) {
        auto member = kept.begin();
        for (int32_t address = Block.AddressStart(); address <= keptEnd; ++address) {
            if (member != kept.end() && member->Address == address) {
                ++member;
            } else {
                Block.ClearSlot(address);
            }
        }
    }
    TRegisterRange* const reshaped[] = {&Block};
    // OldBlocks[0] is Block itself; the addresses it gains come from the blocks after it.
    if (Group.End > oldEnd) {
        CarryValuesOver(OldBlocks.subspan(1), reshaped, RecordsIn(oldEnd + 1, Group.End));
    }
    Block.SetLastUpdate(std::min(Block.LastUpdate(), Now));
    Block.SetScanTime(static_cast<uint32_t>(Group.Scan));
}

// Keeps what was read for the used addresses Records across a regrouping, with the result of
// that read: a block that inherits values takes the oldest LastUpdate among them, so merging
// never makes stale values look fresh, and the last result of the blocks they come from, so that
// a regrouping counts no read fault for tags whose values were read.
void TPLCMemoryManager::CarryValuesOver(std::span<const std::unique_ptr<TRegisterRange>> OldBlocks,
                                        std::span<TRegisterRange* const> NewBlocks,
                                        std::span<const TMemoryRec> Records) {
    size_t oldCursor = 0;
    size_t newCursor = 0;
    for (const TMemoryRec& rec : Records) {
        const TRegisterRange* oldBlock = BlockHolding(OldBlocks, oldCursor, rec.Address);
        TRegisterRange* newBlock = BlockHolding(NewBlocks, newCursor, rec.Address);
        if (oldBlock == nullptr || newBlock == nullptr) {
            continue;
        }
        const auto newSlot = static_cast<size_t>(rec.Address - newBlock->AddressStart());
        const auto oldSlot = static_cast<size_t>(rec.Address - oldBlock->AddressStart());
        newBlock->FValues[newSlot] = oldBlock->FValues[oldSlot];
        newBlock->FSlotRead[newSlot] = oldBlock->FSlotRead[oldSlot];
        if (oldBlock->LastUpdate() < newBlock->LastUpdate()) {
            newBlock->SetLastUpdate(oldBlock->LastUpdate());
        }
        newBlock->LastError = CombinedResult(newBlock->LastError, oldBlock->LastError);
    }
}

std::unique_ptr<TRegisterRange> TPLCMemoryManager::CreateRegisterRange(int32_t AdrStart,
                                                                       int32_t AdrEnd) {
    return std::make_unique<TRegisterRange>(static_cast<uint32_t>(AdrStart),
                                            static_cast<uint32_t>(AdrEnd));
}

// ---------------------------------------------------------------------------------------------
// TPLCMemoryManager: values

int32_t TPLCMemoryManager::SetValues(uint32_t AdrStart, uint32_t /*Len*/, uint32_t /*RegSize*/,
                                     std::span<const double> Values, TProtocolIOResult LastResult) {
    const TAddressSpan request = SpanOf(AdrStart, Values.size());
    size_t moved = 0;
    VisitOverlappingBlocks(Blocks, request, [&](TRegisterRange& Block, int64_t First, size_t N) {
        Block.Updated();
        Block.LastError = LastResult;
        Block.SetReadOK(Block.ReadSuccess() + 1);
        std::copy_n(Values.begin() + (First - request.First), N,
                    Block.FValues.begin() + (First - Block.AddressStart()));
        std::fill_n(Block.FSlotRead.begin() + (First - Block.AddressStart()), N, 1);
        if (N == Block.FValues.size()) Block.FAllSlotsRead = true;
        moved += N;
        return moved < Values.size();
    });
    return CoverageCode(moved, Values.size());
}

int32_t TPLCMemoryManager::GetValues(uint32_t AdrStart, uint32_t Len, uint32_t /*RegSize*/,
                                     std::span<double> Values, TProtocolIOResult& LastResult,
                                     TDateTime& ValueTimeStamp) {
    const TAddressSpan request = SpanOf(AdrStart, std::min<size_t>(Len, Values.size()));
    size_t moved = 0;
    VisitOverlappingBlocks(Blocks, request, [&](TRegisterRange& Block, int64_t First, size_t N) {
        const bool unread =
            !Block.AllSlotsRead(static_cast<size_t>(First - Block.AddressStart()), N);
        LastResult = unread && Block.LastError == TProtocolIOResult::ioOk
                         ? TProtocolIOResult::ioNone
                         : Block.LastError;
        ValueTimeStamp = Block.LastUpdate();
        std::copy_n(Block.FValues.begin() + (First - Block.AddressStart()), N,
                    Values.begin() + (First - request.First));
        moved += N;
        return moved < Values.size();
    });
    return CoverageCode(moved, Values.size());
}

void TPLCMemoryManager::SetFault(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                                 TProtocolIOResult Fault) {
    const TAddressSpan request = SpanOf(AdrStart, static_cast<uint64_t>(Len) * RegSize);
    VisitOverlappingBlocks(Blocks, request, [&](TRegisterRange& Block, int64_t, size_t) {
        Block.SetReadFault(Block.ReadFaults() + 1);
        Block.LastError = Fault;
        return true;
    });
}

}  // namespace qorvil
