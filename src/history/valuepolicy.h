#pragma once
// Which readings of a followed register become rows: a change of value beyond the register's
// deadband, a change of quality, and otherwise one row a minute, so that a flat trend is told
// apart from a dead one. A register whose device's port is not open is offered with the quality
// "no device" (QualityNoDevice): a row at the change and once a minute while it lasts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvil {

// A register of the HISTORY list: its text, and the deadband written after '~'.
struct THistoryRegister {
    std::string Register;
    std::optional<double> Deadband;
};

// Reads "REGISTER[~DEADBAND]" ("hr:10:f32~0.1"); the register text is not looked at. The deadband
// is a finite decimal number, not negative. A refusal gives nullopt and, when Refusal is given,
// says why.
std::optional<THistoryRegister> SplitDeadband(std::string_view Text,
                                              std::string* Refusal = nullptr);

class TValuePolicy {
public:
    // Milliseconds after which an unchanged reading is recorded again.
    static constexpr int64_t RepeatAfter = 60000;

    explicit TValuePolicy(std::optional<double> Deadband = std::nullopt) : FDeadband(Deadband) {}

    // Whether a reading (Time in UTC ms) becomes a row. One that does is the last row from then
    // on: a slow drift is recorded once it has moved a deadband from that row. Value counts only
    // for a good reading.
    bool Offer(int64_t Time, double Value, std::string_view Quality);

private:
    bool ValueMoved(double Value) const;

    const std::optional<double> FDeadband;
    bool FRecorded = false;
    int64_t FTime = 0;
    double FValue = 0;
    std::string FQuality;
};

}  // namespace qorvil
