#include "scada/modbus/modbustcp.h"

namespace qorvil {

TModBusTCPDriver::TModBusTCPDriver(TComponent* AOwner)
    : TModBusTCPDriver(AOwner, new modbus::TTcpFraming()) {}

TModBusTCPDriver::TModBusTCPDriver(TComponent* AOwner, modbus::TTcpFraming* Framing)
    : TModBusDriver(AOwner, std::unique_ptr<modbus::TFraming>(Framing)), FFraming(*Framing) {
    // A connection carries no line silence between requests.
    PInternalDelayBetweenCmds = 0;
    AfterConstruction();
}

TModBusTCPDriver::~TModBusTCPDriver() { BeforeDestruction(); }

}  // namespace qorvil
