#pragma once
// What every port and protocol driver share: the exchange record, its command and result codes,
// the byte array, and the interface through which a port tells its drivers about port events.

#include <cstdint>
#include <vector>

#include "common/component.h"
#include "common/enumset.h"
#include "common/methodref.h"

namespace qorvil {

using BYTES = std::vector<uint8_t>;

// A followed by B.
BYTES ConcatenateBytes(const BYTES& A, const BYTES& B);

// What one exchange does.
enum class TIOCommand : int32_t {
    iocNone = 0,
    iocRead = 1,
    iocReadWrite = 2,  // read, then write
    iocWrite = 3,
    iocWriteRead = 4,  // write, then read: the request/answer case
};

// Result of one direction of an exchange.
enum class TIOResult : int32_t {
    iorOK = 0,
    iorTimeOut = 1,    // fewer bytes than asked for arrived or left
    iorNotReady = 2,   // the port is not open, or the peer closed the connection
    iorNone = 3,       // this direction was not attempted
    iorPortError = 4,  // the operating system reported a failure of the port
};

const char* IOCommandName(TIOCommand Cmd);
const char* IOResultName(TIOResult Result);

// One exchange. The port reads exactly ToRead bytes; it knows nothing of message boundaries.
struct TIOPacket {
    uint32_t PacketID = 0;
    TIOResult WriteIOResult = TIOResult::iorOK;
    uint32_t ToWrite = 0;
    uint32_t Written = 0;
    uint32_t WriteRetries = 0;  // on entry the most write attempts allowed
    BYTES BufferToWrite;
    int32_t DelayBetweenCommand = 0;  // milliseconds wanted between the two halves
    TIOResult ReadIOResult = TIOResult::iorOK;
    uint32_t ToRead = 0;
    uint32_t Received = 0;
    uint32_t ReadRetries = 0;  // on entry the most read attempts allowed; after, those used
    BYTES BufferToRead;        // ToRead bytes, zero-filled before the exchange
    TObject* Res1 = nullptr;   // reserved for the caller
    void* Res2 = nullptr;      // reserved for the caller
};

using TCommPortErrorEvent = TMethod<void(TIOResult Error)>;

enum class TPortEvents { ntePortOpen = 0, ntePortClosed = 1, ntePortDisconnected = 2 };
using TNotifyThisEvents = TEnumSet<TPortEvents>;

// Codes of the messages queued to a port's event thread.
inline constexpr uint8_t PSM_COMMERROR = 4;
inline constexpr uint8_t PSM_PORT_EVENT = 5;

// Implemented by every protocol driver: how a port reaches the drivers linked to it.
class IPortDriverEventNotification {
public:
    virtual TNotifyEvent GetPortOpenedEvent() = 0;
    virtual TNotifyEvent GetPortClosedEvent() = 0;
    virtual TNotifyEvent GetPortDisconnectedEvent() = 0;
    virtual TNotifyThisEvents NotifyThisEvents() = 0;
    virtual void DoPortOpened(TObject* Sender) = 0;
    virtual void DoPortClosed(TObject* Sender) = 0;
    virtual void DoPortDisconnected(TObject* Sender) = 0;
    // The port is going away; the driver unlinks itself while it is told.
    virtual void DoPortRemoved(TObject* Sender) = 0;

protected:
    ~IPortDriverEventNotification() = default;
};

}  // namespace qorvil
