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

// The block of Blocks holding Address, or null. Addresses must be asked for in ascending order:
// Cursor remembers where the previous search stopped.
TRegisterRange* BlockHolding(const std::vector<std::unique_ptr<TRegisterRange>>& Blocks,
                             size_t& Cursor, int32_t Address) {
    while (Cursor < Blocks.size() && Blocks[Cursor]->AddressEnd() < Address) {
        ++Cursor;
    }
    if (Cursor == Blocks.size() || Blocks[Cursor]->AddressStart() > Address) {
        return nullptr;
    }
    return Blocks[Cursor].get();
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

void TRegisterRange::Updated() { FLastUpdate = CrossNow(); }

int64_t TRegisterRange::GetMSecLastUpdate() const {
    return MilliSecondsBetween(CrossNow(), FLastUpdate);
}

bool TRegisterRange::NeedRefresh() const {
    return GetMSecLastUpdate() >= static_cast<int64_t>(FMinScanTime);
}

// ---------------------------------------------------------------------------------------------
// TPLCMemoryManager: registrations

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
        RebuildBlocks();
    }
}

void TPLCMemoryManager::RemoveAddress(uint32_t Address, uint32_t Size, uint32_t RegSize) {
    const TAddressSpan span = CheckedRegistration(Address, Size, RegSize);
    const size_t recordsBefore = FAddress.size();
    for (int64_t adr = span.First; adr <= span.Last; ++adr) {
        RemoveAddress(static_cast<int32_t>(adr));
    }
    if (FAddress.size() != recordsBefore) {
        RebuildBlocks();
    }
}

void TPLCMemoryManager::AddAddress(int32_t Add, int32_t Scan) {
    size_t idx = 0;
    if (FindAddress(Add, idx)) {
        TMemoryRec& rec = FAddress[idx];
        ++rec.Count;
        rec.MinScan = std::min(rec.MinScan, Scan);
        return;
    }
    const auto insertAt = std::find_if(FAddress.begin(), FAddress.end(),
                                       [Add](const TMemoryRec& Rec) { return Rec.Address >= Add; });
    FAddress.insert(insertAt, TMemoryRec{Add, 1, Scan});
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
    TBlockList newBlocks = GroupIntoBlocks();
    CarryValuesOver(Blocks, newBlocks);
    Blocks = std::move(newBlocks);
}

// Cuts the used addresses into groups: an address joins the current group when at most MaxHole
// unused addresses separate it from the group's end, none of them in a range read without
// bridging, the group is below MaxBlockItems used addresses and the group would span at most
// MaxBlockSpan addresses with it. Each group becomes a fresh block stamped now, scanned at the
// group's fastest period.
TPLCMemoryManager::TBlockList TPLCMemoryManager::GroupIntoBlocks() const {
    struct TGroup {
        int32_t Start;
        int32_t End;
        int32_t Scan;
        int32_t Items;
    };
    TBlockList blocks;
    if (FAddress.empty()) {
        return blocks;
    }
    const TDateTime now = CrossNow();
    auto closeGroup = [&](const TGroup& Group) {
        auto block = CreateRegisterRange(Group.Start, Group.End);
        block->SetLastUpdate(now);
        block->SetScanTime(static_cast<uint32_t>(Group.Scan));
        blocks.push_back(std::move(block));
    };
    const TMemoryRec& first = FAddress.front();
    TGroup group{first.Address, first.Address, first.MinScan, 1};
    for (size_t i = 1; i < FAddress.size(); ++i) {
        const TMemoryRec& rec = FAddress[i];
        const int64_t reach = static_cast<int64_t>(group.End) + FMaxHole + 1;
        const bool full = FMaxBlockSize != 0 && group.Items >= FMaxBlockSize;
        const bool tooWide =
            FMaxBlockSpan != 0 && static_cast<int64_t>(rec.Address) - group.Start >= FMaxBlockSpan;
        const bool holeBarred =
            rec.Address > group.End + 1 && !MayBridge(int64_t{group.End} + 1, rec.Address - 1);
        if (rec.Address > reach || full || tooWide || holeBarred) {
            closeGroup(group);
            group = {rec.Address, rec.Address, rec.MinScan, 1};
        } else {
            group.End = rec.Address;
            group.Scan = std::min(group.Scan, rec.MinScan);
            ++group.Items;
        }
    }
    closeGroup(group);
    return blocks;
}

// Keeps what was read for the used addresses across a rebuild, with the result of that read: a
// block that inherits values takes the oldest LastUpdate among them, so merging never makes stale
// values look fresh, and the last result of the blocks they come from, so that a regrouping
// counts no read fault for tags whose values were read. Hole slots and read counters start
// afresh.
void TPLCMemoryManager::CarryValuesOver(const TBlockList& OldBlocks, TBlockList& NewBlocks) const {
    size_t oldCursor = 0;
    size_t newCursor = 0;
    for (const TMemoryRec& rec : FAddress) {
        const TRegisterRange* oldBlock = BlockHolding(OldBlocks, oldCursor, rec.Address);
        TRegisterRange* newBlock = BlockHolding(NewBlocks, newCursor, rec.Address);
        if (oldBlock == nullptr || newBlock == nullptr) {
            continue;
        }
        const auto newSlot = static_cast<size_t>(rec.Address - newBlock->AddressStart());
        const auto oldSlot = static_cast<size_t>(rec.Address - oldBlock->AddressStart());
        newBlock->FValues[newSlot] = oldBlock->FValues[oldSlot];
        newBlock->FSlotRead[newSlot] = oldBlock->FSlotRead[oldSlot];
        newBlock->SetLastUpdate(std::min(newBlock->LastUpdate(), oldBlock->LastUpdate()));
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
