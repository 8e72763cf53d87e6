#include "scada/modbus/modbustcp.h"

namespace qorvil {

TModBusTCPDriver::TModBusTCPDriver(TComponent* AOwner)
    : TModBusTCPDriver(AOwner, new modbus::TTcpFraming()) {}

TModBusTCPDriver::TModBusTCPDriver(TComponent* AOwner, modbus::TTcpFraming* Framing)
    : TModBusDriver(AOwner, std::unique_ptr<modbus::TFraming>(Framing)), FFraming(*Framing) {
    // A connection carries no line silence between requests.
    PInternalDelayBetweenCmds = 0;
    // Units behind a gateway: its exceptions 10 and 11 say that the unit did not answer.
    PGatewayBeforeStations = true;
    AfterConstruction();
}

TModBusTCPDriver::~TModBusTCPDriver() { BeforeDestruction(); }

}  // namespace qorvil
