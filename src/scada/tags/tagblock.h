#pragma once
// The block tag base: a run of consecutive elements of device memory, read as a whole and written
// as a whole or in parts. It converts nothing; the concrete blocks (numeric elements, text) decide
// what the protocol words mean.

#include <cstdint>
#include <memory>

#include "scada/tags/plctag.h"

namespace qorvil {

class TTagBlock : public TPLCTag {
public:
    // A queued read of the whole block, when the block is scanned (driver set, AutoRead on).
    void ScanRead() override;
    // A synchronous read of the whole block whenever a driver is set.
    void Read() override;
    // Values are protocol words holding Count elements from element Offset on. Without a driver
    // the block answers itself with ioNullDriver; with AutoWrite off it answers itself as if the
    // device had confirmed, without counting the write. Count 0 writes nothing.
    void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    // As ScanWrite, but synchronous whenever a driver is set.
    void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

protected:
    // Size 1 with one element, 0.
    explicit TTagBlock(TComponent* AOwner);

    // Makes the block ASize elements long (kept elements unchanged, new ones 0) and asks the
    // driver for the word sizes again. A registered block leaves the driver's scan first and
    // joins it again after, so that the driver never sees a half-changed size.
    void SetBlockSize(uint32_t ASize);
    // Copies Values to the elements from Offset on, dropping what falls beyond the block. Answers
    // whether any element changed; a NaN on either side counts as a change.
    bool StoreElements(const TArrayOfDouble& Values, int64_t Offset);

    // Reads of every kind, internal updates included.
    static bool IsReadCommand(TTagCommand Command);
    // Reads that asked the driver.
    static bool IsDeviceRead(TTagCommand Command);

    // The block's elements, Size of them. Shared with the delayed deliveries of numeric blocks,
    // which show the elements as they are when the delivery runs.
    std::shared_ptr<TArrayOfDouble> PValues;

private:
    TTagRec Request(uint32_t Count, uint32_t Offset);
    // A new array, so that a delayed delivery still holding the old one parts ways with the block.
    void ResizeValues(uint32_t NewSize);
};

}  // namespace qorvil
