#pragma once
// The recorder: rows handed to it from any thread are queued in memory and written by a thread
// of its own, in batches, one transaction at least every CommitPeriod. Handing a row over never
// waits for the database.
//
// A database that cannot be written (a read-only folder, a full disk, a server gone) changes the
// state to not recording, with the reason; the rows wait in memory, the store is opened again
// every RetryPeriod, and what waited is written once it takes rows again. At most QueueBound rows
// wait: beyond that value rows are dropped first, then events, writes last of all, oldest first
// within each, and once the database takes rows again the number dropped is recorded as an
// EventRowsDropped event.
//
// The same thread deletes the station's own rows older than HistoryDays (values) and AuditDays
// (writes, events) once every RetentionPeriod, RetentionStep rows at a time, in between batches.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "historystore.h"

namespace qorvil {

struct THistoryState {
    bool Recording = true;
    std::string Reason;  // why not, for the operator; empty while recording
};

struct THistorySettings {
    std::string Station;   // HISTORY_STATION: the name every row carries
    int HistoryDays = 30;  // 0 or less: values are kept for ever
    int AuditDays = 365;   // 0 or less: writes and events are kept for ever
    size_t QueueBound = 100000;
    std::chrono::milliseconds CommitPeriod{250};
    std::chrono::milliseconds RetryPeriod{1000};
    std::chrono::milliseconds RetentionPeriod{std::chrono::hours(1)};
    int RetentionStep = 1000;
};

// What the recorder did so far, in rows.
struct THistoryCounts {
    uint64_t Committed = 0;
    uint64_t Dropped = 0;
    uint64_t Waiting = 0;  // queued and not yet taken into a batch
};

class THistoryRecorder {
public:
    // Called on the recorder's thread when the state changes: not recording (show the reason
    // once, and a lasting mark), and recording again.
    using TStateChanged = std::function<void(const THistoryState&)>;

    // Starts the recorder's thread, which opens the store of Target (SQLite or PostgreSQL; for
    // HISTORY_DB "none" the program makes no recorder).
    THistoryRecorder(THistoryTarget Target, THistorySettings Settings,
                     TStateChanged OnStateChanged = {});
    // Writes what waits when the database takes it (one attempt), then ends the thread.
    ~THistoryRecorder();
    THistoryRecorder(const THistoryRecorder&) = delete;
    THistoryRecorder& operator=(const THistoryRecorder&) = delete;

    // Queue a row; from any thread, never waiting for the database.
    void Record(TValueRow Row);
    void Record(TWriteRow Row);
    void Record(TEventRow Row);

    THistoryState State() const;
    THistoryCounts Counts() const;

    // Asks the thread to write now (opening the store again at once if it is closed) and waits
    // until every row queued before the call is committed or dropped, or Timeout has passed.
    // Returns whether they were.
    bool Flush(std::chrono::milliseconds Timeout);

private:
    using TClock = std::chrono::steady_clock;

    // Drops the least valued waiting row: a value, else an event, else a write.
    void DropOneLocked();
    void TrimLocked();
    size_t WaitingLocked() const { return FValues.size() + FWrites.size() + FEvents.size(); }
    THistoryBatch TakeBatchLocked();
    void PutBackLocked(THistoryBatch&& Batch);

    void Run();
    // Opens the store when it is closed; whether it is open.
    bool Open();
    // Writes one batch of what waits; whether there was nothing to write or it was written.
    bool WriteBatch();
    void DeleteExpiredStep();
    void Failed(const std::string& Reason);
    void SetState(THistoryState State);

    const THistoryTarget FTarget;
    const THistorySettings FSettings;
    const TStateChanged FOnStateChanged;

    mutable std::mutex FLock;  // the queue, the counters, the state, the requests below
    std::condition_variable FWake;
    std::condition_variable FSettled;
    std::deque<TValueRow> FValues;
    std::deque<TWriteRow> FWrites;
    std::deque<TEventRow> FEvents;
    uint64_t FQueued = 0;  // rows ever queued
    uint64_t FDone = 0;    // rows ever committed or dropped
    uint64_t FCommitted = 0;
    uint64_t FDropped = 0;
    uint64_t FDroppedUnrecorded = 0;  // dropped since the last EventRowsDropped was queued
    bool FWriteNow = false;
    bool FStopping = false;
    THistoryState FState;

    // The thread's own.
    std::unique_ptr<THistoryStore> FStore;
    TClock::time_point FNextOpen{};
    TClock::time_point FNextRetention{};
    // The table a retention pass is deleting from; none between passes.
    std::optional<THistoryTable> FRetentionTable;
    int64_t FValuesBefore = 0;  // the pass's limits, UTC ms
    int64_t FAuditBefore = 0;

    std::thread FThread;  // last: started once everything above exists
};

}  // namespace qorvil
