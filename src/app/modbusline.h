#pragma once
// A line to Modbus devices: one port, the Modbus driver on it, and the port's events told to the
// line's user. The serial line carries Modbus RTU, the TCP line Modbus TCP. Main thread only.

#include <string>
#include <vector>

#include "app/commsettings.h"
#include "common/component.h"
#include "scada/ports/commtypes.h"

namespace qorvil {

class TCommPortDriver;
class TModBusDriver;
class TModBusRTUDriver;
class TModBusTCPDriver;
class TSerialPortDriver;
class TTCP_UDPPort;

class TModbusLine {
public:
    // What the line tells its user of its port, once the port's event has reached the main
    // thread. Events arrive late: only a line still in use says something about the device.
    class IUser {
    public:
        // The port can exchange now (a TCP port is connected).
        virtual void LineUp(TModbusLine& Line) = 0;
        // The port in use was closed, lost or not connected; Why for the operator.
        virtual void LineDown(TModbusLine& Line, const std::string& Why) = 0;
        // The port could not be opened; Why for the operator.
        virtual void LineNotOpened(TModbusLine& Line, const std::string& Why) = 0;

    protected:
        ~IUser() = default;
    };

    // The line takes over the port's event handlers.
    TModbusLine(TSerialPortDriver& Port, TModBusRTUDriver& Driver);
    TModbusLine(TTCP_UDPPort& Port, TModBusTCPDriver& Driver);
    TModbusLine(const TModbusLine&) = delete;
    TModbusLine& operator=(const TModbusLine&) = delete;

    // The devices the line tells of its port (several share a line); without any the events are
    // only logged. A user leaves before it goes.
    void AddUser(IUser& User);
    void RemoveUser(IUser& User);

    TModbusTransport Transport() const {
        return FSerialPort != nullptr ? TModbusTransport::Serial : TModbusTransport::Tcp;
    }
    TCommPortDriver& Port() const { return FPort; }
    TModBusDriver& Driver() const { return FDriver; }
    // The port as the serial port of a serial line, or the TCP port of a TCP line; none on the
    // other line.
    TSerialPortDriver* SerialPort() const { return FSerialPort; }
    TTCP_UDPPort* TcpPort() const { return FTcpPort; }
    // Switched on: its port is active, whether or not it can exchange yet.
    bool InUse() const;
    // The port can exchange now (a TCP port is connected).
    bool CanExchange() const;
    // Opens the port and links the driver to it. A port that cannot be switched on raises.
    void SwitchOn();
    void SwitchOff();
    // Where the line leads: the serial port's name, or the TCP host and port.
    std::string Where() const;

private:
    // The debug lines and operator texts of one transport's events.
    struct TTexts {
        const char* Opened;
        const char* Closed;
        const char* ClosedFailure;
        const char* CloseError;
        const char* Disconnected;
        const char* LostFailure;
    };
    TModbusLine(TCommPortDriver& Port, TModBusDriver& Driver, const TTexts& Texts);

    void PortOpened(TObject* Sender);
    void PortClosed(TObject* Sender);
    void PortOpenError(TObject* Sender);
    void PortCloseError(TObject* Sender);
    void PortDisconnected(TObject* Sender);
    void ReadError(TIOResult Error);
    void WriteError(TIOResult Error);
    // Tells every user, in the order they came; a user may leave meanwhile.
    template <class F>
    void TellUsers(F Tell);

    TCommPortDriver& FPort;
    TModBusDriver& FDriver;
    std::vector<IUser*> FUsers;
    const TTexts FTexts;
    TSerialPortDriver* FSerialPort = nullptr;
    TTCP_UDPPort* FTcpPort = nullptr;
};

}  // namespace qorvil
