/*
 * Implements the numeric block's element access and its handling of driver answers. Element writes
 * are checked against the element array, converted to protocol words and sent through Write when
 * FSyncWrites is on, or through ScanWrite otherwise. The driver's answers come back through
 * TagCommandCallback, which converts words to elements, stores them, keeps the read and write
 * counters, and raises the change, update and command-result events. The element mapper is one
 * process-wide std::function, installed by SetElementMapper and run by MapElements.
 */
#include "plcblock.h"

#include "common/exceptions.h"
#include "common/hsstrings.h"
#include "scada/driver/protocoldriver.h"
#include "scada/tags/messages.h"

namespace qorvil {

namespace {

// One mapper shared by every block, created empty on first use; MapElements raises until
// SetElementMapper installs one.
TPLCBlock::TElementMapper& InstalledElementMapper() {
    static TPLCBlock::TElementMapper mapper;
    return mapper;
}

// The elements of a block as they are when its delayed delivery runs.
struct TBlockChangeData final : TValueChangeData {
    // Holds the shared element array as GetValueChangeData found it, not a copy of its contents.
    explicit TBlockChangeData(std::shared_ptr<const TArrayOfDouble> AValues)
        : Values(std::move(AValues)) {}
    std::shared_ptr<const TArrayOfDouble> Values;
};

}  // namespace

TPLCBlock::TPLCBlock(TComponent* AOwner) : TTagBlock(AOwner) {}

TPLCBlock::~TPLCBlock() { LeaveDriverForDestruction(); }

bool TPLCBlock::ScanWords(int32_t& Words, int32_t& ValueWords) const {
    Words = GetTagSizeOnProtocol();
    const auto elements = static_cast<int32_t>(Size());
    // Words per element, e.g. 10 words over 5 elements gives 2; an empty block answers 1 so there
    // is no division by zero.
    ValueWords = elements > 0 ? Words / elements : 1;
    return true;
}

void TPLCBlock::SetSize(uint32_t ISize) {
    // A size of 0 and the current size are both ignored, so the block leaves and rejoins the scan
    // only on a real change.
    if (ISize == 0 || ISize == PSize) return;
    SetBlockSize(ISize);
}

// --- elements --------------------------------------------------------------------------------

void TPLCBlock::CheckIndex(uint32_t Index) const {
    if (Index >= PValues->size()) throw ERangeError(SOutOfBounds);
}

double TPLCBlock::GetValue(uint32_t Index) const {
    CheckIndex(Index);
    return (*PValues)[Index];
}

TArrayOfDouble TPLCBlock::GetValues() const { return *PValues; }

void TPLCBlock::SetValue(uint32_t Index, double Value) {
    CheckIndex(Index);
    WriteElements({Value}, Index);
}

void TPLCBlock::SetValues(const TArrayOfDouble& Values) {
    if (Values.size() > PValues->size()) throw ERangeError(SOutOfBounds);
    if (Values.empty()) return;
    WriteElements(Values, 0);
}

void TPLCBlock::WriteElements(const TArrayOfDouble& Values, uint32_t Offset) {
    // PModified is restored only if conversion refuses the values; any other exception leaves it
    // true.
    const bool wasModified = PModified;
    PModified = true;
    const auto count = static_cast<uint32_t>(Values.size());
    try {
        if (FSyncWrites) {
            Write(Values, count, Offset);
        } else {
            ScanWrite(Values, count, Offset);
        }
    } catch (const ERangeError&) {
        // Refused before anything was sent: nothing waits for a confirmation.
        PModified = wasModified;
        throw;
    }
}

void TPLCBlock::WriteByScan() {
    // Resends every element from offset 0 with the scan write path.
    const TArrayOfDouble elements = *PValues;
    ScanWrite(elements, static_cast<uint32_t>(elements.size()), 0);
}

void TPLCBlock::WriteDirect() {
    const TArrayOfDouble elements = *PValues;
    Write(elements, static_cast<uint32_t>(elements.size()), 0);
}

void TPLCBlock::ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    // TagValuesToPLCValues turns elements from Offset on into protocol words, and it can raise
    // ERangeError before the base class gets anything.
    TTagBlock::ScanWrite(TagValuesToPLCValues(Values, Offset), Count, Offset);
}

void TPLCBlock::Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    TTagBlock::Write(TagValuesToPLCValues(Values, Offset), Count, Offset);
}

// --- element mapper --------------------------------------------------------------------------

void TPLCBlock::MapElements(const TInsertHook& InsertHook, const TCreateProc& CreateProc) {
    const TElementMapper& mapper = InstalledElementMapper();
    if (!mapper) throw Exception(SNoElementMapperTool);
    mapper(this, Owner(), InsertHook, CreateProc);
}

void TPLCBlock::SetElementMapper(TElementMapper Mapper) {
    InstalledElementMapper() = std::move(Mapper);
}

// --- answers ---------------------------------------------------------------------------------

bool TPLCBlock::AnswerElements(const TArrayOfDouble& Values, int32_t Offset,
                               TArrayOfDouble& Elements) {
    try {
        Elements = PLCValuesToTagValues(Values, static_cast<uint32_t>(Offset));
        return true;
    } catch (const ERangeError&) {
        // Words the block's type cannot hold are not applied. The answer runs in the main thread
        // on behalf of the driver's update thread, so it must not throw.
        return false;
    }
}

void TPLCBlock::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                   TTagCommand TagCommand, TProtocolIOResult LastResult,
                                   int32_t Offset) {
    if (IsDestroying()) return;
    // Kept to tell, after StampValue, whether this answer moved the timestamp.
    const TDateTime before = PValueTimestamp;
    TPLCTag::TagCommandCallback(Values, ValuesTimeStamp, TagCommand, LastResult, Offset);

    TArrayOfDouble elements;
    // ioNullDriver means there is no driver; the values are stored, but the OK counters and
    // PModified are left alone.
    const bool delivered =
        LastResult == TProtocolIOResult::ioOk || LastResult == TProtocolIOResult::ioNullDriver;
    // Words that cannot be converted turn the answer into ioTagError, so it counts as a fault and
    // nothing is stored.
    if (delivered && !AnswerElements(Values, Offset, elements)) {
        LastResult = TProtocolIOResult::ioTagError;
    }
    const bool ok = LastResult == TProtocolIOResult::ioOk;
    const bool accepted = ok || LastResult == TProtocolIOResult::ioNullDriver;

    bool changed = false;
    if (IsReadCommand(TagCommand)) {
        if (accepted) {
            changed = StoreElements(elements, Offset);
            StampValue(ValuesTimeStamp);
            // Internal updates come from the tag itself, not the device, so they touch no
            // counters.
            if (TagCommand != TTagCommand::tcInternalUpdate && ok) {
                IncCommReadOK(1);
                PModified = false;
            }
        } else if (TagCommand != TTagCommand::tcInternalUpdate) {
            IncCommReadFaults(1);
        }
    } else if (accepted) {
        if (ok) {
            IncCommWriteOK(1);
            PModified = false;
        }
        changed = StoreElements(elements, Offset);
        StampValue(ValuesTimeStamp);
    } else {
        IncCommWriteFaults(1);
    }
    StoreLastResult(TagCommand, LastResult);

    // PFirstUpdate forces one change notification even when the values are equal; only a device
    // read clears it.
    if (changed || PFirstUpdate) {
        if (IsDeviceRead(TagCommand)) PFirstUpdate = false;
        NotifyChange();
    }
    // NotifyUpdate runs only for a successful device read that gave a new timestamp.
    if (IsDeviceRead(TagCommand) && ok && PValueTimestamp != before) NotifyUpdate();
    if (OnCommandResult) OnCommandResult(this, TagCommand, LastResult);
}

std::unique_ptr<TValueChangeData> TPLCBlock::GetValueChangeData() {
    return std::make_unique<TBlockChangeData>(PValues);
}

void TPLCBlock::AsyncNotifyChange(const TValueChangeData* Data) {
    if (!OnAsyncValueChange) return;
    // Data is taken to come from this class's GetValueChangeData, so the cast to TBlockChangeData
    // holds.
    OnAsyncValueChange(this, *static_cast<const TBlockChangeData*>(Data)->Values);
}

}  // namespace qorvil
