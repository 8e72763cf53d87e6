#include "scada/tags/plcnumber.h"

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/crossdatetime.h"
#include "common/exceptions.h"
#include "common/hsstrings.h"
#include "common/numberformat.h"
#include "scada/tags/messages.h"
#include "scada/tags/valueprocessor.h"

namespace qorvil {

namespace {

// The snapshot of a change: the value as the program saw it when the change was notified.
struct TNumberChangeData final : TValueChangeData {
    explicit TNumberChangeData(double Value) : Value{Value} {}
    TArrayOfDouble Value;
};

// Day D of a millisecond count is day D - DateDelta of a date-time: day 1 is 0001-01-01, day
// 693594 is 1899-12-30.
constexpr int64_t DateDelta = 693594;
constexpr auto MSecsPerDayInt = static_cast<int64_t>(MSecsPerDay);
// Beyond this many milliseconds either way, the date-time formatter's own count of milliseconds
// since 1899-12-30 would not fit 64 bits.
constexpr double MaxDateTimeMilliSeconds =
    9223372036854775808.0 - static_cast<double>((DateDelta + 1) * MSecsPerDayInt);

bool IsDateTimeFormat(const std::string& Format) {
    return Format.find_first_of("cfdmyhnst/:z") != std::string::npos ||
           Format.find("\"xx\"") != std::string::npos || Format.find("'xx'") != std::string::npos;
}

// Value as a count of milliseconds whose day 693594 is 1899-12-30; none for a value that has no
// such date-time (NaN, the infinities, counts beyond the formatter's range).
std::optional<TDateTime> MilliSecondsToDateTime(double Value) {
    if (!(std::fabs(Value) < MaxDateTimeMilliSeconds)) return std::nullopt;
    const auto ms = static_cast<int64_t>(Value);  // truncated to whole milliseconds
    return static_cast<double>(ms / MSecsPerDayInt - DateDelta) +
           static_cast<double>(ms % MSecsPerDayInt) / MSecsPerDay;
}

bool IsBlank(const std::string& Text) { return Text.find_first_not_of(" \t") == std::string::npos; }

// A value without a date-time shows its default text even under a date-time format.
std::string ValueText(double Value, const std::string& Format) {
    if (IsDateTimeFormat(Format)) {
        const std::optional<TDateTime> dateTime = MilliSecondsToDateTime(Value);
        return dateTime ? FormatDateTime(Format, *dateTime) : FloatToStr(Value);
    }
    return IsBlank(Format) ? FloatToStr(Value) : FormatFloat(Format, Value);
}

// The number a variant stands for, when it is of a kind a numeric tag accepts.
std::optional<double> NumberOf(const TVariant& V) {
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v ? -1.0 : 0.0;
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                return std::nullopt;  // not among the kinds a numeric tag takes
            } else if constexpr (std::is_arithmetic_v<T>) {
                return static_cast<double>(v);
            } else if constexpr (std::is_same_v<T, TCurrency>) {
                return static_cast<double>(v.Scaled) / 10000.0;
            } else if constexpr (std::is_same_v<T, std::string>) {
                double number = 0.0;
                if (TryStrToFloat(v, number)) return number;
                return std::nullopt;
            } else {
                return std::nullopt;  // empty, date
            }
        },
        V);
}

}  // namespace

TPLCNumber::TPLCNumber(TComponent* AOwner) : TPLCTag(AOwner) {}

TPLCNumber::~TPLCNumber() { SetScaleProcessor(nullptr); }

// --- value ---------------------------------------------------------------------------------

double TPLCNumber::GetValue() {
    const double raw = GetValueRaw();
    return PScaleProcessor != nullptr ? PScaleProcessor->SetInGetOut(this, raw) : raw;
}

void TPLCNumber::SetValue(double Value) {
    // Written so that a NaN passes both tests.
    if ((FEnableMin && Value < FMinLimit) || (FEnableMax && Value > FMaxLimit)) {
        NotifyWriteFault();
        throw Exception(SOutOfBounds);
    }
    SetValueRaw(PScaleProcessor != nullptr ? PScaleProcessor->SetOutGetIn(this, Value) : Value);
}

void TPLCNumber::Write() { Write({GetValueRaw()}, 1, 0); }

void TPLCNumber::ScanWrite() { ScanWrite({GetValueRaw()}, 1, 0); }

// --- limits --------------------------------------------------------------------------------

bool TPLCNumber::LoadingFromForm() const {
    const TComponentState state = ComponentState();
    return state.Contains(TComponentStateItem::csLoading) ||
           state.Contains(TComponentStateItem::csReading);
}

// Both checks are written so that a NaN limit is refused.
void TPLCNumber::SetMinLimit(double V) {
    if (!LoadingFromForm() && !(V < FMaxLimit)) throw Exception(SMinLimitNotBelowMax);
    FMinLimit = V;
}

void TPLCNumber::SetMaxLimit(double V) {
    if (!LoadingFromForm() && !(V > FMinLimit)) throw Exception(SMaxLimitNotAboveMin);
    FMaxLimit = V;
}

// --- scale processor -----------------------------------------------------------------------

void TPLCNumber::SetScaleProcessor(TScaleProcessor* V) {
    if (V == PScaleProcessor) return;
    if (PScaleProcessor != nullptr) RemoveFreeNotification(PScaleProcessor);
    if (V != nullptr) FreeNotification(V);
    PScaleProcessor = V;
}

void TPLCNumber::Notification(TComponent* AComponent, TOperation Operation) {
    TPLCTag::Notification(AComponent, Operation);
    if (Operation == TOperation::opRemove && AComponent == PScaleProcessor) {
        PScaleProcessor = nullptr;
    }
}

// --- text and variants ---------------------------------------------------------------------

std::string TPLCNumber::GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string& Format,
                                       TFormatDateTimeOptions /*FormatDateTimeOptions*/) {
    // The date-time formatter takes no options: fdoInterval shows like any date-time.
    return Prefix + ValueText(GetValue(), Format) + Sufix;
}

TVariant TPLCNumber::GetVariantValue() { return GetValue(); }

void TPLCNumber::SetVariantValue(const TVariant& V) {
    const std::optional<double> number = NumberOf(V);
    if (!number) throw Exception(SInvalidValue);
    SetValue(*number);
}

bool TPLCNumber::IsValidValue(const TVariant& V) { return NumberOf(V).has_value(); }

// --- delayed change delivery ---------------------------------------------------------------

std::unique_ptr<TValueChangeData> TPLCNumber::GetValueChangeData() {
    return std::make_unique<TNumberChangeData>(GetValue());
}

void TPLCNumber::AsyncNotifyChange(const TValueChangeData* Data) {
    if (OnAsyncValueChange && Data != nullptr) {
        OnAsyncValueChange(this, static_cast<const TNumberChangeData*>(Data)->Value);
    }
}

// --- bit mapper ----------------------------------------------------------------------------

namespace {
TBitMapperEditor& BitMapperEditor() {
    static TBitMapperEditor editor;
    return editor;
}
}  // namespace

void InstallBitMapperEditor(TBitMapperEditor Editor) { BitMapperEditor() = std::move(Editor); }

void TPLCNumberMappable::OpenBitMapper(const TBitMapperInsertHook& InsertHook,
                                       const TBitMapperCreateProc& CreateProc) {
    const TBitMapperEditor& editor = BitMapperEditor();
    if (!editor) throw Exception(SNoBitMapperTool);
    editor(this, Owner(), InsertHook, CreateProc);
}

}  // namespace qorvil
