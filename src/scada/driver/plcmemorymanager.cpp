#include "scada/driver/plcmemorymanager.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/exceptions.h"
#include "scada/driver/messages.h"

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

// Sorts Out[First ..] by the blocks' first addresses.
void SortByAddress(std::vector<TRegisterRange*>& Out, size_t First) {
    std::sort(Out.begin() + static_cast<ptrdiff_t>(First), Out.end(),
              [](const TRegisterRange* A, const TRegisterRange* B) {
                  return A->AddressStart() < B->AddressStart();
              });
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
    const auto read = SlotsRead().subspan(First, Count);
    return std::all_of(read.begin(), read.end(), [](uint8_t Read) { return Read != 0; });
}

TRegisterRange::~TRegisterRange() {
    if (FScanOrder != nullptr) FScanOrder->Erase(*this);
}

TScanOrder::TKey TRegisterRange::OrderKey() {
    return {FMinScanTime == 0 ? NeverDone : LastAttempt(), FStartAddress, FMinScanTime, this};
}

template <class Change>
void TRegisterRange::Reschedule(Change&& Apply) {
    if (FScanOrder == nullptr) {
        Apply();
        return;
    }
    TScanOrder::TTaken taken = FScanOrder->Take(*this);
    Apply();
    FScanOrder->Put(*this, std::move(taken));
}

void TRegisterRange::SetLastRead(TMonotonicTime Value) {
    Reschedule([&] { FLastRead = Value; });
}

void TRegisterRange::Attempted() {
    Reschedule([&] { FLastAttempt = MonotonicNow(); });
}

void TRegisterRange::SetScanTime(uint32_t Value) {
    if (Value == FMinScanTime) return;
    Reschedule([&] { FMinScanTime = Value; });
}

void TRegisterRange::Reshape(int32_t AdrStart, int32_t AdrEnd) {
    FFirstSlot += static_cast<size_t>(AdrStart - FStartAddress);
    const auto size = static_cast<size_t>(AdrEnd - AdrStart + 1);
    // The slots given up go once they outnumber those in use, so that a block moving up one
    // address at a time moves each slot about once.
    if (FFirstSlot > size) {
        FValues.erase(FValues.begin(), FValues.begin() + static_cast<ptrdiff_t>(FFirstSlot));
        FSlotRead.erase(FSlotRead.begin(), FSlotRead.begin() + static_cast<ptrdiff_t>(FFirstSlot));
        FFirstSlot = 0;
    }
    FValues.resize(FFirstSlot + size, 0.0);
    FSlotRead.resize(FFirstSlot + size, 0);
    FStartAddress = AdrStart;
    FEndAddress = AdrEnd;
    FAllSlotsRead = false;
    FReadOK = 0;
    FReadFault = 0;
    FLastAttempt = NeverDone;
}

void TRegisterRange::ClearHoles(std::span<const TMemoryRec> Members, int64_t From, int64_t To) {
    auto member =
        std::partition_point(Members.begin(), Members.end(),
                             [From](const TMemoryRec& Rec) { return Rec.Address < From; });
    for (int64_t address = From; address <= To; ++address) {
        if (member != Members.end() && member->Address == address) {
            ++member;
            continue;
        }
        const auto slot = static_cast<size_t>(address - FStartAddress);
        Slots()[slot] = 0.0;
        SlotsRead()[slot] = 0;
    }
}

void TRegisterRange::SetReadOK(uint32_t Value) { FReadOK = std::max(FReadOK, Value); }

void TRegisterRange::SetReadFault(uint32_t Value) { FReadFault = std::max(FReadFault, Value); }

int32_t TRegisterRange::GetSize() const { return FEndAddress - FStartAddress + 1; }

double TRegisterRange::GetValue(int32_t Index) const {
    if (Index < 0 || Index >= GetSize()) {
        throw ERangeError(SIndexOutOfRange);
    }
    return Slots()[static_cast<size_t>(Index)];
}

void TRegisterRange::SetValue(int32_t Index, double Value) {
    if (Index < 0 || Index >= GetSize()) {
        throw ERangeError(SIndexOutOfRange);
    }
    Slots()[static_cast<size_t>(Index)] = Value;
    FHolesRead = true;
}

void TRegisterRange::Updated() {
    FLastUpdate = CrossNow();
    SetLastRead(MonotonicNow());
}

// ---------------------------------------------------------------------------------------------
// TScanOrder

void TScanOrder::Insert(TRegisterRange& Block) {
    const TKey key = Block.OrderKey();
    Block.FOrderPos = FByScanTime[key.ScanTime].insert(key).first;
}

void TScanOrder::Erase(TRegisterRange& Block) {
    const auto period = FByScanTime.find(Block.FOrderPos->ScanTime);
    period->second.erase(Block.FOrderPos);
    if (period->second.empty()) FByScanTime.erase(period);
}

TScanOrder::TTaken TScanOrder::Take(TRegisterRange& Block) {
    const auto period = FByScanTime.find(Block.FOrderPos->ScanTime);
    const auto next = std::next(Block.FOrderPos);
    return {period->second.extract(Block.FOrderPos), next, period};
}

void TScanOrder::Put(TRegisterRange& Block, TTaken Taken) {
    const TKey key = Block.OrderKey();
    Taken.Node.value() = key;
    if (key.ScanTime == Taken.Period->first) {
        Block.FOrderPos = Taken.Period->second.insert(Taken.Next, std::move(Taken.Node));
        return;
    }
    if (Taken.Period->second.empty()) FByScanTime.erase(Taken.Period);
    Block.FOrderPos = FByScanTime[key.ScanTime].insert(std::move(Taken.Node)).position;
}

void TScanOrder::AppendCandidates(TMonotonicTime Now, std::vector<TRegisterRange*>& Out) const {
    const size_t first = Out.size();
    for (const auto& [scanTime, blocks] : FByScanTime) {
        // Blocks tried within the same millisecond are equally overdue: the lowest address
        // goes first. Those tried at the very same time are filed by address already, so only
        // the first of each such run is looked at.
        auto it = blocks.begin();
        const int64_t oldest = MillisecondsFrom(it->Time, Now);
        const TKey* pick = &*it;
        while (true) {
            it =
                blocks.upper_bound(TKey{it->Time, std::numeric_limits<int32_t>::max(), 0, nullptr});
            if (it == blocks.end() || MillisecondsFrom(it->Time, Now) != oldest) break;
            if (it->Start < pick->Start) pick = &*it;
        }
        Out.push_back(pick->Block);
    }
    SortByAddress(Out, first);
}

void TScanOrder::AppendAll(std::vector<TRegisterRange*>& Out) const {
    const size_t first = Out.size();
    for (const auto& [scanTime, blocks] : FByScanTime) {
        for (const TKey& key : blocks) Out.push_back(key.Block);
    }
    SortByAddress(Out, first);
}

int64_t TRegisterRange::GetMSecLastUpdate() const {
    return MilliSecondsBetween(CrossNow(), FLastUpdate);
}

bool TRegisterRange::NeedRefresh() const {
    return MillisecondsFrom(FLastRead, MonotonicNow()) >= static_cast<int64_t>(FMinScanTime);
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
    const bool glueChanged = GlueValues(span.First, span.Last, RegSize, +1);
    if (FAddress.size() != recordsBefore || glueChanged) {
        AddressesChanged(span.First, span.Last);
    } else if (!FDeferred) {
        ApplyLoweredScans();
    }
}

void TPLCMemoryManager::RemoveAddress(uint32_t Address, uint32_t Size, uint32_t RegSize) {
    const TAddressSpan span = CheckedRegistration(Address, Size, RegSize);
    const size_t recordsBefore = FAddress.size();
    const bool glueChanged = GlueValues(span.First, span.Last, RegSize, -1);
    for (int64_t adr = span.First; adr <= span.Last; ++adr) {
        RemoveAddress(static_cast<int32_t>(adr));
    }
    if (FAddress.size() != recordsBefore || glueChanged) {
        AddressesChanged(span.First, span.Last);
    }
}

bool TPLCMemoryManager::GlueValues(int64_t First, int64_t Last, uint32_t RegSize, int32_t Step) {
    if (RegSize < 2) return false;
    bool changed = false;
    for (auto i = static_cast<size_t>(LowerBound(FAddress, First) - FAddress.begin());
         i < FAddress.size() && FAddress[i].Address < Last; ++i) {
        const int32_t address = FAddress[i].Address;
        // The last address of each value joins nothing after it.
        if ((address - First + 1) % RegSize == 0) continue;
        if (Step > 0) {
            if (++FGluedToNext[address] == 1) changed = true;
            continue;
        }
        const auto glue = FGluedToNext.find(address);
        if (glue == FGluedToNext.end()) continue;  // no value registered here
        if (--glue->second == 0) {
            FGluedToNext.erase(glue);
            changed = true;
        }
    }
    return changed;
}

bool TPLCMemoryManager::GluedToNext(size_t Index) const {
    return Index + 1 < FAddress.size() &&
           FAddress[Index].Address + 1 == FAddress[Index + 1].Address &&
           FGluedToNext.contains(FAddress[Index].Address);
}

size_t TPLCMemoryManager::ValueStart(size_t Index) const {
    if (FGluedToNext.empty()) return Index;
    while (Index > 0 && GluedToNext(Index - 1)) --Index;
    return Index;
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
        if (!FGluedToNext.empty()) FGluedToNext.erase(Add);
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

bool TPLCMemoryManager::CutBetween(int64_t After, int64_t UpTo) const {
    if (FCuts.empty() || After >= std::numeric_limits<int32_t>::max()) return false;
    const auto cut = FCuts.upper_bound(static_cast<int32_t>(After));
    return cut != FCuts.end() && *cut <= UpTo;
}

void TPLCMemoryManager::CutBlocksAt(int32_t Address) {
    if (Address < 0) throw ERangeError(SAddressOutOfRange);
    if (!FCuts.insert(Address).second) return;
    // Grouping resumes below the cut and goes on as far as the blocks change.
    AddressesChanged(Address, Address);
}

// The cut goes between two values: before the value holding the middle address of the block, or
// after it, whichever lies nearer the middle (the lower place when both are as near); a block
// that is one value has no such place.
bool TPLCMemoryManager::SplitBlock(const TRegisterRange& Block) {
    if (Block.GetSize() < 2) return false;
    const int64_t middle = Block.AddressStart() + Block.GetSize() / 2;
    const auto indexOf = [this](int64_t Address) {
        return static_cast<size_t>(LowerBound(FAddress, Address) - FAddress.begin());
    };
    const size_t first = indexOf(Block.AddressStart());
    const size_t end = indexOf(int64_t{Block.AddressEnd()} + 1);
    // The first used address from the middle on: above the block's first, as the block's last
    // address is used.
    const size_t atMiddle = indexOf(middle);
    if (atMiddle <= first || atMiddle >= end) return false;  // not one of the current blocks
    const size_t before = ValueStart(atMiddle);
    size_t after = atMiddle;
    while (after < end && GluedToNext(after - 1)) ++after;
    const bool mayCutBefore = before > first;
    const bool mayCutAfter = after < end;
    if (!mayCutBefore && !mayCutAfter) return false;
    const bool nearerBefore =
        !mayCutAfter ||
        (mayCutBefore && middle - FAddress[before].Address <= FAddress[after].Address - middle);
    CutBlocksAt(FAddress[nearerBefore ? before : after].Address);
    return true;
}

void TPLCMemoryManager::ReadInWholeBlocks() {
    if (FCuts.empty() && FUnbridged.empty()) return;
    FCuts.clear();
    FUnbridged.clear();
    RebuildBlocks();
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
    if (FChangedFirst > FChangedLast) {
        ApplyLoweredScans();
        return;
    }
    const int64_t first = FChangedFirst;
    const int64_t last = FChangedLast;
    FChangedFirst = 1;
    FChangedLast = 0;
    Regroup(first, last);
}

// A used address joins the current group when at most MaxHole unused addresses separate it from
// the group's end, none of them in a range read without bridging, no cut lies between them, the
// group is below MaxBlockItems used addresses and the group would span at most MaxBlockSpan
// addresses with it.
bool TPLCMemoryManager::JoinsGroup(const TGroup& Group, const TMemoryRec& Rec) const {
    const int64_t reach = static_cast<int64_t>(Group.End) + FMaxHole + 1;
    const bool full = FMaxBlockSize != 0 && Group.Items >= FMaxBlockSize;
    const bool tooWide =
        FMaxBlockSpan != 0 && static_cast<int64_t>(Rec.Address) - Group.Start >= FMaxBlockSpan;
    const bool holeBarred =
        Rec.Address > Group.End + 1 && !MayBridge(int64_t{Group.End} + 1, Rec.Address - 1);
    return Rec.Address <= reach && !full && !tooWide && !holeBarred &&
           !CutBetween(Group.End, Rec.Address);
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

// Cuts the used addresses into groups (see JoinsGroup) without cutting a value, each a block
// scanned at its fastest member's period, as a regrouping from scratch would, but looks only at
// the blocks the change of the used addresses First .. Last can reach:
// - The addresses below First group as before, except that the group of the last of them may
//   now go on past it. Grouping resumes with that group.
// - A group opening above Last at an address where an old block opens too goes on as that old
//   one did, and so do all after it: they stay as they are.
// Each group in between takes over an old block where it can (see PlaceGroups), so that a change
// which moves many block boundaries by a little, like dropping the first of a long run of
// addresses, moves each block in place instead of making it anew.
void TPLCMemoryManager::Regroup(int64_t First, int64_t Last) {
    ApplyLoweredScans();
    // Whether the value ending just below the change goes on into it may have changed, and
    // with it where the block before it ends: grouping starts again at that value.
    const auto changed = static_cast<size_t>(LowerBound(FAddress, First) - FAddress.begin());
    if (changed > 0 && FGluedToNext.contains(static_cast<int32_t>(First - 1))) {
        First = FAddress[ValueStart(changed - 1)].Address;
    }
    PlaceGroups(GroupAround(First, Last), First, Last);
}

TPLCMemoryManager::TRegrouping TPLCMemoryManager::GroupAround(int64_t First, int64_t Last) const {
    TRegrouping result;
    const auto firstChanged = static_cast<size_t>(LowerBound(FAddress, First) - FAddress.begin());
    std::optional<TGroup> group;
    if (firstChanged > 0) {
        result.WindowFirst = IndexOfBlockHolding(Blocks, FAddress[firstChanged - 1].Address);
        group = ResumedGroup(*Blocks[result.WindowFirst], firstChanged);
    }
    result.WindowEnd = Blocks.size();
    size_t opening = result.WindowFirst + (group ? 1 : 0);  // next old block that may open a group
    size_t holder = result.WindowFirst;                     // old block of the address looked at
    for (size_t i = firstChanged; i < FAddress.size();) {
        const TMemoryRec& rec = FAddress[i];
        const bool joins = group && JoinsGroup(*group, rec);
        if (const size_t valueStart = joins || !group ? i : ValueStart(i); valueStart < i) {
            // A value is never cut. When it opened the group, the group takes it whole beyond
            // the limits; otherwise the group ends before it, and the value opens the next.
            if (valueStart <= group->FirstRecord) {
                group->End = rec.Address;
                ++group->Items;
                group->Scan = std::min(group->Scan, rec.MinScan);
                ++i;
                continue;
            }
            result.Groups.push_back(GroupOf(group->FirstRecord, valueStart));
            group.reset();
            const int32_t opens = FAddress[valueStart].Address;
            if (opens > Last && OpensOldBlock(opens, opening)) {
                result.WindowEnd = opening;
                break;
            }
            group = GroupOf(valueStart, i);
            continue;  // rec is looked at again, now with the rest of its value
        }
        if (!joins) {
            if (rec.Address > Last && OpensOldBlock(rec.Address, opening)) {
                result.WindowEnd = opening;
                break;
            }
            if (group) result.Groups.push_back(*group);
            group = TGroup{rec.Address, rec.Address, std::numeric_limits<int32_t>::max(), 0, i};
        }
        i = JoinRun(*group, i, Last, holder);
    }
    if (group) result.Groups.push_back(*group);
    return result;
}

// The group grouping resumes with: the members of Block, the old block of the last used address
// below the change, up to that address, FAddress[FirstChanged - 1].
TPLCMemoryManager::TGroup TPLCMemoryManager::ResumedGroup(const TRegisterRange& Block,
                                                          size_t FirstChanged) const {
    const auto firstMember =
        static_cast<size_t>(LowerBound(FAddress, Block.AddressStart()) - FAddress.begin());
    const int32_t last = FAddress[FirstChanged - 1].Address;
    // Block's period is its members' fastest; when its end lies below the change, all its
    // members do.
    const int32_t scan =
        last == Block.AddressEnd()
            ? static_cast<int32_t>(Block.ScanTime())
            : FastestScan(firstMember, FirstChanged, static_cast<int32_t>(Block.ScanTime()));
    return {Block.AddressStart(), last, scan, static_cast<int32_t>(FirstChanged - firstMember),
            firstMember};
}

// Adds FAddress[First], which joins Group, and returns the index after the last record added.
// An address above LastChanged, which the change did not reach, brings along the members of its
// old block after it, as far as the item and span limits let them: nothing changed between them
// since they were grouped together under the same hole rules. They scan no faster than their
// block, which ends the search for the fastest of them at the first that scans at its period.
// Holder walks the old blocks.
size_t TPLCMemoryManager::JoinRun(TGroup& Group, size_t First, int64_t LastChanged,
                                  size_t& Holder) const {
    const TMemoryRec& rec = FAddress[First];
    size_t end = First + 1;
    int32_t scan = rec.MinScan;
    if (rec.Address > LastChanged) {
        const TRegisterRange& block = *BlockHolding(Blocks, Holder, rec.Address);
        int64_t lastAddress = block.AddressEnd();
        if (FMaxBlockSpan != 0) {
            lastAddress = std::min<int64_t>(lastAddress, int64_t{Group.Start} + FMaxBlockSpan - 1);
        }
        // A cut inside the old block lies inside a value (grouping honours cuts otherwise): the
        // run ends before it, and grouping looks at that value anew.
        if (const auto cut = FCuts.upper_bound(rec.Address); cut != FCuts.end()) {
            lastAddress = std::min<int64_t>(lastAddress, int64_t{*cut} - 1);
        }
        size_t room = FAddress.size() - First;
        if (FMaxBlockSize != 0) room = std::min<size_t>(room, FMaxBlockSize - Group.Items);
        const auto first = FAddress.begin() + static_cast<ptrdiff_t>(First);
        const auto past =
            std::partition_point(first, first + static_cast<ptrdiff_t>(room),
                                 [&](const TMemoryRec& Rec) { return Rec.Address <= lastAddress; });
        end = static_cast<size_t>(past - FAddress.begin());
        scan = FastestScan(First, end, static_cast<int32_t>(block.ScanTime()));
    }
    Group.End = FAddress[end - 1].Address;
    Group.Items += static_cast<int32_t>(end - First);
    Group.Scan = std::min(Group.Scan, scan);
    return end;
}

// The group of the records FAddress[First .. End - 1].
TPLCMemoryManager::TGroup TPLCMemoryManager::GroupOf(size_t First, size_t End) const {
    return {FAddress[First].Address, FAddress[End - 1].Address,
            FastestScan(First, End, std::numeric_limits<int32_t>::min()),
            static_cast<int32_t>(End - First), First};
}

// The smallest MinScan of FAddress[First .. End - 1], where none lies below Floor.
int32_t TPLCMemoryManager::FastestScan(size_t First, size_t End, int32_t Floor) const {
    int32_t scan = std::numeric_limits<int32_t>::max();
    for (size_t i = First; i < End && scan > Floor; ++i) {
        scan = std::min(scan, FAddress[i].MinScan);
    }
    return scan;
}

// Whether an old block opens at Address; Cursor walks the old blocks in ascending order.
bool TPLCMemoryManager::OpensOldBlock(int32_t Address, size_t& Cursor) const {
    while (Cursor < Blocks.size() && Blocks[Cursor]->AddressStart() < Address) ++Cursor;
    return Cursor < Blocks.size() && Blocks[Cursor]->AddressStart() == Address;
}

// Puts the blocks of the groups in place of the old blocks of the window. A group takes over the
// old block holding its first address unless the group before it took that one; the others get
// new blocks. Either way a block ends up as a new one built for the group would be: the values
// read for its used addresses (hole slots start afresh), the oldest LastUpdate among the blocks
// they come from, their last results, fresh read counters. Only a block the change did not reach
// (the one grouping resumed with, unchanged) stays as it was, counters and all.
void TPLCMemoryManager::PlaceGroups(const TRegrouping& Regrouping, int64_t First, int64_t Last) {
    const auto windowFirst = Blocks.begin() + static_cast<ptrdiff_t>(Regrouping.WindowFirst);
    const auto windowEnd = Blocks.begin() + static_cast<ptrdiff_t>(Regrouping.WindowEnd);
    const std::span<std::unique_ptr<TRegisterRange>> oldBlocks(windowFirst, windowEnd);
    const std::vector<TGroup>& groups = Regrouping.Groups;

    constexpr size_t NoBlock = std::numeric_limits<size_t>::max();
    std::vector<size_t> taken(groups.size(), NoBlock);  // per group, the old block it takes over
    size_t cursor = 0;
    size_t lastTaken = NoBlock;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (BlockHolding(oldBlocks, cursor, groups[g].Start) != nullptr && cursor != lastTaken) {
            taken[g] = lastTaken = cursor;
        }
    }

    const TRegroupTime now{CrossNow(), MonotonicNow()};
    TBlockList placed(groups.size());
    // New blocks first: they may take values from an old block that is reshaped below. That one
    // is reshaped before the old blocks after it: it takes values only from itself and from them.
    for (size_t g = 0; g < groups.size(); ++g) {
        if (taken[g] == NoBlock) placed[g] = NewBlock(groups[g], oldBlocks, now);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        if (taken[g] == NoBlock) continue;
        ReshapeInPlace(*oldBlocks[taken[g]], groups[g], First, Last,
                       oldBlocks.subspan(taken[g] + 1), now);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        if (taken[g] != NoBlock) placed[g] = std::move(oldBlocks[taken[g]]);
    }
    // The old blocks no group took leave with the window.
    const auto at = Blocks.erase(windowFirst, windowEnd);
    Blocks.insert(at, std::make_move_iterator(placed.begin()),
                  std::make_move_iterator(placed.end()));
}

std::unique_ptr<TRegisterRange> TPLCMemoryManager::NewBlock(
    const TGroup& Group, std::span<const std::unique_ptr<TRegisterRange>> OldBlocks,
    const TRegroupTime& Now) {
    auto block = CreateRegisterRange(Group.Start, Group.End);
    TCarried carried{Now.Wall, Now.Monotonic, TProtocolIOResult::ioNone, 0};
    CarryValuesOver(OldBlocks, *block, MembersOf(Group), carried);
    block->FLastUpdate = carried.OldestUpdate;
    block->FLastRead = carried.OldestRead;
    block->LastError = carried.Result;
    block->FAnswer = carried.NewestAnswer;
    block->FMinScanTime = static_cast<uint32_t>(Group.Scan);
    PlaceBlock(*block);
    return block;
}

// Block, the old block holding the group's first address, becomes the group's block. The
// addresses it gains above its old end take their values from Later, the old blocks after it.
void TPLCMemoryManager::ReshapeInPlace(TRegisterRange& Block, const TGroup& Group, int64_t First,
                                       int64_t Last,
                                       std::span<const std::unique_ptr<TRegisterRange>> Later,
                                       const TRegroupTime& Now) {
    const int32_t oldEnd = Block.AddressEnd();
    if (Group.Start == Block.AddressStart() && Group.End == oldEnd && First > oldEnd) return;
    const std::span<const TMemoryRec> members = MembersOf(Group);
    Block.Reschedule([&] {
        TCarried carried{std::min(Block.FLastUpdate, Now.Wall),
                         std::min(Block.FLastRead, Now.Monotonic), Block.LastError, Block.FAnswer};
        Block.Reshape(Group.Start, Group.End);
        // Hole slots start afresh; only a group with holes has any. Those the block had as
        // holes before are 0 and unread already unless a read stored values in them since; the
        // others were in use until this change. Gained slots are new.
        if (Group.Items < Group.End - Group.Start + 1) {
            const int64_t keptEnd = std::min(oldEnd, Group.End);
            if (Block.FHolesRead) {
                Block.ClearHoles(members, Group.Start, keptEnd);
            } else {
                Block.ClearHoles(members, std::max<int64_t>(Group.Start, First),
                                 std::min(keptEnd, Last));
            }
        }
        Block.FHolesRead = false;
        const auto gained =
            std::partition_point(members.begin(), members.end(),
                                 [oldEnd](const TMemoryRec& Rec) { return Rec.Address <= oldEnd; });
        CarryValuesOver(Later, Block, {gained, members.end()}, carried);
        Block.FLastUpdate = carried.OldestUpdate;
        Block.FLastRead = carried.OldestRead;
        Block.LastError = carried.Result;
        Block.FAnswer = carried.NewestAnswer;
        Block.FMinScanTime = static_cast<uint32_t>(Group.Scan);
    });
}

// Keeps what was read for the used addresses Records across a regrouping, with the result of
// that read: a block that inherits values takes the oldest LastUpdate among them, so merging
// never makes stale values look fresh, the last result of the blocks they come from, so that a
// regrouping counts no read fault for tags whose values were read, and the newest of their
// answer numbers, so that a regrouping passes no old answer off as a new one.
void TPLCMemoryManager::CarryValuesOver(std::span<const std::unique_ptr<TRegisterRange>> OldBlocks,
                                        TRegisterRange& Into, std::span<const TMemoryRec> Records,
                                        TCarried& Carried) {
    size_t oldCursor = 0;
    for (const TMemoryRec& rec : Records) {
        const TRegisterRange* oldBlock = BlockHolding(OldBlocks, oldCursor, rec.Address);
        if (oldBlock == nullptr) continue;
        const auto newSlot = static_cast<size_t>(rec.Address - Into.AddressStart());
        const auto oldSlot = static_cast<size_t>(rec.Address - oldBlock->AddressStart());
        Into.Slots()[newSlot] = oldBlock->Slots()[oldSlot];
        Into.SlotsRead()[newSlot] = oldBlock->SlotsRead()[oldSlot];
        Carried.OldestUpdate = std::min(Carried.OldestUpdate, oldBlock->LastUpdate());
        Carried.OldestRead = std::min(Carried.OldestRead, oldBlock->LastRead());
        Carried.Result = CombinedResult(Carried.Result, oldBlock->LastError);
        Carried.NewestAnswer = std::max(Carried.NewestAnswer, oldBlock->FAnswer);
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
    const uint64_t answer = ++FLastAnswer;
    return StoreValues(AdrStart, Values, [&](TRegisterRange& Block) {
        Block.Updated();
        Block.LastError = LastResult;
        Block.SetReadOK(Block.ReadSuccess() + 1);
        Block.FAnswer = answer;
    });
}

int32_t TPLCMemoryManager::StoreWritten(uint32_t AdrStart, std::span<const double> Values) {
    return StoreValues(AdrStart, Values, [](TRegisterRange&) {});
}

template <class Stamp>
int32_t TPLCMemoryManager::StoreValues(uint32_t AdrStart, std::span<const double> Values,
                                       Stamp&& StampBlock) {
    const TAddressSpan request = SpanOf(AdrStart, Values.size());
    size_t moved = 0;
    VisitOverlappingBlocks(Blocks, request, [&](TRegisterRange& Block, int64_t First, size_t N) {
        StampBlock(Block);
        std::copy_n(Values.begin() + (First - request.First), N,
                    Block.Slots().begin() + (First - Block.AddressStart()));
        std::fill_n(Block.SlotsRead().begin() + (First - Block.AddressStart()), N, 1);
        if (N == Block.Slots().size()) Block.FAllSlotsRead = true;
        Block.FHolesRead = true;
        moved += N;
        return moved < Values.size();
    });
    return CoverageCode(moved, Values.size());
}

int32_t TPLCMemoryManager::GetValues(uint32_t AdrStart, uint32_t Len, uint32_t /*RegSize*/,
                                     std::span<double> Values, TProtocolIOResult& LastResult,
                                     TDateTime& ValueTimeStamp) {
    uint64_t answer = 0;
    return GetValuesAndAnswer(AdrStart, Len, Values, LastResult, ValueTimeStamp, answer);
}

int32_t TPLCMemoryManager::GetValuesAndAnswer(uint32_t AdrStart, uint32_t Len,
                                              std::span<double> Values,
                                              TProtocolIOResult& LastResult,
                                              TDateTime& ValueTimeStamp, uint64_t& Answer) {
    using IO = TProtocolIOResult;
    const TAddressSpan request = SpanOf(AdrStart, std::min<size_t>(Len, Values.size()));
    std::optional<IO> failure;
    bool unread = false;
    std::optional<TDateTime> oldest;
    uint64_t newest = 0;
    size_t moved = 0;
    VisitOverlappingBlocks(Blocks, request, [&](TRegisterRange& Block, int64_t First, size_t N) {
        const auto firstSlot = static_cast<size_t>(First - Block.AddressStart());
        if (!failure && Block.LastError != IO::ioOk && Block.LastError != IO::ioNone) {
            failure = Block.LastError;
        }
        unread = unread || Block.LastError == IO::ioNone || !Block.AllSlotsRead(firstSlot, N);
        oldest = std::min(oldest.value_or(Block.LastUpdate()), Block.LastUpdate());
        newest = std::max(newest, Block.FAnswer);
        std::copy_n(Block.Slots().begin() + firstSlot, N, Values.begin() + (First - request.First));
        moved += N;
        return moved < Values.size();
    });
    if (oldest) {
        LastResult = failure ? *failure : unread ? IO::ioNone : IO::ioOk;
        ValueTimeStamp = *oldest;
        Answer = newest;
    }
    return CoverageCode(moved, Values.size());
}

void TPLCMemoryManager::SetFault(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                                 TProtocolIOResult Fault) {
    const uint64_t answer = ++FLastAnswer;
    const TAddressSpan request = SpanOf(AdrStart, static_cast<uint64_t>(Len) * RegSize);
    VisitOverlappingBlocks(Blocks, request, [&](TRegisterRange& Block, int64_t, size_t) {
        Block.SetReadFault(Block.ReadFaults() + 1);
        Block.LastError = Fault;
        Block.FAnswer = answer;
        return true;
    });
}

}  // namespace qorvil
