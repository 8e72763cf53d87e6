/*
 * Implements the request side shared by block tags. Reads always ask for the whole block (Count 0,
 * Offset 0). Writes pass their Count and Offset into the request, and with no driver or with
 * AutoWrite off the block answers itself through TagCommandCallback. SetBlockSize and ResizeValues
 * keep PValues in step with the size, and StoreElements copies answer elements into it for the
 * concrete blocks.
 */
#include "tagblock.h"

#include "scada/driver/protocoldriver.h"

namespace qorvil {

TTagBlock::TTagBlock(TComponent* AOwner)
    : TPLCTag(AOwner), PValues(std::make_shared<TArrayOfDouble>(1, 0.0)) {}

TTagRec TTagBlock::Request(uint32_t Count, uint32_t Offset) {
    TTagRec request;
    BuildTagRec(request, static_cast<int32_t>(Count), static_cast<int32_t>(Offset));
    return request;
}

void TTagBlock::ScanRead() {
    if (PProtocolDriver != nullptr && PAutoRead) PProtocolDriver->ScanRead(Request(0, 0));
}

void TTagBlock::Read() {
    if (PProtocolDriver != nullptr) PProtocolDriver->Read(Request(0, 0));
}

void TTagBlock::ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    // Returns before any driver call or self-answer, so no counter or event moves.
    if (Count == 0) return;
    const auto offset = static_cast<int32_t>(Offset);
    if (PProtocolDriver == nullptr) {
        TagCommandCallback(Values, CrossNow(), TTagCommand::tcScanWrite,
                           TProtocolIOResult::ioNullDriver, offset);
    } else if (PAutoWrite) {
        PProtocolDriver->ScanWrite(Request(Count, Offset), Values);
    } else {
        TagCommandCallback(Values, CrossNow(), TTagCommand::tcScanWrite, TProtocolIOResult::ioOk,
                           offset);
        // The answer counted a write that never reached the device.
        if (PCommWriteOK > 0) --PCommWriteOK;
    }
}

void TTagBlock::Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    if (Count == 0) return;
    if (PProtocolDriver == nullptr) {
        TagCommandCallback(Values, CrossNow(), TTagCommand::tcWrite,
                           TProtocolIOResult::ioNullDriver, static_cast<int32_t>(Offset));
    } else {
        PProtocolDriver->Write(Request(Count, Offset), Values);
    }
}

void TTagBlock::SetBlockSize(uint32_t ASize) {
    // Captured before the change so that the same driver the tag left is the one it joins again.
    const bool scanned = PProtocolDriver != nullptr && PAutoRead;
    // Removed before PSize changes, since the driver's update thread builds requests from the
    // registered tag.
    if (scanned) PProtocolDriver->RemoveTag(this);
    PSize = ASize;
    ResizeValues(ASize);
    // Skipped while the tag is being read from a stored form.
    if (!IsLoading()) GetNewProtocolTagSize();
    if (scanned) PProtocolDriver->AddTag(this);
}

void TTagBlock::ResizeValues(uint32_t NewSize) {
    // Copies into a fresh array: growing from 3 to 5 elements keeps the first 3 and appends two
    // 0.0, and a holder of the old array keeps its old contents.
    auto resized = std::make_shared<TArrayOfDouble>(*PValues);
    resized->resize(NewSize, 0.0);
    PValues = std::move(resized);
}

bool TTagBlock::StoreElements(const TArrayOfDouble& Values, int64_t Offset) {
    TArrayOfDouble& elements = *PValues;
    const auto size = static_cast<int64_t>(elements.size());
    bool changed = false;
    // With a block of 4 elements, Offset 2 and 3 values, elements 2 and 3 are set and the third
    // value is dropped. Offset -1 skips the first value.
    for (size_t i = 0; i < Values.size(); ++i) {
        const int64_t index = Offset + static_cast<int64_t>(i);
        if (index < 0) continue;
        if (index >= size) break;
        double& element = elements[static_cast<size_t>(index)];
        // NaN compares unequal to everything, itself included: it always counts as a change.
        if (!(element == Values[i])) changed = true;
        element = Values[i];
    }
    return changed;
}

bool TTagBlock::IsReadCommand(TTagCommand Command) {
    return Command == TTagCommand::tcScanRead || Command == TTagCommand::tcRead ||
           Command == TTagCommand::tcInternalUpdate;
}

bool TTagBlock::IsDeviceRead(TTagCommand Command) {
    return Command == TTagCommand::tcScanRead || Command == TTagCommand::tcRead;
}

}  // namespace qorvil
