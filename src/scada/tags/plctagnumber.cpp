/*
 * Implements the numeric tag's requests and answers. SetValueRaw marks the tag modified and passes
 * one value to Write or ScanWrite, which convert it to protocol words and then either send a
 * whole-tag request to the driver or, with no driver or with AutoWrite off, call
 * TagCommandCallback themselves. TagCommandCallback runs the base bookkeeping, converts the words
 * back to elements and applies them as a read or a write result. It then stores the status and
 * raises the change, update and command-result events in that order. PValueRaw is the single value
 * that all these paths read and set.
 */
#include "scada/tags/plctagnumber.h"

#include "scada/driver/protocoldriver.h"

namespace qorvil {

namespace {

// ioNullDriver counts as good, so a tag without a driver still takes the value; the Apply methods
// count only ioOk.
bool IsGoodResult(TProtocolIOResult Result) {
    return Result == TProtocolIOResult::ioOk || Result == TProtocolIOResult::ioNullDriver;
}

// tcInternalUpdate is left out: it neither ends the first-update period nor raises NotifyUpdate.
bool IsRead(TTagCommand Command) {
    return Command == TTagCommand::tcScanRead || Command == TTagCommand::tcRead;
}

// A NaN on either side counts as a change.
bool Differs(double A, double B) { return !(A == B); }

}  // namespace

TPLCTagNumber::TPLCTagNumber(TComponent* AOwner) : TPLCNumberMappable(AOwner) {}

TPLCTagNumber::~TPLCTagNumber() { LeaveDriverForDestruction(); }

bool TPLCTagNumber::ScanWords(int32_t& Words, int32_t& ValueWords) const {
    Words = GetTagSizeOnProtocol();
    ValueWords = Words;
    return true;
}

// Count 0 and Offset 0 make BuildTagRec address the whole tag; every request of this tag uses this
// record.
TTagRec TPLCTagNumber::WholeTagRec() {
    TTagRec request;
    BuildTagRec(request, 0, 0);
    return request;
}

// --- requests ------------------------------------------------------------------------------

void TPLCTagNumber::SetValueRaw(double Value) {
    PModified = true;
    if (FSyncWrites) {
        Write({Value}, 1, 0);
    } else {
        ScanWrite({Value}, 1, 0);
    }
}

void TPLCTagNumber::ScanRead() {
    if (PProtocolDriver != nullptr && PAutoRead) PProtocolDriver->ScanRead(WholeTagRec());
}

void TPLCTagNumber::Read() {
    if (PProtocolDriver != nullptr) PProtocolDriver->Read(WholeTagRec());
}

void TPLCTagNumber::ScanWrite(const TArrayOfDouble& Values, uint32_t /*Count*/, uint32_t Offset) {
    const TArrayOfDouble words = TagValuesToPLCValues(Values, Offset);
    const auto offset = static_cast<int32_t>(Offset);
    if (PProtocolDriver == nullptr) {
        // The self-answer with ioNullDriver stores the converted value and raises the change
        // events without moving any counter.
        TagCommandCallback(words, CrossNow(), TTagCommand::tcScanWrite,
                           TProtocolIOResult::ioNullDriver, offset);
    } else if (PAutoWrite) {
        PProtocolDriver->ScanWrite(WholeTagRec(), words);
    } else {
        // Applied as if the device had confirmed it, but not counted as a device write. Taking
        // back only the count this answer added keeps the counter from wrapping when the answer
        // counted a fault instead (no protocol words).
        const uint32_t writesOk = PCommWriteOK;
        TagCommandCallback(words, CrossNow(), TTagCommand::tcScanWrite, TProtocolIOResult::ioOk, 0);
        if (PCommWriteOK > writesOk) --PCommWriteOK;
    }
}

void TPLCTagNumber::Write(const TArrayOfDouble& Values, uint32_t /*Count*/, uint32_t Offset) {
    const TArrayOfDouble words = TagValuesToPLCValues(Values, Offset);
    if (PProtocolDriver == nullptr) {
        TagCommandCallback(words, CrossNow(), TTagCommand::tcWrite, TProtocolIOResult::ioNullDriver,
                           static_cast<int32_t>(Offset));
    } else {
        PProtocolDriver->Write(WholeTagRec(), words);
    }
}

// --- answers -------------------------------------------------------------------------------

void TPLCTagNumber::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                       TTagCommand TagCommand, TProtocolIOResult LastResult,
                                       int32_t Offset) {
    // Taken before anything is applied so that the update check below can tell whether this answer
    // brought a new stamp; a delivery that repeats the previous timestamp raises no NotifyUpdate.
    const TDateTime timestampBefore = ValueTimestamp();
    // An answer that arrives during destruction is dropped before it touches any state.
    if (IsDestroying()) return;
    TPLCTag::TagCommandCallback(Values, ValuesTimeStamp, TagCommand, LastResult, Offset);

    // For requests built by WholeTagRec, Offset is 0, so Elements[0] is the tag's value.
    const TArrayOfDouble elements = PLCValuesToTagValues(Values, static_cast<uint32_t>(Offset));
    bool changed = false;
    switch (TagCommand) {
        case TTagCommand::tcScanRead:
        case TTagCommand::tcRead:
        case TTagCommand::tcInternalUpdate:
            // An internal update takes the read path, but ApplyReadResult neither counts it nor
            // clears Modified.
            changed = ApplyReadResult(elements, ValuesTimeStamp, TagCommand, LastResult);
            break;
        case TTagCommand::tcScanWrite:
        case TTagCommand::tcWrite:
            changed = ApplyWriteResult(elements, LastResult);
            break;
    }
    StoreLastResult(TagCommand, LastResult);

    // Until the first read result every answer, even a failed one, shows the value; a write's
    // answer does so without ending that period.
    if (changed || PFirstUpdate) {
        if (IsRead(TagCommand)) PFirstUpdate = false;
        NotifyChange();
    }
    if (IsRead(TagCommand) && LastResult == TProtocolIOResult::ioOk &&
        ValueTimestamp() != timestampBefore) {
        NotifyUpdate();
    }
    // Raised last, so the handler already sees the value, counters and status of this answer.
    if (OnCommandResult) OnCommandResult(this, TagCommand, LastResult);
}

bool TPLCTagNumber::ApplyReadResult(const TArrayOfDouble& Elements, TDateTime ValuesTimeStamp,
                                    TTagCommand TagCommand, TProtocolIOResult LastResult) {
    const bool internal = TagCommand == TTagCommand::tcInternalUpdate;
    // An empty element list means the words converted to nothing, for example because a word size
    // was 0. In that case, or on a bad result, the value and stamp are kept.
    if (Elements.empty() || !IsGoodResult(LastResult)) {
        if (!internal) IncCommReadFaults(1);
        return false;
    }
    // 5.0 against 5.0 gives no change; NaN against NaN gives a change.
    const bool changed = Differs(PValueRaw, Elements[0]);
    PValueRaw = Elements[0];
    StampValue(ValuesTimeStamp);
    // A read answered with ioNullDriver still sets the value and stamp, but it counts nothing and
    // leaves Modified set.
    if (!internal && LastResult == TProtocolIOResult::ioOk) {
        PModified = false;
        IncCommReadOK(1);
    }
    return changed;
}

bool TPLCTagNumber::ApplyWriteResult(const TArrayOfDouble& Elements, TProtocolIOResult LastResult) {
    if (Elements.empty() || !IsGoodResult(LastResult)) {
        IncCommWriteFaults(1);
        return false;
    }
    // The write-OK events see the value as it was before the write.
    if (LastResult == TProtocolIOResult::ioOk) {
        PModified = false;
        IncCommWriteOK(1);
    }
    const bool changed = Differs(PValueRaw, Elements[0]);
    PValueRaw = Elements[0];
    return changed;
}

}  // namespace qorvil
