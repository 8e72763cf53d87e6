#pragma once
// The Modbus driver on a serial line: the RTU framing (rtuframing.h), station byte and CRC-16
// around each PDU.

#include "scada/modbus/modbusdriver.h"

namespace qorvil {

class TModBusRTUDriver final : public TModBusDriver {
public:
    explicit TModBusRTUDriver(TComponent* AOwner = nullptr);
    ~TModBusRTUDriver() override;
};

}  // namespace qorvil
