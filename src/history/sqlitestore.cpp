/*
 * Keeps the history in an SQLite file. The constructor opens the file, sets WAL mode, the sync
 * level and the cache size, and runs the shared schema statements. Append, DeleteOlder and the
 * queries then work through prepared statements. Prepared keeps each statement under its SQL text
 * for the store's life and resets it before handing it out again, so every call binds, steps and
 * reads a statement that starts clean. TStatement wraps one sqlite3_stmt, and the errors of a
 * statement or of the store become THistoryError naming the file's path.
 */
#include "sqlitestore.h"

#include <cmath>
#include <cstring>

#include "historysql.h"

namespace qorvil {

// One prepared statement: bound, stepped, and reset for the next use.
class TSQLiteStore::TStatement {
public:
    TStatement(TSQLiteStore& Store, const std::string& Sql) : FStore(Store) {
        // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused; a
        // length of -1 reads Sql up to its null.
        if (sqlite3_prepare_v3(Store.FDatabase, Sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                               &FHandle, nullptr) != SQLITE_OK)
            Store.Fail("cannot prepare a statement");
    }
    ~TStatement() { sqlite3_finalize(FHandle); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    // Starts a new use: the previous one's results and bindings go.
    TStatement& Reset() {
        sqlite3_reset(FHandle);
        // Every parameter is set back to NULL, so a value bound by an earlier use cannot carry
        // over into a use that binds fewer.
        sqlite3_clear_bindings(FHandle);
        return *this;
    }
    TStatement& Bind(int Index, int64_t Value) {
        Check(sqlite3_bind_int64(FHandle, Index, Value));
        return *this;
    }
    // NaN binds as NULL, which SQLite would make of it anyway.
    TStatement& Bind(int Index, std::optional<double> Value) {
        Check(Value && !std::isnan(*Value) ? sqlite3_bind_double(FHandle, Index, *Value)
                                           : sqlite3_bind_null(FHandle, Index));
        return *this;
    }
    TStatement& Bind(int Index, std::string_view Value) {
        // With SQLITE_STATIC the text is not copied, so the bound view must stay alive while the
        // statement is stepped. In Append, Station and each row's strings outlive the Run that
        // steps them.
        Check(sqlite3_bind_text(FHandle, Index, Value.data(), static_cast<int>(Value.size()),
                                SQLITE_STATIC));
        return *this;
    }
    // Whether a row came; false once the statement is done.
    bool Step() {
        const int result = sqlite3_step(FHandle);
        if (result == SQLITE_ROW) return true;
        if (result != SQLITE_DONE) {
            // The message belongs to the statement until it is reset.
            const std::string message = sqlite3_errmsg(FStore.FDatabase);
            // The reset comes after the message is copied, so the statement can be used again; the
            // next Prepared call resets it as well.
            sqlite3_reset(FHandle);
            throw THistoryError(message + " (" + FStore.FPath + ")");
        }
        return false;
    }
    void Run() {
        // Steps past every row and discards them; used for INSERT and DELETE, which return none.
        while (Step()) {
        }
    }

    int64_t Integer(int Column) const { return sqlite3_column_int64(FHandle, Column); }
    double Real(int Column) const {
        // A NULL value reads as NaN. column_double would give 0.0 and make a failure look like a
        // zero.
        return sqlite3_column_type(FHandle, Column) == SQLITE_NULL
                   ? std::nan("")
                   : sqlite3_column_double(FHandle, Column);
    }
    std::optional<std::string> Text(int Column) const {
        if (sqlite3_column_type(FHandle, Column) == SQLITE_NULL) return std::nullopt;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FHandle, Column));
        // The byte count is taken after column_text, so it measures the text form; bytes after an
        // embedded null are kept.
        return std::string(text, static_cast<size_t>(sqlite3_column_bytes(FHandle, Column)));
    }

private:
    void Check(int Result) {
        if (Result != SQLITE_OK) FStore.Fail("cannot bind a value");
    }

    TSQLiteStore& FStore;
    sqlite3_stmt* FHandle = nullptr;
};

TSQLiteStore::TSQLiteStore(const std::string& Path) : FPath(Path) {
    // SQLITE_OPEN_NOMUTEX drops SQLite's locking of the connection, so the store must be used by
    // one thread at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // open_v2 may hand back a handle even when it fails, and that handle must still be closed;
    // sqlite3_close on null does nothing.
    if (sqlite3_open_v2(Path.c_str(), &FDatabase, flags, nullptr) != SQLITE_OK) {
        const std::string message =
            FDatabase ? sqlite3_errmsg(FDatabase) : "cannot allocate a connection";
        sqlite3_close(FDatabase);
        throw THistoryError(message + " (" + Path + ")");
    }
    try {
        // The queries' connection reads while the recorder writes; a checkpoint or the schema's
        // creation by the other connection holds the file for moments only.
        sqlite3_busy_timeout(FDatabase, 5000);
        Execute("PRAGMA journal_mode = WAL");
        // In WAL mode NORMAL syncs at checkpoints only: a commit is in the file as soon as it
        // returns, so a killed process loses nothing committed (a power cut may lose the last
        // commits, never the file's consistency).
        Execute("PRAGMA synchronous = NORMAL");
        // 16 MiB of pages (a day of one register once a second takes about 4), so that a trend
        // asked again is read from memory.
        Execute("PRAGMA cache_size = -16384");
        for (const std::string& statement : HistorySchema()) Execute(statement.c_str());
    } catch (...) {
        // A constructor that throws never runs the destructor, so the connection is closed here.
        sqlite3_close(FDatabase);
        throw;
    }
}

TSQLiteStore::~TSQLiteStore() {
    // The statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has unfinalized statements.
    FStatements.clear();
    sqlite3_close(FDatabase);
}

void TSQLiteStore::Fail(const std::string& What) const {
    throw THistoryError(What + ": " + sqlite3_errmsg(FDatabase) + " (" + FPath + ")");
}

void TSQLiteStore::Execute(const char* Sql) {
    char* error = nullptr;
    // The error text from sqlite3_exec must be freed with sqlite3_free, which does nothing on
    // null.
    if (sqlite3_exec(FDatabase, Sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errmsg(FDatabase);
        sqlite3_free(error);
        throw THistoryError(message + " (" + FPath + ")");
    }
}

TSQLiteStore::TStatement& TSQLiteStore::Prepared(const std::string& Sql) {
    // A linear search over the few SQL texts this store uses. A statement that is found is reset;
    // a new one needs no reset.
    for (auto& [sql, statement] : FStatements)
        if (sql == Sql) return statement->Reset();
    // Entries are never removed, and unique_ptr keeps each TStatement at one address as the vector
    // grows, so references handed out stay valid.
    FStatements.emplace_back(Sql, std::make_unique<TStatement>(*this, Sql));
    return *FStatements.back().second;
}

void TSQLiteStore::Append(std::string_view Station, const THistoryBatch& Batch) {
    // All inserts share one transaction, so the batch is written all or none and is committed once
    // rather than once per row.
    Execute("BEGIN");
    try {
        for (const TValueRow& row : Batch.Values) {
            // Each value row binds NULL for its value when it is not Good; a NaN value also binds
            // NULL through Bind.
            Prepared(historysql::InsertValue)
                .Bind(1, row.Time)
                .Bind(2, Station)
                .Bind(3, row.Device)
                .Bind(4, row.Register)
                .Bind(5, row.Good() ? std::optional(row.Value) : std::nullopt)
                .Bind(6, row.Quality)
                .Run();
        }
        for (const TWriteRow& row : Batch.Writes) {
            Prepared(historysql::InsertWrite)
                .Bind(1, row.Time)
                .Bind(2, Station)
                .Bind(3, row.Device)
                .Bind(4, row.Register)
                .Bind(5, row.Value)
                .Bind(6, row.Result)
                .Bind(7, row.Page)
                .Bind(8, row.User)
                .Run();
        }
        for (const TEventRow& row : Batch.Events) {
            Prepared(historysql::InsertEvent)
                .Bind(1, row.Time)
                .Bind(2, Station)
                .Bind(3, row.Device)
                .Bind(4, row.Kind)
                .Bind(5, row.Text)
                .Run();
        }
        Execute("COMMIT");
    } catch (...) {
        // A failed COMMIT may have ended the transaction already; ROLLBACK then only says so.
        sqlite3_exec(FDatabase, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

int64_t TSQLiteStore::DeleteOlder(THistoryTable Table, std::string_view Station, int64_t Before,
                                  int Limit) {
    auto sql = [](const char* Name) {
        return std::string("DELETE FROM ") + Name + " WHERE rowid IN (SELECT rowid FROM " + Name +
               " WHERE station = $1 AND time_ms < $2 LIMIT $3)";
    };
    // Built once per process. The same string each time lets Prepared find the same statement.
    // SQLite treats $1, $2 and $3 as named parameters numbered in the order they first appear,
    // which here matches their digits.
    static const std::string values = sql("history_values");
    static const std::string writes = sql("history_writes");
    static const std::string events = sql("history_events");
    const std::string& statement = Table == THistoryTable::Values   ? values
                                   : Table == THistoryTable::Writes ? writes
                                                                    : events;
    // The subquery limits the DELETE to at most Limit matching rows, picked by rowid in no set
    // order.
    Prepared(statement).Bind(1, Station).Bind(2, Before).Bind(3, int64_t{Limit}).Run();
    // Counts the rows the DELETE removed: with Limit 1000 and 250 old rows, it returns 250.
    return sqlite3_changes64(FDatabase);
}

std::optional<TValuePoint> TSQLiteStore::ValueBefore(std::string_view Station,
                                                     std::string_view Register, int64_t Time) {
    TStatement& query = Prepared(historysql::ValueBefore).Bind(1, Station).Bind(2, Register);
    query.Bind(3, Time);
    // Step returning false means no row: no value before Time.
    if (!query.Step()) return std::nullopt;
    // The good flag comes back as an integer, and any nonzero value reads as true.
    return TValuePoint{query.Integer(0), query.Real(1), query.Integer(2) != 0};
}

std::vector<TValuePoint> TSQLiteStore::ValuesBetween(std::string_view Station,
                                                     std::string_view Register, int64_t From,
                                                     int64_t To) {
    TStatement& query = Prepared(historysql::ValuesBetween).Bind(1, Station).Bind(2, Register);
    query.Bind(3, From).Bind(4, To);
    std::vector<TValuePoint> points;
    while (query.Step()) points.push_back({query.Integer(0), query.Real(1), query.Integer(2) != 0});
    return points;
}

std::vector<THistoryEntry> TSQLiteStore::Entries(std::string_view Station, int64_t From, int64_t To,
                                                 int Limit) {
    TStatement& query = Prepared(historysql::Entries).Bind(1, Station).Bind(2, From);
    query.Bind(3, To).Bind(4, int64_t{Limit});
    std::vector<THistoryEntry> entries;
    while (query.Step()) {
        // Kind, device and station are dereferenced on the assumption that they are never NULL;
        // columns 4 to 9 stay optional.
        entries.push_back({query.Integer(0), *query.Text(1), *query.Text(2), *query.Text(3),
                           query.Text(4), query.Text(5), query.Text(6), query.Text(7),
                           query.Text(8), query.Text(9)});
    }
    return entries;
}

}  // namespace qorvil
