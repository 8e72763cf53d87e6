/*
 * A scripted port for driver tests. Write records each request in FSent and hands it to an
 * optional device callback, which can queue the answer that Read then takes byte by byte from
 * FReplies. One mutex guards all script state, and the callbacks are copied out under it and run
 * after it is released, so a callback may call QueueReply or the setters without deadlocking.
 */
#include "memoryport.h"

#include <algorithm>

namespace qorvil::test {

TMemoryPort::TMemoryPort(TComponent* AOwner) : TCommPortDriver(AOwner) {}

TMemoryPort::~TMemoryPort() { ShutdownPort(); }

void TMemoryPort::QueueReply(const BYTES& Bytes) {
    std::lock_guard lock(FMutex);
    FReplies.insert(FReplies.end(), Bytes.begin(), Bytes.end());
}

void TMemoryPort::Reset() {
    std::lock_guard lock(FMutex);
    FReplies.clear();
    FSent.clear();
    FWriteResult = TIOResult::iorOK;
}

BYTES TMemoryPort::Sent() {
    std::lock_guard lock(FMutex);
    return FSent;
}

void TMemoryPort::SetWriteResult(TIOResult Result) {
    std::lock_guard lock(FMutex);
    FWriteResult = Result;
}

void TMemoryPort::SetOpenSucceeds(bool Ok) {
    std::lock_guard lock(FMutex);
    FOpenSucceeds = Ok;
}

void TMemoryPort::SetOnWrite(std::function<void()> Hook) {
    std::lock_guard lock(FMutex);
    FOnWrite = std::move(Hook);
}

void TMemoryPort::SetOnRequest(std::function<void(const BYTES&)> Device) {
    std::lock_guard lock(FMutex);
    FOnRequest = std::move(Device);
}

int TMemoryPort::ClearCount() {
    std::lock_guard lock(FMutex);
    return FClearCount;
}

int TMemoryPort::DiscardCount() {
    std::lock_guard lock(FMutex);
    return FDiscardCount;
}

void TMemoryPort::DiscardInput() {
    std::lock_guard lock(FMutex);
    ++FDiscardCount;
}

void TMemoryPort::Read(TIOPacket* Packet) {
    uint32_t received = 0;
    {
        std::lock_guard lock(FMutex);
        // Takes at most ToRead bytes, and a short script is reported as a timeout: ToRead 8 with 5
        // bytes queued gives Received 5 and iorTimeOut.
        while (received < Packet->ToRead && !FReplies.empty()) {
            Packet->BufferToRead[received++] = FReplies.front();
            FReplies.pop_front();
        }
    }
    Packet->Received = received;
    Packet->ReadRetries = 1;
    Packet->ReadIOResult = received == Packet->ToRead ? TIOResult::iorOK : TIOResult::iorTimeOut;
    if (Packet->ReadIOResult != TIOResult::iorOK) CommError(false, Packet->ReadIOResult);
}

void TMemoryPort::Write(TIOPacket* Packet) {
    std::function<void()> hook;
    TIOResult result;
    {
        std::lock_guard lock(FMutex);
        hook = FOnWrite;
        result = FWriteResult;
    }
    // The hook runs before the write result is applied, so a hook that blocks holds the exchange
    // even when the write is set to fail.
    if (hook) hook();
    Packet->WriteIOResult = result;
    if (result != TIOResult::iorOK) {
        CommError(true, result);
        return;
    }
    // Never copies more than the buffer holds, even when ToWrite is larger.
    const auto count = std::min<size_t>(Packet->ToWrite, Packet->BufferToWrite.size());
    const BYTES request(Packet->BufferToWrite.begin(),
                        Packet->BufferToWrite.begin() + static_cast<ptrdiff_t>(count));
    std::function<void(const BYTES&)> device;
    {
        std::lock_guard lock(FMutex);
        FSent.insert(FSent.end(), request.begin(), request.end());
        device = FOnRequest;
    }
    Packet->Written = static_cast<uint32_t>(count);
    // The device callback runs after FSent and Written are updated, so any reply it queues is
    // ready for the driver's following Read.
    if (device) device(request);
}

void TMemoryPort::PortStart(bool& Ok) {
    std::lock_guard lock(FMutex);
    Ok = FOpenSucceeds;
}

void TMemoryPort::PortStop(bool& Ok) { Ok = true; }

void TMemoryPort::ClearAllBuffers() {
    std::lock_guard lock(FMutex);
    ++FClearCount;
}

}  // namespace qorvil::test
