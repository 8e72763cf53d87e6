#include "app/modbusline.h"

#include <algorithm>

#include "common/debugout.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"

namespace qorvil {

TModbusLine::TModbusLine(TCommPortDriver& Port, TModBusDriver& Driver, const TTexts& Texts)
    : FPort(Port), FDriver(Driver), FTexts(Texts) {
    FPort.OnCommPortOpened = TNotifyEvent(this, &TModbusLine::PortOpened);
    FPort.OnCommPortOpenError = TNotifyEvent(this, &TModbusLine::PortOpenError);
    FPort.OnCommPortClosed = TNotifyEvent(this, &TModbusLine::PortClosed);
    FPort.OnCommPortCloseError = TNotifyEvent(this, &TModbusLine::PortCloseError);
    FPort.OnCommPortDisconnected = TNotifyEvent(this, &TModbusLine::PortDisconnected);
}

TModbusLine::TModbusLine(TSerialPortDriver& Port, TModBusRTUDriver& Driver)
    : TModbusLine(Port, Driver,
                  TTexts{"Serial: Port Opened", "Serial: Port Closed", "Serial: port closed",
                         "Serial: Close Error", "Serial: Disconnected", "Serial: line lost"}) {
    FSerialPort = &Port;
    Port.OnCommErrorReading = TCommPortErrorEvent(this, &TModbusLine::ReadError);
    Port.OnCommErrorWriting = TCommPortErrorEvent(this, &TModbusLine::WriteError);
}

TModbusLine::TModbusLine(TTCP_UDPPort& Port, TModBusTCPDriver& Driver)
    : TModbusLine(Port, Driver,
                  TTexts{"Modbus TCP: Opened", "Modbus TCP: Closed", "Modbus TCP: closed",
                         "Modbus TCP: Close error", "Modbus TCP: Disconnected",
                         "Modbus TCP: connection lost"}) {
    FTcpPort = &Port;
}

void TModbusLine::AddUser(IUser& User) {
    if (std::find(FUsers.begin(), FUsers.end(), &User) == FUsers.end()) FUsers.push_back(&User);
}

void TModbusLine::RemoveUser(IUser& User) { std::erase(FUsers, &User); }

template <class F>
void TModbusLine::TellUsers(F Tell) {
    const std::vector<IUser*> users = FUsers;
    for (IUser* user : users) {
        if (std::find(FUsers.begin(), FUsers.end(), user) != FUsers.end()) Tell(*user);
    }
}

bool TModbusLine::InUse() const { return FPort.Active(); }

bool TModbusLine::CanExchange() const { return FPort.Active() && FPort.ReallyActive(); }

void TModbusLine::SwitchOn() {
    FPort.SetActive(true);
    FDriver.SetCommPort(&FPort);
}

void TModbusLine::SwitchOff() { FPort.SetActive(false); }

std::string TModbusLine::Where() const {
    if (FSerialPort != nullptr) return FSerialPort->COMPort();
    return FTcpPort->Host() + ":" + std::to_string(FTcpPort->Port());
}

// A port reports itself opened once switched on; a TCP port again once connected. Only a port
// that can exchange counts as up.
void TModbusLine::PortOpened(TObject*) {
    OutputDebugString(FTexts.Opened);
    if (CanExchange()) TellUsers([this](IUser& User) { User.LineUp(*this); });
}

void TModbusLine::PortClosed(TObject*) {
    OutputDebugString(FTexts.Closed);
    if (InUse()) TellUsers([this](IUser& User) { User.LineDown(*this, FTexts.ClosedFailure); });
}

// The serial port is already switched off when it says so; a TCP port keeps trying to connect,
// and the line is down until it does.
void TModbusLine::PortOpenError(TObject*) {
    if (FSerialPort != nullptr) {
        const std::string why = "Serial: " + Where() + " could not be opened";
        TellUsers([&](IUser& User) { User.LineNotOpened(*this, why); });
        return;
    }
    OutputDebugString("Modbus TCP: Open error");
    if (!InUse()) return;
    const std::string why = "Modbus TCP: no connection to " + Where();
    TellUsers([&](IUser& User) { User.LineDown(*this, why); });
}

void TModbusLine::PortCloseError(TObject*) { OutputDebugString(FTexts.CloseError); }

// The line went away (a USB adapter pulled, a connection lost); the port reopens it by itself
// and raises its opened event when it is back.
void TModbusLine::PortDisconnected(TObject*) {
    OutputDebugString(FTexts.Disconnected);
    if (InUse()) TellUsers([this](IUser& User) { User.LineDown(*this, FTexts.LostFailure); });
}

void TModbusLine::ReadError(TIOResult) { OutputDebugString("Serial: Read Error"); }

void TModbusLine::WriteError(TIOResult) { OutputDebugString("Serial: Write Error"); }

}  // namespace qorvil
