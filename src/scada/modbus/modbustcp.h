#pragma once
// The Modbus driver on TCP: the MBAP framing (tcpframing.h), requests numbered so that a late
// answer never lands on another request.

#include <cstdint>

#include "scada/modbus/modbusdriver.h"
#include "scada/modbus/tcpframing.h"

namespace qorvil {

class TModBusTCPDriver final : public TModBusDriver {
public:
    explicit TModBusTCPDriver(TComponent* AOwner = nullptr);
    ~TModBusTCPDriver() override;

    // The identifier the next request carries.
    uint16_t NextTransactionID() const { return FFraming.NextTransactionID(); }
    void SetNextTransactionID(uint16_t V) { FFraming.SetNextTransactionID(V); }

private:
    // Framing is handed to the base, which owns it; this driver keeps a view of it for the
    // transaction numbers.
    TModBusTCPDriver(TComponent* AOwner, modbus::TTcpFraming* Framing);

    modbus::TTcpFraming& FFraming;
};

}  // namespace qorvil
