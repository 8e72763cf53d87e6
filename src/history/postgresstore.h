#pragma once
// The history in a PostgreSQL database, through the client library. The connection URI is the
// library's own (host, port, sslmode, ...); the password comes from its password file or
// environment.

#include <libpq-fe.h>

#include <string>

#include "historystore.h"

namespace qorvil {

class TPostgreSQLStore : public THistoryStore {
public:
    // Connects and creates the schema where it is missing. Throws THistoryError.
    explicit TPostgreSQLStore(const std::string& Uri);
    ~TPostgreSQLStore() override;
    TPostgreSQLStore(const TPostgreSQLStore&) = delete;
    TPostgreSQLStore& operator=(const TPostgreSQLStore&) = delete;

    void Append(std::string_view Station, const THistoryBatch& Batch) override;
    int64_t DeleteOlder(THistoryTable Table, std::string_view Station, int64_t Before,
                        int Limit) override;
    std::optional<TValuePoint> ValueBefore(std::string_view Station, std::string_view Register,
                                           int64_t Time) override;
    std::vector<TValuePoint> ValuesBetween(std::string_view Station, std::string_view Register,
                                           int64_t From, int64_t To) override;
    std::vector<THistoryEntry> Entries(std::string_view Station, int64_t From, int64_t To,
                                       int Limit) override;

private:
    class TResult;

    // Runs Sql with text parameters; throws THistoryError unless the result has Expected status.
    TResult Run(const char* Sql, std::initializer_list<std::string_view> Parameters,
                ExecStatusType Expected);
    // Sends Rows (lines of COPY's text form) into Table's Columns.
    void Copy(const char* Table, const char* Columns, const std::string& Rows);
    [[noreturn]] void Fail() const;

    PGconn* FConnection = nullptr;
};

}  // namespace qorvil
