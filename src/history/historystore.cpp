#include "historystore.h"

#include "postgresstore.h"
#include "sqlitestore.h"

namespace qorvil {

// The schema, one for SQLite and PostgreSQL, in plain SQL types both read (`sqlite3` and `psql`
// show the rows as they are):
//
//   history_values  time_ms BIGINT     UTC milliseconds since 1970, when the reply was stored
//                   station TEXT       the recording station (HISTORY_STATION)
//                   device  TEXT       the device, as the program names it
//                   register TEXT      the register's text
//                   value   DOUBLE PRECISION  NULL when quality is not good, or for a NaN
//                   quality TEXT       "good", or the failure: "time-out", an exception, "no
//                   device"
//   history_writes  time_ms, station, device, register as above
//                   value   TEXT       the value as the page wrote it
//                   result  TEXT       the result the write ended with
//                   page    TEXT       the URL of the top page shown when the call arrived
//                   os_user TEXT       the operating-system user running the program
//   history_events  time_ms, station, device as above
//                   kind    TEXT       "link up", "link down", "error", "start", "close",
//                                      "device change", "rows dropped"
//                   text    TEXT       what happened, in words
//
// The indexes serve a register's range in time (read_history; it holds the value and quality
// too, so that a trend is read from the index alone) and each station's oldest rows (retention,
// read_events). There is no key: rows are never updated, and a row's time, station
// and device say which it is.
const std::vector<std::string>& HistorySchema() {
    static const std::vector<std::string> statements = {
        "CREATE TABLE IF NOT EXISTS history_values ("
        "time_ms BIGINT NOT NULL, station TEXT NOT NULL, device TEXT NOT NULL, "
        "register TEXT NOT NULL, value DOUBLE PRECISION, quality TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS history_values_register "
        "ON history_values (station, register, time_ms, value, quality)",
        "CREATE INDEX IF NOT EXISTS history_values_time ON history_values (station, time_ms)",
        "CREATE TABLE IF NOT EXISTS history_writes ("
        "time_ms BIGINT NOT NULL, station TEXT NOT NULL, device TEXT NOT NULL, "
        "register TEXT NOT NULL, value TEXT NOT NULL, result TEXT NOT NULL, page TEXT NOT NULL, "
        "os_user TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS history_writes_time ON history_writes (station, time_ms)",
        "CREATE TABLE IF NOT EXISTS history_events ("
        "time_ms BIGINT NOT NULL, station TEXT NOT NULL, device TEXT NOT NULL, "
        "kind TEXT NOT NULL, text TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS history_events_time ON history_events (station, time_ms)",
    };
    return statements;
}

std::unique_ptr<THistoryStore> OpenHistoryStore(const THistoryTarget& Target) {
    switch (Target.Kind) {
        case THistoryTarget::TKind::SQLite:
            return std::make_unique<TSQLiteStore>(Target.Location);
        case THistoryTarget::TKind::PostgreSQL:
            return std::make_unique<TPostgreSQLStore>(Target.Location);
        case THistoryTarget::TKind::None:
            break;
    }
    throw THistoryError("no history database is set");
}

}  // namespace qorvil
