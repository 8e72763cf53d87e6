/*
 * Turns stored history rows into JSON for the page and answers the page's questions on one worker
 * thread. ReadHistory and ReadEvents wrap a store query in a question, and Ask queues it with its
 * callback under FLock. Run takes one question at a time, and Answer opens the store on first use
 * and runs the question against it. The callback then gets the answer on the worker thread. A
 * failed query closes the store, so the next question opens it afresh.
 */
#include "historyquery.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace qorvil {
namespace {

// JSON has no literal for non-finite numbers, so they become quoted strings. Finite values use
// to_chars, whose shortest form reads back as the same double.
void AppendNumber(std::string& Json, double Value) {
    if (std::isnan(Value)) {
        Json += "\"NaN\"";
    } else if (std::isinf(Value)) {
        Json += Value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        char buffer[32];
        Json.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, Value).ptr);
    }
}

// An absent text becomes JSON null. Quote, backslash and control bytes are escaped, and every
// other byte, UTF-8 included, is copied unchanged.
void AppendString(std::string& Json, const std::optional<std::string>& Text) {
    if (!Text) {
        Json += "null";
        return;
    }
    Json += '"';
    for (const char c : *Text) {
        switch (c) {
            case '"':
                Json += "\\\"";
                break;
            case '\\':
                Json += "\\\\";
                break;
            case '\n':
                Json += "\\n";
                break;
            case '\r':
                Json += "\\r";
                break;
            case '\t':
                Json += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    Json += "\\u00";
                    Json += hex[(c >> 4) & 0xF];
                    Json += hex[c & 0xF];
                } else {
                    Json += c;
                }
        }
    }
    Json += '"';
}

// One bucket's values as they are folded in.
class TBucket {
public:
    // A value in effect during the bucket.
    void Add(double Value) {
        // FLast takes every value, NaN included, while min and max skip NaN. FNumber records
        // whether any non-NaN value has been seen, so the first one seeds both.
        FLast = Value;
        FAny = true;
        if (std::isnan(Value)) return;
        FMin = FNumber ? std::min(FMin, Value) : Value;
        FMax = FNumber ? std::max(FMax, Value) : Value;
        FNumber = true;
    }
    void AddGoodTime(int64_t Milliseconds) { FGoodTime += Milliseconds; }

    // Length is the bucket's duration in ms, always positive as built by HistoryTrendJson. The
    // good share is good ms over Length, e.g. 250 of 1000 gives 0.25.
    void AppendJson(std::string& Json, int64_t Start, int64_t Length) const {
        Json += '[';
        Json += std::to_string(Start);
        if (!FAny) {
            Json += ",null,null,null,";
        } else {
            // Only NaN values: NaN is their least and greatest too.
            const double nan = std::nan("");
            Json += ',';
            AppendNumber(Json, FNumber ? FMin : nan);
            Json += ',';
            AppendNumber(Json, FNumber ? FMax : nan);
            Json += ',';
            AppendNumber(Json, FLast);
            Json += ',';
        }
        AppendNumber(Json, static_cast<double>(FGoodTime) / static_cast<double>(Length));
        Json += ']';
    }

private:
    bool FAny = false;
    bool FNumber = false;
    double FMin = 0, FMax = 0, FLast = 0;
    int64_t FGoodTime = 0;
};

}  // namespace

std::string HistoryTrendJson(const std::optional<TValuePoint>& Before,
                             std::span<const TValuePoint> Points, int64_t From, int64_t To,
                             int Buckets) {
    int64_t span = 0;
    // Rejects a From..To range whose length does not fit in int64.
    if (From >= To || Buckets < 1 || __builtin_sub_overflow(To, From, &span)) return "[]";
    // Rounded up, so that there are never more than Buckets.
    const int64_t width = span / Buckets + (span % Buckets != 0 ? 1 : 0);
    std::optional<TValuePoint> current = Before;
    auto next = Points.begin();
    std::string json = "[";
    for (int64_t start = From, end = 0; start < To; start = end) {
        end = start + std::min(width, To - start);  // never beyond To, never overflowing
        TBucket bucket;
        // The value carried in counts unless a row replaces it at the bucket's very start.
        const bool replacedAtStart = next != Points.end() && next->Time == start;
        if (current && current->Good && !replacedAtStart) bucket.Add(current->Value);
        int64_t since = start;  // the current row is in effect from here
        // Points must be oldest first. The iterator persists across buckets, so each row is
        // visited once and later buckets carry the last row forward as current.
        for (; next != Points.end() && next->Time < end; ++next) {
            // Credits the time the previous row was in effect, only if that row was good. A bad
            // row stops good time until a good row follows.
            if (current && current->Good) bucket.AddGoodTime(next->Time - since);
            since = next->Time;
            current = *next;
            if (current->Good) bucket.Add(current->Value);
        }
        // The last row in effect covers the rest of the bucket and carries into the next one.
        if (current && current->Good) bucket.AddGoodTime(end - since);
        if (json.size() > 1) json += ',';
        bucket.AppendJson(json, start, end - start);
    }
    json += ']';
    return json;
}

std::string HistoryEntriesJson(std::span<const THistoryEntry> Entries) {
    std::string json = "[";
    for (const THistoryEntry& entry : Entries) {
        if (json.size() > 1) json += ',';
        json += "{\"time\":" + std::to_string(entry.Time);
        auto field = [&json](const char* Name, const std::optional<std::string>& Text) {
            json += ",\"";
            json += Name;
            json += "\":";
            AppendString(json, Text);
        };
        field("kind", entry.Kind);
        field("device", entry.Device);
        field("register", entry.Register);
        field("value", entry.Value);
        field("result", entry.Result);
        field("page", entry.Page);
        field("user", entry.User);
        field("station", entry.Station);
        field("text", entry.Text);
        json += '}';
    }
    json += ']';
    return json;
}

// FThread is declared last, so every member Run touches is built before the thread starts.
THistoryQueries::THistoryQueries(THistoryTarget Target, std::string Station)
    : FTarget(std::move(Target)), FStation(std::move(Station)), FThread([this] { Run(); }) {}

// FStopping is set under the lock before notifying, so Run cannot miss the wake-up. Questions
// still queued are dropped without their callbacks.
THistoryQueries::~THistoryQueries() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    FThread.join();
}

void THistoryQueries::ReadHistory(std::string Register, int64_t From, int64_t To, int Points,
                                  TAnswered Answered) {
    Ask(
        [this, Register = std::move(Register), From, To, Points](THistoryStore& Store) {
            // Bad ranges give "[]" without touching the store, which also avoids opening it.
            if (From >= To || Points < 1) return std::string("[]");
            const auto before = Store.ValueBefore(FStation, Register, From);
            const auto points = Store.ValuesBetween(FStation, Register, From, To);
            return HistoryTrendJson(before, points, From, To, Points);
        },
        std::move(Answered));
}

void THistoryQueries::ReadEvents(int64_t From, int64_t To, int Limit, TAnswered Answered) {
    Ask(
        [this, From, To, Limit](THistoryStore& Store) {
            if (From >= To || Limit < 1) return std::string("[]");
            return HistoryEntriesJson(Store.Entries(FStation, From, To, Limit));
        },
        std::move(Answered));
}

void THistoryQueries::Ask(TQuestion Question, TAnswered Answered) {
    {
        std::lock_guard lock(FLock);
        FQuestions.emplace_back(std::move(Question), std::move(Answered));
    }
    FWake.notify_one();
}

void THistoryQueries::Run() {
    pthread_setname_np(pthread_self(), "history-query");
    for (;;) {
        std::pair<TQuestion, TAnswered> question;
        {
            std::unique_lock lock(FLock);
            // FStopping is checked before the queue, so a stop wins over waiting questions.
            FWake.wait(lock, [this] { return FStopping || !FQuestions.empty(); });
            if (FStopping) return;
            question = std::move(FQuestions.front());
            FQuestions.pop_front();
        }
        // The query and the callback run outside the lock, so Ask never waits on the database.
        const THistoryAnswer answer = Answer(question.first);
        if (question.second) question.second(answer);
    }
}

THistoryAnswer THistoryQueries::Answer(const TQuestion& Question) {
    try {
        // FStore is used only on this thread, so it needs no lock.
        if (!FStore) FStore = OpenHistoryStore(FTarget);
        return {Question(*FStore), ""};
    } catch (const THistoryError& error) {
        FStore.reset();  // opened again for the next question
        return {"[]", error.what()};
    }
}

}  // namespace qorvil
