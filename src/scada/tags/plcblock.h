#pragma once
// The numeric block: consecutive elements of one TagType over a driver's protocol words. It
// converts between words and elements, keeps its elements up to date from the driver's answers
// and raises the tag events. Elements change only when an answer arrives: a write of an element
// goes to the device (or, without a driver, straight back to the block) and the element takes the
// value when the write is confirmed.

#include <cstdint>
#include <functional>
#include <memory>

#include "scada/tags/tagblock.h"

namespace qorvil {

class TPLCBlock final : public TTagBlock {
public:
    // Hooks of a design-time session that a mapping tool adds tags through: InsertHook hands the
    // session a tag the tool made, CreateProc makes a new tag owned by Owner.
    using TInsertHook = TMethod<void(TComponent* NewTag)>;
    using TCreateProc = TMethod<TComponent*(TComponent* Owner)>;
    // A tool that maps a block's elements to single tags; called with the block and its owner.
    using TElementMapper =
        std::function<void(TPLCBlock* Block, TComponent* Owner, const TInsertHook& InsertHook,
                           const TCreateProc& CreateProc)>;

    explicit TPLCBlock(TComponent* AOwner);
    ~TPLCBlock() override;

    // Number of elements. 0 and the current size change nothing; otherwise the block leaves the
    // driver's scan, resizes (kept elements unchanged, new ones 0) and joins it again.
    void SetSize(uint32_t ISize);

    // --- elements; an index outside the block raises "Out of bounds!" ---
    double GetValue(uint32_t Index) const;
    TArrayOfDouble GetValues() const;
    // Writes one element, or Values.size() elements from element 0 on, through Write when
    // SyncWrites is on and through ScanWrite otherwise. Modified turns true.
    void SetValue(uint32_t Index, double Value);
    void SetValues(const TArrayOfDouble& Values);
    // Sends the current elements again, through the scan thread or synchronously.
    void WriteByScan();
    void WriteDirect();

    // Values are elements; they are converted to the protocol words that hold them (a conversion
    // range error reaches the caller before anything is sent).
    void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

    // Runs the process's element mapper on this block; without one raises "None element mapper
    // tool has been assigned!".
    void MapElements(const TInsertHook& InsertHook, const TCreateProc& CreateProc);
    // Installs the process's element mapper; an empty one uninstalls it. Main thread only.
    static void SetElementMapper(TElementMapper Mapper);

protected:
    // Each element is a value of its own.
    bool ScanWords(int32_t& Words, int32_t& ValueWords) const override;
    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;
    // The delayed delivery shares the element array instead of copying it.
    std::unique_ptr<TValueChangeData> GetValueChangeData() override;
    void AsyncNotifyChange(const TValueChangeData* Data) override;

private:
    void CheckIndex(uint32_t Index) const;
    // Writes Values as elements from Offset on, the way SyncWrites asks.
    void WriteElements(const TArrayOfDouble& Values, uint32_t Offset);
    // The elements an answer carries; false when its words cannot be converted.
    bool AnswerElements(const TArrayOfDouble& Values, int32_t Offset, TArrayOfDouble& Elements);
};

}  // namespace qorvil
