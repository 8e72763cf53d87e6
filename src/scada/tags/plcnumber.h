#pragma once
// The numeric tag's value side: the raw value as converted from the protocol words, an optional
// scale processor between it and the value the program sees, optional limits, text and variant
// access, and the delayed change delivery with a copy of the value. How the raw value reaches the
// device is left to the concrete tag (TPLCTagNumber).

#include <functional>
#include <string>

#include "common/methodref.h"
#include "scada/driver/protocoltypes.h"
#include "scada/tags/plctag.h"

namespace qorvil {

class TScaleProcessor;

class TPLCNumber : public TPLCTag, public ITagNumeric {
public:
    explicit TPLCNumber(TComponent* AOwner);
    // Drops the scale processor first.
    ~TPLCNumber() override;

    // --- value ------------------------------------------------------------------------------
    // The raw value through the scale processor, if any.
    double Value() { return GetValue(); }
    double ValueRaw() { return GetValueRaw(); }
    double GetValue() override;
    // Checks the enabled limits, then writes the raw value that gives Value. Outside the limits
    // the write-fault handlers and OnWriteFail run and "Out of bounds!" is raised; nothing is
    // written and the write-fault count is kept. A NaN passes the limits.
    void SetValue(double Value) override;

    // Resend the current raw value, synchronously or through the scan thread.
    using TPLCTag::ScanWrite;
    using TPLCTag::Write;
    void Write();
    void ScanWrite();

    // --- limits -----------------------------------------------------------------------------
    bool EnableMinValue() const { return FEnableMin; }
    void SetEnableMinValue(bool V) { FEnableMin = V; }
    bool EnableMaxValue() const { return FEnableMax; }
    void SetEnableMaxValue(bool V) { FEnableMax = V; }
    double MinValue() const { return FMinLimit; }
    double MaxValue() const { return FMaxLimit; }
    // Outside loading from a stored form, a minimum not below the maximum raises "The minimum
    // value must be less than maximum!" and a maximum not above the minimum "The maximum value
    // must be greater than minimum!", enabled or not; the refused value is not stored.
    void SetMinLimit(double V);
    void SetMaxLimit(double V);

    // --- scale processor (not owned; dropped when it is destroyed) ---------------------------
    TScaleProcessor* ScaleProcessor() const { return PScaleProcessor; }
    void SetScaleProcessor(TScaleProcessor* V);

    // --- ITagInterface ----------------------------------------------------------------------
    // Prefix + the value as text + Sufix. A Format with any of the characters c f d m y h n s t
    // / : z, or with "xx" or 'xx' (quotes included), shows the value as a date-time: the value
    // counts milliseconds, and day 693594 is 1899-12-30. Another non-blank Format is a number
    // format (FormatFloat); a blank one gives the default text of the value (FloatToStr).
    std::string GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                               const std::string& Format,
                               TFormatDateTimeOptions FormatDateTimeOptions) override;
    // The value as a variant holding a double.
    TVariant GetVariantValue() override;
    // Integers other than unsigned 64-bit, singles, doubles, currencies and booleans (true is -1)
    // set the value; so does a text that reads as a number. Anything else raises
    // "Invalid value!".
    void SetVariantValue(const TVariant& V) override;
    bool IsValidValue(const TVariant& V) override;
    TDateTime GetValueTimestamp() override { return ValueTimestamp(); }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    // The value (scaled) at the moment of the change, as a one-element TArrayOfDouble.
    std::unique_ptr<TValueChangeData> GetValueChangeData() override;
    void AsyncNotifyChange(const TValueChangeData* Data) override;

    double PValueRaw = 0.0;

private:
    // Limits are not checked against each other while a stored form assigns them.
    bool LoadingFromForm() const;

    bool FEnableMin = false;
    bool FEnableMax = false;
    double FMinLimit = 0.0;
    double FMaxLimit = 0.0;
    TScaleProcessor* PScaleProcessor = nullptr;
};

class TPLCNumberMappable;

// The hooks a bit-mapping editor is handed: InsertHook places a component the editor made,
// CreateProc makes a new component for an owner.
using TBitMapperInsertHook = TMethod<void(TComponent* AComponent)>;
using TBitMapperCreateProc = TMethod<TComponent*(TComponent* AOwner)>;
// An editor that maps the bits of a numeric tag: called with the tag, its owner and the hooks.
using TBitMapperEditor = std::function<void(TPLCNumberMappable* Tag, TComponent* Owner,
                                            const TBitMapperInsertHook& InsertHook,
                                            const TBitMapperCreateProc& CreateProc)>;

// Installs the process-wide bit-mapping editor; an empty one uninstalls it. Main thread only.
void InstallBitMapperEditor(TBitMapperEditor Editor);

class TPLCNumberMappable : public TPLCNumber {
public:
    using TPLCNumber::TPLCNumber;

    // Opens the installed bit-mapping editor on this tag; without one, raises "None bit mapper
    // tool has been assigned!".
    void OpenBitMapper(const TBitMapperInsertHook& InsertHook,
                       const TBitMapperCreateProc& CreateProc);
};

}  // namespace qorvil
