#pragma once
// The message queue between a thread and its clients. High-priority messages are taken before
// normal ones; within each priority, messages are taken in the order they were posted. The queue
// owns its cells, not what WParam and LParam point to: the receiver of a message frees its payload.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace qorvil {

struct TMSMsg {
    uint32_t MsgID = 0;
    void* LParam = nullptr;
    void* WParam = nullptr;
    bool Priority = false;
};

class TMessageSpool {
public:
    TMessageSpool();
    TMessageSpool(const TMessageSpool&) = delete;
    TMessageSpool& operator=(const TMessageSpool&) = delete;

    // Raises "Out of memory!" when the message cannot be queued.
    void PostMessage(uint32_t MsgID, void* WParam, void* LParam, bool Priority);

    // Finds the first queued message whose code lies in UFilterMinMsg..UFilterMaxMsg (either
    // bound 0: any code), copies it to Msg and, with Remove, takes it off the queue.
    bool PeekMessage(TMSMsg& Msg, uint32_t UFilterMinMsg, uint32_t UFilterMaxMsg, bool Remove);

    int32_t MsgCount();

    // Takes off the queue every message that Match accepts and hands them back, oldest first,
    // so that the caller can free their payloads.
    std::vector<TMSMsg> ExtractMessages(const std::function<bool(const TMSMsg&)>& Match);
    // Lets Visit see every queued message in queue order, under the queue's lock; it may change
    // what a payload holds, not the messages themselves.
    void ForEachMessage(const std::function<void(TMSMsg&)>& Visit);

private:
    std::mutex FCS;
    // From FirstMessage (begin) to LastMsg: the high-priority cells, then the normal ones.
    std::list<TMSMsg> FMessages;
    // First cell of normal priority, or end() when none is queued.
    std::list<TMSMsg>::iterator NormalMsgs;
};

}  // namespace qorvil
