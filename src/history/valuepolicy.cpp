#include "valuepolicy.h"

#include <charconv>
#include <cmath>

#include "historyrows.h"

namespace qorvil {

std::optional<THistoryRegister> SplitDeadband(std::string_view Text, std::string* Refusal) {
    const size_t tilde = Text.find('~');
    if (tilde == std::string_view::npos) return THistoryRegister{std::string(Text), std::nullopt};
    const std::string_view band = Text.substr(tilde + 1);
    double deadband = 0;
    const auto [end, error] = std::from_chars(band.data(), band.data() + band.size(), deadband);
    if (band.empty() || error != std::errc() || end != band.data() + band.size() ||
        !std::isfinite(deadband) || deadband < 0) {
        if (Refusal) *Refusal = "has a deadband that is not a decimal number of 0 or more";
        return std::nullopt;
    }
    return THistoryRegister{std::string(Text.substr(0, tilde)), deadband};
}

bool TValuePolicy::Offer(int64_t Time, double Value, std::string_view Quality) {
    const bool good = Quality == QualityGood;
    // A clock set back counts as due: the repeat must not wait for the old time to come again.
    const bool due = !FRecorded || Quality != FQuality || Time - FTime >= RepeatAfter ||
                     Time < FTime || (good && ValueMoved(Value));
    if (!due) return false;
    FRecorded = true;
    FTime = Time;
    FValue = Value;
    FQuality = Quality;
    return true;
}

bool TValuePolicy::ValueMoved(double Value) const {
    if (std::isnan(Value) || std::isnan(FValue)) return std::isnan(Value) != std::isnan(FValue);
    if (Value == FValue) return false;
    // From or to an infinity the change is infinite: beyond any deadband.
    return !FDeadband || !(std::fabs(Value - FValue) < *FDeadband);
}

}  // namespace qorvil
