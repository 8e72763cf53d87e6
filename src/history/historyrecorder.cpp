#include "historyrecorder.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace qorvil {
namespace {

// Rows written in one transaction at most, so that one commit never holds the database for long.
constexpr size_t MaxBatch = 20000;

constexpr int64_t MillisecondsPerDay = 86400000;

template <typename TRow>
void MoveFront(std::deque<TRow>& From, std::vector<TRow>& To, size_t Count) {
    Count = std::min(Count, From.size());
    To.insert(To.end(), std::make_move_iterator(From.begin()),
              std::make_move_iterator(From.begin() + static_cast<ptrdiff_t>(Count)));
    From.erase(From.begin(), From.begin() + static_cast<ptrdiff_t>(Count));
}

template <typename TRow>
void PutFront(std::vector<TRow>& From, std::deque<TRow>& To) {
    To.insert(To.begin(), std::make_move_iterator(From.begin()),
              std::make_move_iterator(From.end()));
}

}  // namespace

THistoryRecorder::THistoryRecorder(THistoryTarget Target, THistorySettings Settings,
                                   TStateChanged OnStateChanged)
    : FTarget(std::move(Target)),
      FSettings(std::move(Settings)),
      FOnStateChanged(std::move(OnStateChanged)),
      FThread([this] { Run(); }) {}

THistoryRecorder::~THistoryRecorder() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    FThread.join();
}

void THistoryRecorder::Record(TValueRow Row) {
    std::lock_guard lock(FLock);
    FValues.push_back(std::move(Row));
    ++FQueued;
    TrimLocked();
}

void THistoryRecorder::Record(TWriteRow Row) {
    std::lock_guard lock(FLock);
    FWrites.push_back(std::move(Row));
    ++FQueued;
    TrimLocked();
}

void THistoryRecorder::Record(TEventRow Row) {
    std::lock_guard lock(FLock);
    FEvents.push_back(std::move(Row));
    ++FQueued;
    TrimLocked();
}

THistoryState THistoryRecorder::State() const {
    std::lock_guard lock(FLock);
    return FState;
}

THistoryCounts THistoryRecorder::Counts() const {
    std::lock_guard lock(FLock);
    return {FCommitted, FDropped, WaitingLocked()};
}

bool THistoryRecorder::Flush(std::chrono::milliseconds Timeout) {
    std::unique_lock lock(FLock);
    const uint64_t target = FQueued;
    FWriteNow = true;
    FWake.notify_all();
    return FSettled.wait_for(lock, Timeout, [&] { return FDone >= target; });
}

void THistoryRecorder::TrimLocked() {
    while (WaitingLocked() > FSettings.QueueBound) DropOneLocked();
}

void THistoryRecorder::DropOneLocked() {
    if (!FValues.empty())
        FValues.pop_front();
    else if (!FEvents.empty())
        FEvents.pop_front();
    else
        FWrites.pop_front();
    ++FDropped;
    ++FDroppedUnrecorded;
    ++FDone;
    FSettled.notify_all();
}

THistoryBatch THistoryRecorder::TakeBatchLocked() {
    THistoryBatch batch;
    if (FDroppedUnrecorded > 0) {
        // Counted as queued now: it is a row like the others from here on.
        batch.Events.push_back({HistoryNow(), "", EventRowsDropped,
                                std::to_string(FDroppedUnrecorded) +
                                    " rows were not recorded: more than " +
                                    std::to_string(FSettings.QueueBound) + " rows waited"});
        ++FQueued;
        FDroppedUnrecorded = 0;
    }
    // Writes and events first: they are the rows least to be lost.
    MoveFront(FWrites, batch.Writes, MaxBatch);
    MoveFront(FEvents, batch.Events, MaxBatch - batch.Size());
    MoveFront(FValues, batch.Values, MaxBatch - batch.Size());
    return batch;
}

void THistoryRecorder::PutBackLocked(THistoryBatch&& Batch) {
    PutFront(Batch.Values, FValues);
    PutFront(Batch.Writes, FWrites);
    PutFront(Batch.Events, FEvents);
    TrimLocked();
}

void THistoryRecorder::Run() {
    // Named for top -H and the benchmark, which measures this thread's time.
    pthread_setname_np(pthread_self(), "history-writer");
    for (;;) {
        if (Open() && WriteBatch()) DeleteExpiredStep();
        {
            std::unique_lock lock(FLock);
            // Between retention steps the thread only looks for rows; otherwise it waits a commit
            // period (a retry period while the store is closed), or for a flush or the end.
            const auto wait = !FStore           ? FSettings.RetryPeriod
                              : FRetentionTable ? std::chrono::milliseconds(0)
                                                : FSettings.CommitPeriod;
            FWake.wait_for(lock, wait, [this] { return FWriteNow || FStopping; });
            if (FWriteNow) FNextOpen = {};
            FWriteNow = false;
            if (!FStopping) continue;
        }
        // The end: one attempt at what waits, for the program is closing and must not hang on a
        // database that is gone.
        FNextOpen = {};
        while (Open() && WriteBatch()) {
            std::lock_guard lock(FLock);
            if (WaitingLocked() == 0 && FDroppedUnrecorded == 0) break;
        }
        return;
    }
}

bool THistoryRecorder::Open() {
    if (FStore) return true;
    if (TClock::now() < FNextOpen) return false;
    try {
        FStore = OpenHistoryStore(FTarget);
    } catch (const THistoryError& error) {
        Failed(error.what());
        return false;
    }
    return true;
}

bool THistoryRecorder::WriteBatch() {
    THistoryBatch batch;
    {
        std::lock_guard lock(FLock);
        batch = TakeBatchLocked();
    }
    if (batch.Empty()) {
        SetState({true, ""});
        return true;
    }
    try {
        FStore->Append(FSettings.Station, batch);
    } catch (const THistoryError& error) {
        {
            std::lock_guard lock(FLock);
            PutBackLocked(std::move(batch));
        }
        Failed(error.what());
        return false;
    }
    // Reported before the rows count as done: whoever waited for them sees the state with them.
    SetState({true, ""});
    {
        std::lock_guard lock(FLock);
        FCommitted += batch.Size();
        FDone += batch.Size();
    }
    FSettled.notify_all();
    return true;
}

void THistoryRecorder::DeleteExpiredStep() {
    if (!FRetentionTable) {
        if (TClock::now() < FNextRetention) return;
        FNextRetention = TClock::now() + FSettings.RetentionPeriod;
        const int64_t now = HistoryNow();
        FValuesBefore = now - int64_t{FSettings.HistoryDays} * MillisecondsPerDay;
        FAuditBefore = now - int64_t{FSettings.AuditDays} * MillisecondsPerDay;
        FRetentionTable = THistoryTable::Values;
    }
    const THistoryTable table = *FRetentionTable;
    const int days = table == THistoryTable::Values ? FSettings.HistoryDays : FSettings.AuditDays;
    const int64_t before = table == THistoryTable::Values ? FValuesBefore : FAuditBefore;
    int64_t deleted = 0;
    if (days > 0) {
        try {
            deleted =
                FStore->DeleteOlder(table, FSettings.Station, before, FSettings.RetentionStep);
        } catch (const THistoryError& error) {
            Failed(error.what());
            return;  // the pass goes on where it was once the store is open again
        }
    }
    if (deleted >= FSettings.RetentionStep) return;
    FRetentionTable = table == THistoryTable::Values   ? std::optional(THistoryTable::Writes)
                      : table == THistoryTable::Writes ? std::optional(THistoryTable::Events)
                                                       : std::nullopt;
}

void THistoryRecorder::Failed(const std::string& Reason) {
    FStore.reset();
    FNextOpen = TClock::now() + FSettings.RetryPeriod;
    SetState({false, Reason});
}

void THistoryRecorder::SetState(THistoryState State) {
    {
        std::lock_guard lock(FLock);
        if (FState.Recording == State.Recording) return;
        FState = State;
    }
    if (FOnStateChanged) FOnStateChanged(State);
}

}  // namespace qorvil
