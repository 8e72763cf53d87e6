#pragma once
// A port whose device is a script in memory: what is written is recorded, what is read comes
// from queued replies. Exchanges can be made to fail or to block, so that locking, logging and
// error paths can be shown without a real device.

#include <deque>
#include <functional>
#include <mutex>

#include "scada/ports/commport.h"

namespace qorvil::test {

class TMemoryPort : public TCommPortDriver {
public:
    explicit TMemoryPort(TComponent* AOwner = nullptr);
    ~TMemoryPort() override;

    // Bytes the next reads deliver, consumed in order across reads.
    void QueueReply(const BYTES& Bytes);
    // Drops the replies still queued and the record of what was written, and lets writes
    // succeed again: the port as a fresh device for the next script.
    void Reset();
    // Everything written so far.
    BYTES Sent();
    // Result of every following write; anything but iorOK writes nothing and reports an error.
    void SetWriteResult(TIOResult Result);
    // Whether opening succeeds.
    void SetOpenSucceeds(bool Ok);
    // Called in the exchanging thread at the start of every write, e.g. to hold an exchange.
    void SetOnWrite(std::function<void()> Hook);
    // Called in the exchanging thread with every request once it is written: a scripted device
    // that queues its answer to what it was asked.
    void SetOnRequest(std::function<void(const BYTES&)> Device);
    int ClearCount();
    // Times a driver discarded pending input. Queued replies stay: they stand for what the device
    // sends after the next request.
    int DiscardCount();

    using TCommPortDriver::CommError;
    using TCommPortDriver::CommPortDisconected;
    using TCommPortDriver::DoExceptionInActive;

protected:
    void Read(TIOPacket* Packet) override;
    void Write(TIOPacket* Packet) override;
    void NeedSleepBetweenRW() override {}
    void PortStart(bool& Ok) override;
    void PortStop(bool& Ok) override;
    void ClearAllBuffers() override;
    void DiscardInput() override;

private:
    std::mutex FMutex;
    std::deque<uint8_t> FReplies;
    BYTES FSent;
    TIOResult FWriteResult = TIOResult::iorOK;
    bool FOpenSucceeds = true;
    int FClearCount = 0;
    int FDiscardCount = 0;
    std::function<void()> FOnWrite;
    std::function<void(const BYTES&)> FOnRequest;
};

}  // namespace qorvil::test
