/*
 * Builds the Modbus RTU driver on the shared Modbus driver, handing it an RTU framing object.
 */
#include "scada/modbusserial.h"

#include "scada/rtuframing.h"

namespace qorvil {

TModBusRTUDriver::TModBusRTUDriver(TComponent* AOwner)
    : TModBusDriver(AOwner, std::make_unique<modbus::TRtuFraming>()) {
    AfterConstruction();
}

TModBusRTUDriver::~TModBusRTUDriver() { BeforeDestruction(); }

}  // namespace qorvil
