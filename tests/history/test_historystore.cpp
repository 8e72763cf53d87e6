// The history against real databases: an SQLite file in a temporary folder and a PostgreSQL
// server the tests start themselves (postgresserver.h), through the same cases; then what only
// one of them shows well: a database that cannot be written, a server that goes away, a process
// killed while recording.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "history/historyquery.h"
#include "history/historyrecorder.h"
#include "history/historystore.h"
#include "postgresserver.h"
#include "tempfolder.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;
using test::TPostgreSQLServer;
using test::TTempFolder;

// A whole second an hour ago: recent enough for the recorder's retention to keep its rows.
const int64_t T0 = HistoryNow() / 1000 * 1000 - 3600000;
const double Inf = std::numeric_limits<double>::infinity();

// One server for the whole run: starting one takes a second or two.
TPostgreSQLServer& Server() {
    // Built on first use, so a run of SQLite cases alone never starts it; destroyed at exit, which
    // stops the server and removes its folder.
    static TPostgreSQLServer server;
    return server;
}

// A station of its own for each case, so that the cases share the PostgreSQL database without
// seeing each other's rows.
std::string UniqueStation(const std::string& Name) {
    // The pid and a running count make each name distinct, e.g. north-4242-1 then south-4242-2 for
    // one test object.
    static int count = 0;
    return Name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

enum class TBackend { SQLite, PostgreSQL };

// Each test object gets a new folder, so a SQLite case starts from an empty file, while PostgreSQL
// cases share one database and are kept apart by station.
class HistoryStore : public testing::TestWithParam<TBackend> {
protected:
    THistoryTarget Target() {
        if (GetParam() == TBackend::PostgreSQL)
            return {THistoryTarget::TKind::PostgreSQL, Server().Uri()};
        return {THistoryTarget::TKind::SQLite, (FFolder.Path() / "history.db").string()};
    }

    TTempFolder FFolder{"qorvil-history-"};
    const std::string FStation = UniqueStation("north");
    const std::string FOther = UniqueStation("south");
};

// One device and register for every value row; the quality defaults to good.
TValueRow Value(int64_t Time, double Number, const char* Quality = QualityGood) {
    return {Time, "PLC", "hr:10:f32", Number, Quality};
}

TEST_P(HistoryStore, RowsComeBackAsWritten) {
    auto store = OpenHistoryStore(Target());
    THistoryBatch mine;
    // NaN and infinity must come back as themselves, and a failed quality keeps its number.
    mine.Values = {Value(T0, 1.5), Value(T0 + 10, std::nan("")), Value(T0 + 20, Inf),
                   Value(T0 + 30, 99, "time-out"), Value(T0 + 40, -0.25)};
    // Texts with what a bulk load must escape: tabs, line ends, backslashes, quotes, non-ASCII.
    mine.Writes = {
        {T0 + 15, "Kessel\t2", "hr:10:f32", "21.5", "OK", "file:///a b/\"x\".html", "anna\\b"}};
    mine.Events = {{T0 + 5, "", EventStart, "started"},
                   {T0 + 25, "Kessel\t2", EventError, "line\nbroke ü"}};
    // Another station's rows, some inside the same range, must stay out of every query below.
    store->Append(FStation, mine);
    THistoryBatch theirs;
    theirs.Values = {Value(T0 + 12, 1000)};
    theirs.Events = {{T0 + 26, "", EventStart, "elsewhere"}};
    store->Append(FOther, theirs);

    // The range is half open: From counts, To does not.
    const auto points = store->ValuesBetween(FStation, "hr:10:f32", T0 + 10, T0 + 40);
    // Rows at T0+10, +20 and +30 come back; the row at T0+40 falls on To and is left out.
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].Time, T0 + 10);
    EXPECT_TRUE(std::isnan(points[0].Value));
    // NaN with a good quality stays a good point.
    EXPECT_TRUE(points[0].Good);
    EXPECT_EQ(points[1].Value, Inf);
    EXPECT_EQ(points[2].Time, T0 + 30);
    EXPECT_FALSE(points[2].Good);
    // A register that was never written gives no points rather than an error.
    EXPECT_TRUE(store->ValuesBetween(FStation, "hr:11", T0, T0 + 100).empty());

    // ValueBefore looks strictly before its time: at T0+10 it finds the row at T0, and at T0 it
    // finds nothing.
    const auto before = store->ValueBefore(FStation, "hr:10:f32", T0 + 10);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->Time, T0);
    EXPECT_EQ(before->Value, 1.5);
    EXPECT_FALSE(store->ValueBefore(FStation, "hr:10:f32", T0));

    // Writes and events of the station come back merged, newest first: the error at T0+25, the
    // write at T0+15, then the start at T0+5. The other station's start at T0+26 is not among
    // them.
    const auto entries = store->Entries(FStation, T0, T0 + 100, 10);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Time, T0 + 25);
    EXPECT_EQ(entries[0].Kind, EventError);
    EXPECT_EQ(entries[0].Device, "Kessel\t2");
    EXPECT_EQ(entries[0].Text, "line\nbroke ü");
    EXPECT_EQ(entries[0].Station, FStation);
    // Fields a row kind lacks come back as nullopt: no register for an event, no text for a write.
    EXPECT_FALSE(entries[0].Register);
    EXPECT_EQ(entries[1].Kind, EntryWrite);
    EXPECT_EQ(entries[1].Register, "hr:10:f32");
    EXPECT_EQ(entries[1].Value, "21.5");
    EXPECT_EQ(entries[1].Result, "OK");
    EXPECT_EQ(entries[1].Page, "file:///a b/\"x\".html");
    EXPECT_EQ(entries[1].User, "anna\\b");
    EXPECT_FALSE(entries[1].Text);
    EXPECT_EQ(entries[2].Kind, EventStart);

    // A limit of one keeps only the newest entry.
    const auto newest = store->Entries(FStation, T0, T0 + 100, 1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].Time, T0 + 25);
}

TEST_P(HistoryStore, RetentionDeletesOnlyItsOwnOldRowsInSteps) {
    auto store = OpenHistoryStore(Target());
    THistoryBatch batch;
    for (int i = 0; i < 5; ++i) batch.Values.push_back(Value(T0 + i, i));
    batch.Values.push_back(Value(T0 + 100, 100));
    batch.Events = {{T0, "", EventStart, "old"}, {T0 + 100, "", EventClose, "new"}};
    store->Append(FStation, batch);
    store->Append(FOther, batch);

    // DeleteOlder removes at most the step's count of rows older than the cutoff and returns how
    // many it removed, so the five values before T0+50 go as 2, 2, 1, then 0.
    EXPECT_EQ(store->DeleteOlder(THistoryTable::Values, FStation, T0 + 50, 2), 2);
    EXPECT_EQ(store->DeleteOlder(THistoryTable::Values, FStation, T0 + 50, 2), 2);
    EXPECT_EQ(store->DeleteOlder(THistoryTable::Values, FStation, T0 + 50, 2), 1);
    EXPECT_EQ(store->DeleteOlder(THistoryTable::Values, FStation, T0 + 50, 2), 0);
    // Of the events, only the start at T0 is old, and no writes were appended.
    EXPECT_EQ(store->DeleteOlder(THistoryTable::Events, FStation, T0 + 50, 2), 1);
    EXPECT_EQ(store->DeleteOlder(THistoryTable::Writes, FStation, T0 + 50, 2), 0);

    // The station keeps its rows at T0+100; the other station keeps all six values and both
    // events.
    EXPECT_EQ(store->ValuesBetween(FStation, "hr:10:f32", T0, T0 + 200).size(), 1u);
    EXPECT_EQ(store->Entries(FStation, T0, T0 + 200, 10).size(), 1u);
    EXPECT_EQ(store->ValuesBetween(FOther, "hr:10:f32", T0, T0 + 200).size(), 6u);
    EXPECT_EQ(store->Entries(FOther, T0, T0 + 200, 10).size(), 2u);
}

// The answer to one question of the queries' thread.
THistoryAnswer Ask(const std::function<void(THistoryQueries::TAnswered)>& Question) {
    // The promise is shared with the callback, so an answer that comes after the wait has given up
    // still finds it alive.
    auto answer = std::make_shared<std::promise<THistoryAnswer>>();
    auto future = answer->get_future();
    Question([answer](const THistoryAnswer& Answer) { answer->set_value(Answer); });
    // A time-out gives empty JSON and the error "no answer".
    if (future.wait_for(30s) != std::future_status::ready) return {"", "no answer"};
    return future.get();
}

TEST_P(HistoryStore, RecordedRowsAnswerThePage) {
    THistorySettings settings;
    settings.Station = FStation;
    {
        THistoryRecorder recorder(Target(), settings);
        recorder.Record(Value(T0 - 5000, 3));  // before the range: carried into it
        recorder.Record(Value(T0 + 500, 4));
        // "no device" is a change of quality, so all three values become rows; with the write and
        // the event, that makes five.
        recorder.Record(Value(T0 + 1500, 0, "no device"));
        recorder.Record(TWriteRow{T0 + 600, "PLC", "hr:10:f32", "4", "OK", "file:///p.html", "op"});
        recorder.Record(TEventRow{T0 + 1600, "PLC", EventLinkDown, "port closed"});
        ASSERT_TRUE(recorder.Flush(30s));
        EXPECT_EQ(recorder.Counts().Committed, 5u);
        EXPECT_TRUE(recorder.State().Recording);
    }
    // A second recorder on another station, whose rows the queries below must not see.
    THistoryRecorder elsewhere(Target(), {.Station = FOther});
    elsewhere.Record(Value(T0 + 100, 1000));
    elsewhere.Record(TEventRow{T0 + 100, "PLC", EventStart, ""});
    ASSERT_TRUE(elsewhere.Flush(30s));

    THistoryQueries queries(Target(), FStation);
    // Bucket [T0, T0+1000) starts with 3 carried in and gets 4 at T0+500: min 3, max 4, last 4,
    // good throughout. Bucket [T0+1000, T0+2000) carries 4 until the "no device" row at T0+1500,
    // so it is good half the time.
    const auto trend = Ask([&](auto Answered) {
        queries.ReadHistory("hr:10:f32", T0, T0 + 2000, 2, std::move(Answered));
    });
    EXPECT_EQ(trend.Error, "");
    EXPECT_EQ(trend.Json, "[[" + std::to_string(T0) + ",3,4,4,1],[" + std::to_string(T0 + 1000) +
                              ",4,4,4,0.5]]");
    // A register without rows still gives each bucket asked for, with nulls and a share of 0.
    const auto none = Ask([&](auto Answered) {
        queries.ReadHistory("hr:99", T0, T0 + 2000, 1, std::move(Answered));
    });
    EXPECT_EQ(none.Json, "[[" + std::to_string(T0) + ",null,null,null,0]]");

    // Only this station's entries come back, newest first: the link-down event, then the write.
    const auto events =
        Ask([&](auto Answered) { queries.ReadEvents(T0, T0 + 2000, 10, std::move(Answered)); });
    EXPECT_EQ(events.Error, "");
    EXPECT_EQ(events.Json,
              "[{\"time\":" + std::to_string(T0 + 1600) +
                  ",\"kind\":\"link down\",\"device\":\"PLC\",\"register\":null,\"value\":null,"
                  "\"result\":null,\"page\":null,\"user\":null,\"station\":\"" +
                  FStation + "\",\"text\":\"port closed\"},{\"time\":" + std::to_string(T0 + 600) +
                  ",\"kind\":\"write\",\"device\":\"PLC\",\"register\":\"hr:10:f32\","
                  "\"value\":\"4\",\"result\":\"OK\",\"page\":\"file:///p.html\",\"user\":\"op\","
                  "\"station\":\"" +
                  FStation + "\",\"text\":null}]");
}

INSTANTIATE_TEST_SUITE_P(Backends, HistoryStore,
                         testing::Values(TBackend::SQLite, TBackend::PostgreSQL),
                         [](const testing::TestParamInfo<TBackend>& Info) {
                             return Info.param == TBackend::SQLite ? "SQLite" : "PostgreSQL";
                         });

// --- a database that cannot be written ------------------------------------------------------

// The states a recorder reported, in order.
class TStates {
public:
    // The callback runs on the recorder's own thread, hence the lock around the list.
    THistoryRecorder::TStateChanged Callback() {
        return [this](const THistoryState& State) {
            std::lock_guard lock(FLock);
            FStates.push_back(State);
        };
    }
    std::vector<THistoryState> Seen() const {
        std::lock_guard lock(FLock);
        return FStates;
    }

private:
    mutable std::mutex FLock;
    std::vector<THistoryState> FStates;
};

// Polls every 10 ms and gives up after 30 seconds.
bool Eventually(const std::function<bool()>& Condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The folder of the file is missing: nothing can be written (as root too, whom permissions do
// not stop), until it is made.
TEST(HistoryRecorder, RowsWaitUntilTheDatabaseCanBeWrittenAndThenGoIn) {
    TTempFolder folder("qorvil-history-");
    // The file's folder does not exist, so the database cannot be opened until the test makes it.
    const THistoryTarget target{THistoryTarget::TKind::SQLite,
                                (folder.Path() / "later" / "history.db").string()};
    TStates states;
    THistorySettings settings{.Station = "north", .RetryPeriod = 50ms};
    THistoryRecorder recorder(target, settings, states.Callback());
    recorder.Record(Value(T0, 1));
    // The first failed attempt turns Recording off and sets a reason.
    ASSERT_TRUE(Eventually([&] { return !recorder.State().Recording; }));
    EXPECT_NE(recorder.State().Reason, "");
    recorder.Record(Value(T0 + 1, 2));
    std::this_thread::sleep_for(200ms);  // several attempts, each failing
    // Both rows stay queued, neither dropped nor committed.
    EXPECT_EQ(recorder.Counts().Waiting, 2u);

    // Queries on the same missing file answer with [] and an error rather than not answering.
    THistoryQueries queries(target, "north");
    const auto refused =
        Ask([&](auto Answered) { queries.ReadEvents(T0, T0 + 10, 10, std::move(Answered)); });
    EXPECT_EQ(refused.Json, "[]");
    EXPECT_NE(refused.Error, "");

    // Making the folder lets the next attempt succeed, and Flush must then report success within
    // 30 seconds.
    std::filesystem::create_directory(folder.Path() / "later");
    ASSERT_TRUE(recorder.Flush(30s));
    EXPECT_TRUE(recorder.State().Recording);
    EXPECT_EQ(recorder.Counts().Committed, 2u);
    // The error once, then recording again: no report for each failed attempt.
    const auto seen = states.Seen();
    // Exactly two reports, however many attempts failed.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].Recording);
    EXPECT_TRUE(seen[1].Recording);
    // Both queued values reached the file.
    EXPECT_EQ(OpenHistoryStore(target)->ValuesBetween("north", "hr:10:f32", T0, T0 + 10).size(),
              2u);
}

TEST(HistoryRecorder, BeyondTheBoundValuesGoFirstAndWritesLast) {
    TTempFolder folder("qorvil-history-");
    const THistoryTarget target{THistoryTarget::TKind::SQLite,
                                (folder.Path() / "later" / "history.db").string()};
    // No attempt of its own once the first has failed: the flush below is the next one.
    THistorySettings settings{.Station = "north", .QueueBound = 5, .RetryPeriod = 1h};
    THistoryRecorder recorder(target, settings);
    ASSERT_TRUE(Eventually([&] { return !recorder.State().Recording; }));

    auto write = [](int64_t Time) {
        return TWriteRow{Time, "PLC", "hr:1", "1", "OK", "file:///p.html", "op"};
    };
    auto event = [](int64_t Time) { return TEventRow{Time, "PLC", EventError, "e"}; };
    recorder.Record(Value(T0 + 1, 1));
    recorder.Record(write(T0 + 2));
    recorder.Record(event(T0 + 3));
    recorder.Record(Value(T0 + 4, 4));
    recorder.Record(write(T0 + 5));
    recorder.Record(event(T0 + 6));     // six: the value of T0 + 1 goes
    recorder.Record(Value(T0 + 7, 7));  // the value of T0 + 4 goes
    recorder.Record(event(T0 + 8));     // the value of T0 + 7 goes
    recorder.Record(write(T0 + 9));     // no value left: the oldest event, of T0 + 3, goes
    EXPECT_EQ(recorder.Counts().Dropped, 4u);
    // Nine rows were recorded and five kept, so four were dropped.
    EXPECT_EQ(recorder.Counts().Waiting, 5u);

    std::filesystem::create_directory(folder.Path() / "later");
    ASSERT_TRUE(recorder.Flush(30s));
    auto store = OpenHistoryStore(target);
    // All three values were dropped, so none reached the database.
    EXPECT_TRUE(store->ValuesBetween("north", "hr:10:f32", T0, T0 + 10).empty());
    std::vector<int64_t> kept;
    for (const auto& entry : store->Entries("north", T0, T0 + 10, 10)) kept.push_back(entry.Time);
    // Entries come newest first: the three writes at T0+2, +5 and +9 and the two later events
    // survive.
    EXPECT_EQ(kept, (std::vector<int64_t>{T0 + 9, T0 + 8, T0 + 6, T0 + 5, T0 + 2}));
    // And the drop is an event of its own, once the database took rows again.
    const auto dropped = store->Entries("north", T0 + 10, std::numeric_limits<int64_t>::max(), 10);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].Kind, EventRowsDropped);
    // The drop event's text starts with the count, "4 rows".
    EXPECT_EQ(dropped[0].Text.value_or("").rfind("4 rows", 0), 0u) << dropped[0].Text.value_or("");
}

// HistoryDays 1 expires the value from three days ago but keeps the one from half a day ago.
// AuditDays 7 expires the event from eight days ago but keeps the one from three days ago.
// RetentionStep 1 makes each step delete a single row.
TEST(HistoryRecorder, RetentionDeletesTheStationsExpiredRows) {
    TTempFolder folder("qorvil-history-");
    const THistoryTarget target{THistoryTarget::TKind::SQLite,
                                (folder.Path() / "history.db").string()};
    const int64_t now = HistoryNow();
    // A day in milliseconds.
    const int64_t day = 86400000;
    THistoryBatch batch;
    batch.Values = {Value(now - 3 * day, 1), Value(now - day / 2, 2)};
    batch.Events = {{now - 8 * day, "", EventStart, "old"},
                    {now - 3 * day, "", EventStart, "kept"}};
    OpenHistoryStore(target)->Append("north", batch);
    OpenHistoryStore(target)->Append("south", batch);

    // Steps of one row: the pass goes on over several steps until nothing old is left.
    THistorySettings settings{
        .Station = "north", .HistoryDays = 1, .AuditDays = 7, .RetentionStep = 1};
    {
        THistoryRecorder recorder(target, settings);
        recorder.Record(TEventRow{now, "", EventStart, "now"});
        ASSERT_TRUE(recorder.Flush(30s));
        auto store = OpenHistoryStore(target);
        // Retention may still be under way after the flush, so the test polls until one value and
        // two entries remain: the kept event and the new one.
        ASSERT_TRUE(Eventually([&] {
            return store->ValuesBetween("north", "hr:10:f32", 0, now + 1).size() == 1 &&
                   store->Entries("north", 0, now + 1, 10).size() == 2;
        }));
    }
    auto store = OpenHistoryStore(target);
    EXPECT_EQ(store->ValuesBetween("north", "hr:10:f32", 0, now).front().Value, 2);
    // The south station's rows, though just as old, are untouched.
    EXPECT_EQ(store->ValuesBetween("south", "hr:10:f32", 0, now).size(), 2u);
    EXPECT_EQ(store->Entries("south", 0, now, 10).size(), 2u);
}

// --- a server that goes away ----------------------------------------------------------------

TEST(HistoryRecorder, RowsWaitWhileTheServerIsAwayAndGoInWhenItIsBack) {
    // Runs against the shared server, with a station of its own.
    const THistoryTarget target{THistoryTarget::TKind::PostgreSQL, Server().Uri()};
    const std::string station = UniqueStation("north");
    TStates states;
    THistorySettings settings{.Station = station, .RetryPeriod = 50ms};
    THistoryRecorder recorder(target, settings, states.Callback());
    recorder.Record(Value(T0, 1));
    // One row goes in while the server is up, so the recorder has a working connection to lose.
    ASSERT_TRUE(recorder.Flush(30s));

    Server().Stop();
    recorder.Record(Value(T0 + 1, 2));
    recorder.Record(TEventRow{T0 + 2, "PLC", EventLinkDown, "while away"});
    // Noticed is taken before Start, and the server is started again before any assertion, so a
    // failure here still leaves later tests a running server.
    const bool noticed = Eventually([&] { return !recorder.State().Recording; });
    Server().Start();
    ASSERT_TRUE(noticed);
    // The two rows held while the server was away go in on a retry.
    ASSERT_TRUE(recorder.Flush(30s));

    auto store = OpenHistoryStore(target);
    EXPECT_EQ(store->ValuesBetween(station, "hr:10:f32", T0, T0 + 10).size(), 2u);
    // The one entry is the link-down event recorded while the server was away.
    EXPECT_EQ(store->Entries(station, T0, T0 + 10, 10).size(), 1u);
    const auto seen = states.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].Recording);
    EXPECT_TRUE(seen[1].Recording);
}

// --- a kill while recording -----------------------------------------------------------------

// In a child: records a value every millisecond, stamped with the clock, until it is killed.
[[noreturn]] void RecordUntilKilled(const THistoryTarget& Target) {
    try {
        // The catch and _exit keep an exception or a return from running the test framework or the
        // inherited static destructors in the child; among them, if the shared server was made, is
        // the one that would stop it and remove its folder.
        THistoryRecorder recorder(Target, {.Station = "north"});
        for (;;) {
            const int64_t now = HistoryNow();
            // Each value is stamped with the clock, so the newest row shows how recent the last
            // commit was.
            recorder.Record(Value(now, static_cast<double>(now % 1000)));
            std::this_thread::sleep_for(1ms);
        }
    } catch (...) {
    }
    ::_exit(1);
}

TEST(HistoryRecorder, AKilledRecorderLeavesAReadableFileMissingAtMostTheLastSecond) {
    TTempFolder folder("qorvil-history-");
    const THistoryTarget target{THistoryTarget::TKind::SQLite,
                                (folder.Path() / "history.db").string()};
    OpenHistoryStore(target);  // the file and its tables, before the child writes

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never returns from this call.
    if (child == 0) RecordUntilKilled(target);
    std::this_thread::sleep_for(1500ms);
    // Read just before the kill; the newest row must fall within the second before this time.
    const int64_t killedAt = HistoryNow();
    ::kill(child, SIGKILL);  // our own child
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A signal ended the child, not its own _exit(1) after an exception.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";

    // Checked with SQLite directly rather than through the store; integrity_check answers a single
    // row "ok" when it finds no problem, and the callback appends every row's text to check.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(target.Location.c_str(), &database), SQLITE_OK);
    std::string check;
    sqlite3_exec(
        database, "PRAGMA integrity_check",
        [](void* Check, int, char** Values, char**) {
            *static_cast<std::string*>(Check) += Values[0];
            return 0;
        },
        &check, nullptr);
    sqlite3_close(database);
    EXPECT_EQ(check, "ok");

    // The newest value at or before killedAt must be at most 1000 ms older than it.
    const auto last = OpenHistoryStore(target)->ValueBefore("north", "hr:10:f32", killedAt + 1);
    ASSERT_TRUE(last);
    EXPECT_GE(last->Time, killedAt - 1000);
}

}  // namespace
}  // namespace qorvil
