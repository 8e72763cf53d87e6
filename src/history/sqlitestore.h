#pragma once
// The history in an SQLite file, in write-ahead-log mode: a reader never waits for the writer,
// and a process killed at any moment leaves a file that opens with every committed row.

#include <sqlite3.h>

#include <memory>
#include <string>

#include "historystore.h"

namespace qorvil {

class TSQLiteStore : public THistoryStore {
public:
    // Opens (creating when missing) the file and its schema. Throws THistoryError.
    explicit TSQLiteStore(const std::string& Path);
    ~TSQLiteStore() override;
    TSQLiteStore(const TSQLiteStore&) = delete;
    TSQLiteStore& operator=(const TSQLiteStore&) = delete;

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
    class TStatement;

    void Execute(const char* Sql);
    // The prepared statement of Sql, prepared on first use and kept.
    TStatement& Prepared(const std::string& Sql);
    [[noreturn]] void Fail(const std::string& What) const;

    const std::string FPath;
    sqlite3* FDatabase = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<TStatement>>> FStatements;
};

}  // namespace qorvil
