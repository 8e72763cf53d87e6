#pragma once
// The rows the history keeps: values of followed registers, the operators' writes (the audit
// trail) and events. Every row carries UTC milliseconds since 1970 from the system clock and its
// device; the recording station is added by the recorder, which has one station.

#include <chrono>
#include <cstdint>
#include <string>

namespace qorvil {

// UTC milliseconds since 1970 from the system clock: the time every row carries.
inline int64_t HistoryNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The quality of a value that was read well. Any other quality is the failure as the program
// names it: "time-out", an exception's name, "no device".
inline constexpr const char* QualityGood = "good";
// The quality of a register whose device's port is not open.
inline constexpr const char* QualityNoDevice = "no device";

// Kinds of event rows. The program may record other kinds; these are the ones it names.
inline constexpr const char* EventLinkUp = "link up";
inline constexpr const char* EventLinkDown = "link down";
inline constexpr const char* EventError = "error";
inline constexpr const char* EventStart = "start";
inline constexpr const char* EventClose = "close";
inline constexpr const char* EventDeviceChange = "device change";
// Recorded by the recorder itself once rows it had to drop are counted (see THistoryRecorder).
inline constexpr const char* EventRowsDropped = "rows dropped";

// One value of a followed register. A value that is not good carries no number (Value is then
// ignored and stored as NULL); a good NaN is stored as NULL too, since SQLite has no NaN.
struct TValueRow {
    int64_t Time = 0;
    std::string Device;
    std::string Register;
    double Value = 0;
    std::string Quality = QualityGood;

    bool Good() const { return Quality == QualityGood; }
};

// One write of the page, with the result it ended with.
struct TWriteRow {
    int64_t Time = 0;
    std::string Device;
    std::string Register;
    std::string Value;
    std::string Result;
    std::string Page;  // the URL of the top page shown when the call arrived
    std::string User;  // the operating-system user running the program
};

struct TEventRow {
    int64_t Time = 0;
    std::string Device;
    std::string Kind;
    std::string Text;
};

}  // namespace qorvil
