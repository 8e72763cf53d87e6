// The history's recorder and queries, fed directly (not through the program):
// - 10,000 value rows a second for a minute into SQLite and into PostgreSQL: whether every row
//   arrived, the recorder thread's share of a core, and the bytes a row takes on disk (its
//   indexes included);
// - read_history of one register recorded once a second for 24 hours (86,400 rows) into 500
//   buckets, on SQLite and on PostgreSQL: the time from the question to the answer.
// The PostgreSQL server is one of the machine's packages, started in a temporary folder
// (tests/history/postgresserver.h).
//
// Usage: bench_history [--seconds N]   (the feed's length, default 60)

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/historyquery.h"
#include "history/historyrecorder.h"
#include "postgresserver.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int RowsPerSecond = 10000;
constexpr int Registers = 100;  // the fed rows spread over these
constexpr int TrendBuckets = 500;
constexpr int64_t Day = 86400000;

std::string RegisterText(int Index) { return "hr:" + std::to_string(100 + 2 * Index) + ":f32"; }

// CPU seconds (user and system) of this process's thread named Name, from /proc.
double ThreadCpuSeconds(const std::string& Name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != Name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The fields after the name in parentheses; utime and stime are the 12th and 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i)
            if (i >= 12) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return std::nan("");
}

// The value rows of Station in the database, and the bytes their table takes with its indexes.
struct TStored {
    int64_t Rows = 0;
    int64_t Bytes = 0;
};

TStored SQLiteStored(const std::string& Path, const std::string& Station) {
    sqlite3* database = nullptr;
    sqlite3_open(Path.c_str(), &database);
    sqlite3_exec(database, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(database, "SELECT count(*) FROM history_values WHERE station = ?", -1,
                       &count, nullptr);
    sqlite3_bind_text(count, 1, Station.c_str(), -1, SQLITE_STATIC);
    TStored stored;
    if (sqlite3_step(count) == SQLITE_ROW) stored.Rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(database);
    // The file holds the values alone here: the writes and events tables are empty.
    stored.Bytes = static_cast<int64_t>(std::filesystem::file_size(Path));
    return stored;
}

TStored PostgreSQLStored(const std::string& Uri, const std::string& Station) {
    PGconn* connection = PQconnectdb(Uri.c_str());
    const char* values[] = {Station.c_str()};
    PGresult* result = PQexecParams(
        connection,
        "SELECT count(*), pg_total_relation_size('history_values') FROM history_values "
        "WHERE station = $1",
        1, nullptr, values, nullptr, nullptr, 0);
    TStored stored;
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        stored.Rows = std::strtoll(PQgetvalue(result, 0, 0), nullptr, 10);
        stored.Bytes = std::strtoll(PQgetvalue(result, 0, 1), nullptr, 10);
    } else {
        std::fprintf(stderr, "%s", PQerrorMessage(connection));
    }
    PQclear(result);
    PQfinish(connection);
    return stored;
}

// Feeds the recorder RowsPerSecond rows a second, in a hundred portions a second, for Seconds.
void Feed(const THistoryTarget& Target, const std::string& Station, int Seconds,
          const std::function<TStored()>& Stored) {
    THistoryRecorder recorder(Target, {.Station = Station});
    const auto start = Clock::now();
    int64_t fed = 0;
    for (int tick = 0; tick < Seconds * 100; ++tick) {
        std::this_thread::sleep_until(start + tick * 10ms);
        const int64_t now = HistoryNow();
        for (int i = 0; i < RowsPerSecond / 100; ++i, ++fed)
            recorder.Record(TValueRow{now, "PLC", RegisterText(static_cast<int>(fed % Registers)),
                                      20.0 + static_cast<double>(fed % 977) / 100.0, QualityGood});
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const bool flushed = recorder.Flush(60s);
    // From the thread's start: opening the store counts too.
    const double cpu = ThreadCpuSeconds("history-writer");
    const THistoryCounts counts = recorder.Counts();
    const TStored stored = Stored();
    std::printf(
        "  fed %lld rows in %.1f s; committed %llu, dropped %llu, in the database %lld: %s\n"
        "  recorder thread: %.2f s of CPU, %.1f %% of a core\n"
        "  %.1f bytes a row on disk (indexes included)\n",
        static_cast<long long>(fed), elapsed, static_cast<unsigned long long>(counts.Committed),
        static_cast<unsigned long long>(counts.Dropped), static_cast<long long>(stored.Rows),
        flushed && stored.Rows == fed && counts.Dropped == 0 ? "nothing lost" : "ROWS LOST", cpu,
        100.0 * cpu / elapsed, static_cast<double>(stored.Bytes) / static_cast<double>(fed));
}

// One register once a second over the 24 hours before Now, with a failure now and then.
void RecordADay(THistoryStore& Store, const std::string& Station, int64_t Now) {
    THistoryBatch batch;
    for (int64_t time = Now - Day; time < Now; time += 1000) {
        const bool failed = (time / 1000) % 3600 == 0;
        batch.Values.push_back({time, "PLC", "hr:10:f32", std::sin(static_cast<double>(time) / 6e6),
                                failed ? "time-out" : QualityGood});
        if (batch.Values.size() == 20000) {
            Store.Append(Station, batch);
            batch.Values.clear();
        }
    }
    Store.Append(Station, batch);
}

void TimeTrend(const THistoryTarget& Target, const std::string& Station) {
    const int64_t now = HistoryNow();
    RecordADay(*OpenHistoryStore(Target), Station, now);
    THistoryQueries queries(Target, Station);
    std::vector<double> times;
    size_t answerSize = 0;
    for (int round = 0; round < 21; ++round) {
        std::promise<THistoryAnswer> answer;
        const auto asked = Clock::now();
        queries.ReadHistory("hr:10:f32", now - Day, now, TrendBuckets,
                            [&](const THistoryAnswer& Answer) { answer.set_value(Answer); });
        const THistoryAnswer got = answer.get_future().get();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (!got.Error.empty()) std::fprintf(stderr, "  %s\n", got.Error.c_str());
        answerSize = got.Json.size();
    }
    const double first = times.front();  // a connection of its own is opened for the first
    times.erase(times.begin());
    std::sort(times.begin(), times.end());
    std::printf(
        "  read_history, 86,400 rows into %d buckets: median %.1f ms, slowest %.1f ms "
        "(the first, opening the connection: %.1f ms); %zu bytes of JSON\n",
        TrendBuckets, times[times.size() / 2], times.back(), first, answerSize);
}

}  // namespace
}  // namespace qorvil

int main(int argc, char** argv) {
    using namespace qorvil;
    int seconds = 60;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) seconds = std::atoi(argv[2]);
    if (seconds < 1) {
        std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
        return 2;
    }

    const auto folder = std::filesystem::temp_directory_path() /
                        ("qorvil-bench-history-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string sqliteFile = (folder / "feed.db").string();
    const THistoryTarget sqlite{THistoryTarget::TKind::SQLite, sqliteFile};
    const THistoryTarget sqliteTrend{THistoryTarget::TKind::SQLite, (folder / "trend.db").string()};
    test::TPostgreSQLServer server;
    const THistoryTarget postgresql{THistoryTarget::TKind::PostgreSQL, server.Uri()};

    std::printf("SQLite, %d rows a second for %d s:\n", RowsPerSecond, seconds);
    Feed(sqlite, "feed", seconds, [&] { return SQLiteStored(sqliteFile, "feed"); });
    std::printf("PostgreSQL, %d rows a second for %d s:\n", RowsPerSecond, seconds);
    Feed(postgresql, "feed", seconds, [&] { return PostgreSQLStored(server.Uri(), "feed"); });
    std::printf("SQLite:\n");
    TimeTrend(sqliteTrend, "trend");
    std::printf("PostgreSQL:\n");
    TimeTrend(postgresql, "trend");

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
