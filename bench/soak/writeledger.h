#pragma once
// The soak's account of every write: each tag write carries a number of its own (the tag's
// write count, as the tag's value), the device reports each number it applies, and the tag's
// answer settles the write. A write is
//   confirmed       when its answer is ioOk and the device had applied it by then;
//   reported failed when its answer is anything else (the device may or may not have applied
//                   it: a reply lost on the way back still leaves the tag told);
//   neither         when no answer reaches the tag, when ioOk comes for a write the device never
//                   applied, or when the device applies a value no write of that tag carried;
//   abandoned       when the tag was removed while the write was under way: its answer must
//                   never reach it (nor the tag made in its place).
// Records are kept per tag only while they can still matter, so the ledger stays small however
// long the run.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "scada/driver/protocoltypes.h"

namespace qorvil::soak {

using Clock = std::chrono::steady_clock;

struct TWriteCounts {
    uint64_t Issued = 0;
    uint64_t Confirmed = 0;
    uint64_t ReportedFailed = 0;
    uint64_t Neither = 0;
    uint64_t Abandoned = 0;
};

class TWriteLedger {
public:
    // Tags numbered 0 .. TagCount - 1; Masks[i]: the bits of a write number that tag i's value
    // carries (a 16-bit register keeps the low 16).
    explicit TWriteLedger(const std::vector<uint32_t>& Masks);

    // A new write of Tag: its number, which the tag's value is to carry.
    uint32_t Issue(size_t Tag);
    // The device applied Value to Tag.
    void DeviceApplied(size_t Tag, uint32_t Value);
    // The device applied words that are no write of any tag (an address no tag has, or words no
    // write could carry).
    void DeviceAppliedUnknown(const std::string& What);
    // Tag's answer to its oldest unanswered write.
    void Answered(size_t Tag, TProtocolIOResult Result);
    // Tag was removed: its writes without an answer will never have one. A new tag in its place
    // goes on with the next numbers.
    void Abandon(size_t Tag);
    // Drops records that can no longer change any count: answered, and either applied or older
    // than the longest a late request may still reach the device.
    void Prune(Clock::time_point Now);
    // The number of Tag's latest write.
    uint32_t LastIssued(size_t Tag);
    // Writes of Tag without an answer.
    size_t Unanswered(size_t Tag);
    // Counts every write still without an answer as neither. The end of the run.
    void Close();

    TWriteCounts Counts();
    // The first few writes counted neither, described, for the report.
    std::vector<std::string> NeitherExamples();
    // Records held now (the ledger's own memory).
    size_t Held();

private:
    struct TRecord {
        uint32_t Number = 0;
        bool Applied = false;
        bool Answered = false;
        Clock::time_point AnsweredAt;
    };
    struct TTagLedger {
        uint32_t Mask = 0xFFFFFFFF;
        uint32_t LastNumber = 0;
        std::deque<TRecord> Records;
    };
    void CountNeither(std::string What);

    std::mutex FLock;  // the main thread and both device threads
    std::vector<TTagLedger> FTags;
    TWriteCounts FCounts;
    std::vector<std::string> FNeitherExamples;
};

}  // namespace qorvil::soak
