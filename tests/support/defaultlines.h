#pragma once
// The default device's two lines for tests without a window, as the window wires them: a serial
// port on a given port name and a TCP port to an unused loopback port, each with its Modbus
// driver, all owned by Components (which the test releases once the device has left the lines).

#include <string>

#include "app/modbusline.h"
#include "common/component.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "tcppeer.h"

namespace qorvil::test {

struct TDefaultLines {
    explicit TDefaultLines(const std::string& SerialPortName) {
        SerialPort->SetCOMPort(SerialPortName);
        TcpPort->SetHost("127.0.0.1");
        TcpPort->SetPort(UnusedPort());
        Rtu->SetCommPort(SerialPort);
        Tcp->SetCommPort(TcpPort);
    }
    TDefaultLines(const TDefaultLines&) = delete;
    TDefaultLines& operator=(const TDefaultLines&) = delete;

    TComponent Components{nullptr};
    TSerialPortDriver* SerialPort = new TSerialPortDriver(&Components);
    TTCP_UDPPort* TcpPort = new TTCP_UDPPort(&Components);
    TModBusRTUDriver* Rtu = new TModBusRTUDriver(&Components);
    TModBusTCPDriver* Tcp = new TModBusTCPDriver(&Components);
    TModbusLine SerialLine{*SerialPort, *Rtu};
    TModbusLine TcpLine{*TcpPort, *Tcp};
};

}  // namespace qorvil::test
