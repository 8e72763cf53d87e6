#pragma once
// A database the history is kept in: SQLite (one file, the default) or PostgreSQL (one database
// several stations share). Both hold the same tables, created when missing (historyschema.cpp).
// A store is one connection and is used by one thread at a time; the recorder and the queries
// each open their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "historyrows.h"
#include "historytarget.h"

namespace qorvil {

// A database that cannot be opened, written or read; the text says why, for the operator.
class THistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rows written together, in one transaction.
struct THistoryBatch {
    std::vector<TValueRow> Values;
    std::vector<TWriteRow> Writes;
    std::vector<TEventRow> Events;

    size_t Size() const { return Values.size() + Writes.size() + Events.size(); }
    bool Empty() const { return Size() == 0; }
};

enum class THistoryTable { Values, Writes, Events };

// A stored value as a trend needs it. Not Good: a failure, with no number.
struct TValuePoint {
    int64_t Time = 0;
    double Value = 0;
    bool Good = false;
};

// One row of the writes or the events, as read_events answers it. Fields a kind of row does not
// have are empty: an event has no register, value, result, page or user; a write has no text.
struct THistoryEntry {
    int64_t Time = 0;
    std::string Kind;  // "write" for a write
    std::string Device;
    std::string Station;
    std::optional<std::string> Register, Value, Result, Page, User, Text;
};

// The kind a write has among the entries.
inline constexpr const char* EntryWrite = "write";

class THistoryStore {
public:
    virtual ~THistoryStore() = default;

    // Writes the batch's rows for Station, all or none.
    virtual void Append(std::string_view Station, const THistoryBatch& Batch) = 0;

    // Deletes at most Limit of Station's rows in Table older than Before (UTC ms); returns how
    // many it deleted. Bounded, so that a large backlog never holds the database for long.
    virtual int64_t DeleteOlder(THistoryTable Table, std::string_view Station, int64_t Before,
                                int Limit) = 0;

    // Station's last value of Register before Time, if any.
    virtual std::optional<TValuePoint> ValueBefore(std::string_view Station,
                                                   std::string_view Register, int64_t Time) = 0;
    // Station's values of Register with From <= time < To, oldest first.
    virtual std::vector<TValuePoint> ValuesBetween(std::string_view Station,
                                                   std::string_view Register, int64_t From,
                                                   int64_t To) = 0;
    // Station's writes and events with From <= time < To, newest first, at most Limit.
    virtual std::vector<THistoryEntry> Entries(std::string_view Station, int64_t From, int64_t To,
                                               int Limit) = 0;
};

// Opens the target's database and creates the tables and indexes it lacks. Throws THistoryError.
// The target must not be THistoryTarget::TKind::None.
std::unique_ptr<THistoryStore> OpenHistoryStore(const THistoryTarget& Target);

// The statements that create the schema, the same for both databases (see the comment in
// historyschema.cpp). Each is safe to run on a database that has it already.
const std::vector<std::string>& HistorySchema();

}  // namespace qorvil
