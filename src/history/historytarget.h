#pragma once
// Where the history goes, as the HISTORY_DB setting names it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorvil {

struct THistoryTarget {
    enum class TKind {
        None,        // record nothing, the audit trail included
        SQLite,      // Location is the database file's path
        PostgreSQL,  // Location is the connection URI, handed to the client library as it is
    };
    TKind Kind = TKind::None;
    std::string Location;
};

// The file name of the default database, in the settings file's folder.
inline constexpr const char* DefaultHistoryFile = "qorvilscada.db";

// Reads the HISTORY_DB setting (surrounding blanks ignored):
// - empty: DefaultHistoryFile in SettingsFolder;
// - "none" (any case): record nothing;
// - "postgresql://user@host[:port]/dbname[?params]" (or "postgres://"): that PostgreSQL
//   database, the client library's parameters (sslmode, ...) passed on;
// - anything else: the path of an SQLite file, relative to SettingsFolder unless absolute.
// A URI that carries a password (user:password@, or a password parameter) is refused: the
// password belongs in the client library's password file or environment. A refusal gives nullopt
// and, when Refusal is given, a text for the operator that never shows the password.
std::optional<THistoryTarget> ParseHistoryDb(std::string_view Text,
                                             const std::filesystem::path& SettingsFolder,
                                             std::string* Refusal = nullptr);

}  // namespace qorvil
