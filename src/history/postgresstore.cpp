/*
 * Keeps the history in PostgreSQL through libpq. The constructor connects and runs the shared
 * schema statements; Append then sends each batch with COPY inside one transaction, and the other
 * methods run parameterised queries. Most statements go through Run, which passes every parameter
 * as text and throws THistoryError through Fail when the result's status is not the one the caller
 * expects. TResult owns each PGresult and reads its text cells as numbers, strings or nulls. The
 * helpers in the anonymous namespace build COPY's text rows and spell numbers the way PostgreSQL
 * reads them.
 */
#include "postgresstore.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "historysql.h"

namespace qorvil {
namespace {

// Seconds a connection attempt may take when the URI does not say: a server that does not
// answer then shows as such instead of holding the recorder.
constexpr const char* DefaultConnectTimeout = "10";

// libpq messages end with a newline, so trailing newlines and spaces are cut to fit the text into
// a THistoryError message. A null or blank message gets a fixed text, so the operator never sees
// an empty reason.
std::string ErrorText(const char* Message) {
    std::string text = Message ? Message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "the PostgreSQL server did not say why" : text;
}

std::string Decimal(int64_t Value) { return std::to_string(Value); }

// A double as PostgreSQL reads it back to the same value.
std::string Decimal(double Value) {
    // Infinities are spelled the way PostgreSQL's float input accepts them, since to_chars would
    // write "inf".
    if (std::isinf(Value)) return Value > 0 ? "Infinity" : "-Infinity";
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back to the same double,
    // e.g. "0.1" for 0.1; 32 characters hold any double written this way.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, Value).ptr;
    return std::string(buffer, end);
}

// A field of COPY's text form: the characters that end or escape a field escaped.
void AppendField(std::string& Line, std::string_view Text) {
    // In COPY's text form a tab ends a field, a newline ends a row and a backslash starts an
    // escape, so these and the carriage return are written as backslash escapes; a tab inside a
    // name is written as a backslash followed by t.
    for (const char c : Text) {
        switch (c) {
            case '\\':
                Line += "\\\\";
                break;
            case '\t':
                Line += "\\t";
                break;
            case '\n':
                Line += "\\n";
                break;
            case '\r':
                Line += "\\r";
                break;
            default:
                Line += c;
        }
    }
}

// Every field goes through AppendField, so none of them can become \N: writes and events never
// store a NULL this way.
void AppendFields(std::string& Rows, std::initializer_list<std::string_view> Fields) {
    bool first = true;
    for (const std::string_view field : Fields) {
        if (!first) Rows += '\t';
        first = false;
        AppendField(Rows, field);
    }
    Rows += '\n';
}

const char* TableName(THistoryTable Table) {
    switch (Table) {
        case THistoryTable::Values:
            return "history_values";
        case THistoryTable::Writes:
            return "history_writes";
        case THistoryTable::Events:
            return "history_events";
    }
    // Reached only for a value outside the enum.
    return "";
}

}  // namespace

// A result of the client library, cleared when it goes.
class TPostgreSQLStore::TResult {
public:
    // Takes ownership of Result. The move constructor leaves the source holding null, so only one
    // TResult clears the result; PQclear on null does nothing.
    explicit TResult(PGresult* Result) : FResult(Result) {}
    ~TResult() { PQclear(FResult); }
    TResult(TResult&& Other) noexcept : FResult(std::exchange(Other.FResult, nullptr)) {}
    TResult(const TResult&) = delete;
    TResult& operator=(const TResult&) = delete;

    PGresult* Raw() const { return FResult; }
    int Rows() const { return PQntuples(FResult); }
    bool Null(int Row, int Column) const { return PQgetisnull(FResult, Row, Column) != 0; }
    // For a NULL cell, PQgetvalue gives an empty string, not a null pointer.
    const char* Text(int Row, int Column) const { return PQgetvalue(FResult, Row, Column); }
    std::optional<std::string> OptionalText(int Row, int Column) const {
        if (Null(Row, Column)) return std::nullopt;
        return std::string(Text(Row, Column));
    }
    int64_t Integer(int Row, int Column) const {
        // The text of a bigint becomes a number through strtoll; an empty cell reads as 0.
        return std::strtoll(Text(Row, Column), nullptr, 10);
    }
    // NULL (a NaN, or no value) reads as NaN; "Infinity" and "NaN" as strtod reads them.
    double Real(int Row, int Column) const {
        return Null(Row, Column) ? std::nan("") : std::strtod(Text(Row, Column), nullptr);
    }
    // In text form PostgreSQL sends a boolean as "t" or "f", so the first character decides.
    bool Boolean(int Row, int Column) const { return Text(Row, Column)[0] == 't'; }
    // Reads column 0 as the time, column 1 as the value and column 2 as the good flag, the order
    // this code expects of the ValueBefore and ValuesBetween queries.
    TValuePoint Point(int Row) const { return {Integer(Row, 0), Real(Row, 1), Boolean(Row, 2)}; }
    // PQcmdTuples gives a DELETE's count as text, e.g. "250", which strtoll turns into a number.
    int64_t Affected() const { return std::strtoll(PQcmdTuples(FResult), nullptr, 10); }

private:
    PGresult* FResult;
};

TPostgreSQLStore::TPostgreSQLStore(const std::string& Uri) {
    // The URI is expanded after the default, so that its own connect_timeout wins.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {DefaultConnectTimeout, Uri.c_str(), nullptr};
    // The final 1 makes libpq read the URI given as dbname as a full connection string.
    FConnection = PQconnectdbParams(keywords, values, 1);
    // A null comes back only when the connection cannot be allocated; a failed connection still
    // returns an object, and that object must be finished.
    if (FConnection == nullptr) throw THistoryError("cannot allocate a PostgreSQL connection");
    if (PQstatus(FConnection) != CONNECTION_OK) {
        // The message is copied before PQfinish, which frees the text that PQerrorMessage points
        // to.
        const std::string message = ErrorText(PQerrorMessage(FConnection));
        PQfinish(FConnection);
        throw THistoryError(message);
    }
    try {
        // Two stations may create the tables at once; the loser fails and tries again later.
        Run("SET client_min_messages = warning", {}, PGRES_COMMAND_OK);
        for (const std::string& statement : HistorySchema())
            Run(statement.c_str(), {}, PGRES_COMMAND_OK);
    } catch (...) {
        // A constructor that throws never runs the destructor, so the connection is finished here
        // before the rethrow.
        PQfinish(FConnection);
        throw;
    }
}

TPostgreSQLStore::~TPostgreSQLStore() { PQfinish(FConnection); }

void TPostgreSQLStore::Fail() const {
    throw THistoryError("PostgreSQL: " + ErrorText(PQerrorMessage(FConnection)));
}

TPostgreSQLStore::TResult TPostgreSQLStore::Run(const char* Sql,
                                                std::initializer_list<std::string_view> Parameters,
                                                ExecStatusType Expected) {
    // The views are copied into strings because PQexecParams needs null-terminated texts. values
    // points into texts, so texts must outlive the call.
    std::vector<std::string> texts(Parameters.begin(), Parameters.end());
    std::vector<const char*> values;
    for (const std::string& text : texts) values.push_back(text.c_str());
    // Null type and format arrays let the server infer each parameter's type and read it as text.
    // The final 0 asks for text results, which TResult parses.
    TResult result(PQexecParams(FConnection, Sql, static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0));
    // A null PGresult, e.g. when memory runs out, has status PGRES_FATAL_ERROR, so it fails here
    // too. The local TResult clears the result as the exception leaves.
    if (PQresultStatus(result.Raw()) != Expected) Fail();
    return result;
}

void TPostgreSQLStore::Copy(const char* Table, const char* Columns, const std::string& Rows) {
    // COPY takes no parameters, so the statement is built from names. Both callers pass only fixed
    // table and column names. PGRES_COPY_IN is the state in which the server waits for the data.
    Run((std::string("COPY ") + Table + " (" + Columns + ") FROM STDIN").c_str(), {},
        PGRES_COPY_IN);
    if (PQputCopyData(FConnection, Rows.data(), static_cast<int>(Rows.size())) != 1 ||
        PQputCopyEnd(FConnection, nullptr) != 1)
        Fail();
    // PQgetResult gives the COPY's own final status. The loop that follows drains results up to
    // the null, after which the connection takes its next command.
    TResult end(PQgetResult(FConnection));
    if (PQresultStatus(end.Raw()) != PGRES_COMMAND_OK) Fail();
    while (PGresult* rest = PQgetResult(FConnection)) PQclear(rest);
}

void TPostgreSQLStore::Append(std::string_view Station, const THistoryBatch& Batch) {
    // COPY takes a batch in one exchange; a row by row INSERT would wait for the server per row.
    std::string values, writes, events;
    for (const TValueRow& row : Batch.Values) {
        // A row that is not Good, or whose value is NaN, gets \N, COPY's NULL. A good 21.5 is
        // written as "21.5".
        const bool number = row.Good() && !std::isnan(row.Value);
        const std::string value = number ? Decimal(row.Value) : "\\N";
        values += Decimal(row.Time);
        values += '\t';
        AppendField(values, Station);
        values += '\t';
        AppendField(values, row.Device);
        values += '\t';
        AppendField(values, row.Register);
        values += '\t';
        values += value;  // a number or \N, nothing to escape
        values += '\t';
        AppendField(values, row.Quality);
        values += '\n';
    }
    for (const TWriteRow& row : Batch.Writes)
        AppendFields(writes, {Decimal(row.Time), Station, row.Device, row.Register, row.Value,
                              row.Result, row.Page, row.User});
    for (const TEventRow& row : Batch.Events)
        AppendFields(events, {Decimal(row.Time), Station, row.Device, row.Kind, row.Text});

    // All three COPYs run between BEGIN and COMMIT, so a failure in any table leaves none of the
    // batch. An empty part is skipped and costs no exchange with the server.
    Run("BEGIN", {}, PGRES_COMMAND_OK);
    try {
        if (!values.empty())
            Copy("history_values", "time_ms, station, device, register, value, quality", values);
        if (!writes.empty())
            Copy("history_writes",
                 "time_ms, station, device, register, value, result, page, os_user", writes);
        if (!events.empty()) Copy("history_events", "time_ms, station, device, kind, text", events);
        Run("COMMIT", {}, PGRES_COMMAND_OK);
    } catch (...) {
        // On a lost connection this fails too; the server then rolls back on its own.
        PQclear(PQexec(FConnection, "ROLLBACK"));
        throw;
    }
}

int64_t TPostgreSQLStore::DeleteOlder(THistoryTable Table, std::string_view Station, int64_t Before,
                                      int Limit) {
    // Identifiers cannot be parameters, so the table name is spliced in; it comes only from
    // TableName's fixed names.
    const std::string name = TableName(Table);
    // PostgreSQL's DELETE has no LIMIT, so the subquery picks at most Limit matching rows by ctid,
    // their physical address, in no set order, and the outer DELETE removes them.
    const std::string sql = "DELETE FROM " + name + " WHERE ctid IN (SELECT ctid FROM " + name +
                            " WHERE station = $1 AND time_ms < $2 LIMIT $3)";
    return Run(sql.c_str(), {Station, Decimal(Before), Decimal(int64_t{Limit})}, PGRES_COMMAND_OK)
        .Affected();
}

std::optional<TValuePoint> TPostgreSQLStore::ValueBefore(std::string_view Station,
                                                         std::string_view Register, int64_t Time) {
    const TResult result =
        Run(historysql::ValueBefore, {Station, Register, Decimal(Time)}, PGRES_TUPLES_OK);
    // No row means Station has no value of Register before Time.
    if (result.Rows() == 0) return std::nullopt;
    return result.Point(0);
}

std::vector<TValuePoint> TPostgreSQLStore::ValuesBetween(std::string_view Station,
                                                         std::string_view Register, int64_t From,
                                                         int64_t To) {
    const TResult result = Run(historysql::ValuesBetween,
                               {Station, Register, Decimal(From), Decimal(To)}, PGRES_TUPLES_OK);
    std::vector<TValuePoint> points;
    // Reserving Rows() slots lets the loop push every point without regrowing the vector.
    points.reserve(static_cast<size_t>(result.Rows()));
    for (int row = 0; row < result.Rows(); ++row) points.push_back(result.Point(row));
    return points;
}

std::vector<THistoryEntry> TPostgreSQLStore::Entries(std::string_view Station, int64_t From,
                                                     int64_t To, int Limit) {
    const TResult result =
        Run(historysql::Entries, {Station, Decimal(From), Decimal(To), Decimal(int64_t{Limit})},
            PGRES_TUPLES_OK);
    std::vector<THistoryEntry> entries;
    for (int row = 0; row < result.Rows(); ++row) {
        // Columns 1 to 3 are read as always present, so a NULL there would come back as an empty
        // string. Columns 4 to 9 stay optional and fill Register, Value, Result, Page, User and
        // Text in THistoryEntry's order.
        entries.push_back({result.Integer(row, 0), result.Text(row, 1), result.Text(row, 2),
                           result.Text(row, 3), result.OptionalText(row, 4),
                           result.OptionalText(row, 5), result.OptionalText(row, 6),
                           result.OptionalText(row, 7), result.OptionalText(row, 8),
                           result.OptionalText(row, 9)});
    }
    return entries;
}

}  // namespace qorvil
