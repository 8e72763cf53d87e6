/*
 * Checks every write the soak issues against what the device reports applying and what answer the
 * tag gets. Each tag keeps a queue of records with increasing numbers, masked to the bits its
 * register holds. Issue comes before a write; DeviceApplied comes from the device thread via
 * OnWrite; Answered or Abandon settle the oldest open records. Prune trims settled records and
 * Close settles the rest at the end. A write that fits no outcome counts as "neither", with a few
 * kept as examples. One mutex guards all state, since these calls come from different threads.
 */
#include "writeledger.h"

#include <algorithm>

namespace qorvil::soak {

namespace {

// A request the device delays (or that waits behind a delayed one) reaches it well within this.
constexpr auto LateApplicationLimit = std::chrono::seconds(10);
// Only the examples are capped; the Neither count keeps growing past the cap.
constexpr size_t NeitherExampleLimit = 10;

std::string TagText(size_t Tag) { return "tag " + std::to_string(Tag); }

}  // namespace

TWriteLedger::TWriteLedger(const std::vector<uint32_t>& Masks) : FTags(Masks.size()) {
    for (size_t i = 0; i < Masks.size(); ++i) FTags[i].Mask = Masks[i];
}

uint32_t TWriteLedger::Issue(size_t Tag) {
    std::lock_guard lock(FLock);
    TTagLedger& tag = FTags.at(Tag);
    // Number 0 is never used: it is what a register holds before anything was written.
    do {
        // Skips numbers whose masked value is 0. With mask 0xFFFF, 0xFFFF is followed by 0x10001.
        ++tag.LastNumber;
    } while ((tag.LastNumber & tag.Mask) == 0);
    TRecord record;
    record.Number = tag.LastNumber;
    tag.Records.push_back(record);
    ++FCounts.Issued;
    return tag.LastNumber;
}

void TWriteLedger::DeviceApplied(size_t Tag, uint32_t Value) {
    std::lock_guard lock(FLock);
    TTagLedger& tag = FTags.at(Tag);
    for (TRecord& record : tag.Records) {
        // Matches the oldest held record with this masked value. A record already pruned no longer
        // matches, so a very late application counts as neither.
        if ((record.Number & tag.Mask) == Value) {
            record.Applied = true;
            return;
        }
    }
    CountNeither(TagText(Tag) + ": the device applied " + std::to_string(Value) +
                 ", which no recent write carried");
}

void TWriteLedger::DeviceAppliedUnknown(const std::string& What) {
    std::lock_guard lock(FLock);
    CountNeither("the device applied " + What);
}

void TWriteLedger::Answered(size_t Tag, TProtocolIOResult Result) {
    std::lock_guard lock(FLock);
    TTagLedger& tag = FTags.at(Tag);
    // Answers are paired with the oldest open record, so they must arrive in issue order.
    const auto open = std::find_if(tag.Records.begin(), tag.Records.end(),
                                   [](const TRecord& R) { return !R.Answered; });
    if (open == tag.Records.end()) {
        CountNeither(TagText(Tag) + ": a write answer without a write");
        return;
    }
    open->Answered = true;
    open->AnsweredAt = Clock::now();
    // A failure answer is counted as failed whether or not the device applied it. An OK answer
    // before the application is counted as neither at once, even if the application comes later.
    if (Result != TProtocolIOResult::ioOk) {
        ++FCounts.ReportedFailed;
    } else if (open->Applied) {
        ++FCounts.Confirmed;
    } else {
        CountNeither(TagText(Tag) + ": write " + std::to_string(open->Number) +
                     " answered OK, but the device never applied it");
    }
}

void TWriteLedger::Abandon(size_t Tag) {
    std::lock_guard lock(FLock);
    for (TRecord& record : FTags.at(Tag).Records) {
        if (record.Answered) continue;
        record.Answered = true;
        record.AnsweredAt = Clock::now();
        ++FCounts.Abandoned;
    }
}

void TWriteLedger::Prune(Clock::time_point Now) {
    std::lock_guard lock(FLock);
    for (TTagLedger& tag : FTags) {
        while (!tag.Records.empty()) {
            const TRecord& oldest = tag.Records.front();
            if (!oldest.Answered) break;
            // Trimming stops at the first record still needed, so settled records behind it stay.
            // An answered but unapplied record stays 10 s, so that a late application still finds
            // it.
            if (!oldest.Applied && Now - oldest.AnsweredAt < LateApplicationLimit) break;
            tag.Records.pop_front();
        }
    }
}

uint32_t TWriteLedger::LastIssued(size_t Tag) {
    std::lock_guard lock(FLock);
    return FTags.at(Tag).LastNumber;
}

size_t TWriteLedger::Unanswered(size_t Tag) {
    std::lock_guard lock(FLock);
    const auto& records = FTags.at(Tag).Records;
    return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                             [](const TRecord& R) { return !R.Answered; }));
}

void TWriteLedger::Close() {
    std::lock_guard lock(FLock);
    for (size_t i = 0; i < FTags.size(); ++i) {
        for (TRecord& record : FTags[i].Records) {
            // AnsweredAt is not set here, since Prune need not run after Close.
            if (record.Answered) continue;
            record.Answered = true;
            CountNeither(TagText(i) + ": write " + std::to_string(record.Number) +
                         (record.Applied ? " reached the device" : " never reached the device") +
                         " and no answer reached the tag");
        }
    }
}

TWriteCounts TWriteLedger::Counts() {
    std::lock_guard lock(FLock);
    return FCounts;
}

std::vector<std::string> TWriteLedger::NeitherExamples() {
    std::lock_guard lock(FLock);
    return FNeitherExamples;
}

size_t TWriteLedger::Held() {
    std::lock_guard lock(FLock);
    size_t held = 0;
    for (const TTagLedger& tag : FTags) held += tag.Records.size();
    return held;
}

void TWriteLedger::CountNeither(std::string What) {
    // Callers already hold FLock.
    ++FCounts.Neither;
    if (FNeitherExamples.size() < NeitherExampleLimit) FNeitherExamples.push_back(std::move(What));
}

}  // namespace qorvil::soak
