#pragma once
// The page's questions to the history, answered on a thread of their own with a connection of
// their own, so that neither the recorder nor the program waits for them. Answers are JSON texts
// handed to a callback on that thread; the program moves them to its main thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "historystore.h"

namespace qorvil {

// A trend of From <= time < To in at most Buckets buckets of equal width (the last may be
// shorter): a JSON array of [time, min, max, last, good] with time the bucket's start (UTC ms),
// min, max and last over the values in effect during the bucket (the one carried in from
// before included, unless a row replaces it at the bucket's start; last is the latest), and good
// the share 0 ... 1 of the bucket's time whose value was good. A failure row ends the value in
// effect: a bucket with no value in effect has nulls for min, max and last. NaN and the infinities
// are the strings "NaN", "Infinity",
// "-Infinity". Before is the last row before From; Points are the rows within, oldest first.
// No buckets ("[]") when From >= To or Buckets < 1.
std::string HistoryTrendJson(const std::optional<TValuePoint>& Before,
                             std::span<const TValuePoint> Points, int64_t From, int64_t To,
                             int Buckets);

// Entries as a JSON array of {time, kind, device, register, value, result, page, user, station,
// text}, in their order; a field an entry does not have is null.
std::string HistoryEntriesJson(std::span<const THistoryEntry> Entries);

struct THistoryAnswer {
    std::string Json;   // "[]" when the database could not answer
    std::string Error;  // why it could not; empty when it answered
};

class THistoryQueries {
public:
    using TAnswered = std::function<void(const THistoryAnswer&)>;

    // Station: only its own rows are answered. The store of Target is opened at the first
    // question, and again after a failure.
    THistoryQueries(THistoryTarget Target, std::string Station);
    // Ends the thread once the question it is answering is answered; questions still waiting are
    // never answered.
    ~THistoryQueries();
    THistoryQueries(const THistoryQueries&) = delete;
    THistoryQueries& operator=(const THistoryQueries&) = delete;

    // Queue a question; from any thread. Answered calls back on the queries' thread.
    void ReadHistory(std::string Register, int64_t From, int64_t To, int Points,
                     TAnswered Answered);
    void ReadEvents(int64_t From, int64_t To, int Limit, TAnswered Answered);

private:
    // A question: asks the store and gives the JSON text.
    using TQuestion = std::function<std::string(THistoryStore&)>;

    void Ask(TQuestion Question, TAnswered Answered);
    void Run();
    THistoryAnswer Answer(const TQuestion& Question);

    const THistoryTarget FTarget;
    const std::string FStation;

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::pair<TQuestion, TAnswered>> FQuestions;
    bool FStopping = false;

    std::unique_ptr<THistoryStore> FStore;  // the thread's own

    std::thread FThread;  // last: started once everything above exists
};

}  // namespace qorvil
