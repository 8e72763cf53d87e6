/*
 * Builds the serial Modbus driver by giving the shared Modbus driver an RTU framing, which the
 * shared driver then owns.
 */
#include "scada/modbus/modbusserial.h"

#include "scada/modbus/rtuframing.h"

namespace qorvil {

TModBusRTUDriver::TModBusRTUDriver(TComponent* AOwner)
    : TModBusDriver(AOwner, std::make_unique<modbus::TRtuFraming>()) {
    AfterConstruction();
}

TModBusRTUDriver::~TModBusRTUDriver() { BeforeDestruction(); }

}  // namespace qorvil
