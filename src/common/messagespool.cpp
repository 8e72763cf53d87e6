/*
 * Keeps every message in one list, the high-priority cells first, with the iterator NormalMsgs
 * marking where the normal ones begin. Posting inserts at that mark or at the end, and each
 * removal moves the mark past the cell it erases, so the mark never dangles. Every method holds
 * FCS for its whole run, so any thread may post, peek or extract.
 */
#include "messagespool.h"

#include <new>

#include "exceptions.h"
#include "hsstrings.h"

namespace qorvil {

// The list starts empty, so the first normal cell is end().
TMessageSpool::TMessageSpool() : NormalMsgs(FMessages.end()) {}

void TMessageSpool::PostMessage(uint32_t MsgID, void* WParam, void* LParam, bool Priority) {
    // The braces follow TMSMsg's member order, LParam before WParam, which is the reverse of the
    // parameters.
    const TMSMsg msg{MsgID, LParam, WParam, Priority};
    std::lock_guard lock(FCS);
    try {
        if (Priority) {
            // Behind every earlier high-priority message, ahead of every normal one.
            FMessages.insert(NormalMsgs, msg);
        } else {
            auto cell = FMessages.insert(FMessages.end(), msg);
            // Only the first normal message sets the mark, and list insertion leaves it valid.
            if (NormalMsgs == FMessages.end()) NormalMsgs = cell;
        }
    } catch (const std::bad_alloc&) {
        throw Exception(SOutOfMemory);
    }
}

bool TMessageSpool::PeekMessage(TMSMsg& Msg, uint32_t UFilterMinMsg, uint32_t UFilterMaxMsg,
                                bool Remove) {
    const bool anyCode = UFilterMinMsg == 0 || UFilterMaxMsg == 0;
    std::lock_guard lock(FCS);
    for (auto cell = FMessages.begin(); cell != FMessages.end(); ++cell) {
        if (!anyCode && (cell->MsgID < UFilterMinMsg || cell->MsgID > UFilterMaxMsg)) continue;
        Msg = *cell;
        if (Remove) {
            // Moving the mark before the erase keeps it valid; past the last cell it becomes
            // end().
            if (cell == NormalMsgs) NormalMsgs = std::next(cell);
            FMessages.erase(cell);
        }
        return true;
    }
    return false;
}

std::vector<TMSMsg> TMessageSpool::ExtractMessages(
    const std::function<bool(const TMSMsg&)>& Match) {
    std::vector<TMSMsg> taken;
    std::lock_guard lock(FCS);
    for (auto cell = FMessages.begin(); cell != FMessages.end();) {
        if (!Match(*cell)) {
            ++cell;
            continue;
        }
        taken.push_back(*cell);
        if (cell == NormalMsgs) NormalMsgs = std::next(cell);
        cell = FMessages.erase(cell);
    }
    return taken;
}

void TMessageSpool::ForEachMessage(const std::function<void(TMSMsg&)>& Visit) {
    std::lock_guard lock(FCS);
    for (TMSMsg& message : FMessages) Visit(message);
}

int32_t TMessageSpool::MsgCount() {
    std::lock_guard lock(FCS);
    return static_cast<int32_t>(FMessages.size());
}

}  // namespace qorvil
