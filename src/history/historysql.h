#pragma once
// Statements both stores run as they stand. Parameters are $1, $2, ...: PostgreSQL's own form,
// and for SQLite named parameters numbered in the order they first appear, which is theirs.

namespace qorvil::historysql {

inline constexpr const char* InsertValue =
    "INSERT INTO history_values (time_ms, station, device, register, value, quality) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
inline constexpr const char* InsertWrite =
    "INSERT INTO history_writes (time_ms, station, device, register, value, result, page, "
    "os_user) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
inline constexpr const char* InsertEvent =
    "INSERT INTO history_events (time_ms, station, device, kind, text) "
    "VALUES ($1, $2, $3, $4, $5)";

// Columns: time_ms, value, whether the quality is good.
inline constexpr const char* ValueBefore =
    "SELECT time_ms, value, quality = 'good' FROM history_values "
    "WHERE station = $1 AND register = $2 AND time_ms < $3 ORDER BY time_ms DESC LIMIT 1";
inline constexpr const char* ValuesBetween =
    "SELECT time_ms, value, quality = 'good' FROM history_values "
    "WHERE station = $1 AND register = $2 AND time_ms >= $3 AND time_ms < $4 ORDER BY time_ms";

// Columns: time_ms, kind, device, station, register, value, result, page, os_user, text.
inline constexpr const char* Entries =
    "SELECT time_ms, 'write', device, station, register, value, result, page, os_user, NULL "
    "FROM history_writes WHERE station = $1 AND time_ms >= $2 AND time_ms < $3 "
    "UNION ALL "
    "SELECT time_ms, kind, device, station, NULL, NULL, NULL, NULL, NULL, text "
    "FROM history_events WHERE station = $1 AND time_ms >= $2 AND time_ms < $3 "
    "ORDER BY 1 DESC LIMIT $4";

}  // namespace qorvil::historysql
