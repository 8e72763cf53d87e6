// The main window's side of the communication device: the settings that configure the two lines
// and the device (modbusdevice.h), the device dialog and the device text of the strip.

#include <QLabel>
#include <QPalette>

#include "app/commsettings.h"
#include "app/mainwindow.h"
#include "app/selectcomdev.h"
#include "common/debugout.h"
#include "common/exceptions.h"
#include "scada/modbus/modbuspdu.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"

namespace qorvil {

namespace {

constexpr int DefaultTcpPort = 502;
constexpr int32_t DefaultModbusID = 247;
constexpr const char* DefaultComPort = "COM1";
// The host used until the settings name one: a private address, so that nothing outside the
// plant's own network is ever contacted by default.
constexpr const char* DefaultHost = "192.168.0.1";

constexpr QRgb LinkUpColour = 0x00FF00;
constexpr QRgb LinkDownColour = 0x808080;

}  // namespace

// A value of the settings file that a port refuses never stops the program: the port takes the
// key's default instead, and the status bar tells what was refused and what is used.
void TForm1::LoadCommSettings(TSettingsFile& IniFile) {
    FLoadingSettings = true;
    const char* S = SETTINGS_SECTION;
    const std::string comPort = IniFile.ReadString(S, "COMPORT", DefaultComPort);
    try {
        SerialPortDriver1->SetCOMPort(comPort);
    } catch (const Exception&) {
        SerialPortDriver1->SetCOMPort(DefaultComPort);
        InformSettingRefused("COMPORT \"" + comPort + "\" is not a serial port name; using " +
                             DefaultComPort);
    }
    SerialPortDriver1->SetBaundRate(IntToBaud(IniFile.ReadInteger(S, "BAUD", 57600)));
    SerialPortDriver1->SetDataBits(IntToDataBits(IniFile.ReadInteger(S, "DATA", 8)));
    SerialPortDriver1->SetStopBits(IntToStopBits(IniFile.ReadInteger(S, "STOP", 1)));
    SerialPortDriver1->SetParity(StrToParity(IniFile.ReadString(S, "PAR", "EVEN")));
    ApplyLogSetting(*SerialPortDriver1, IniFile.ReadBool(S, "MODBUS_RTU_LOG", false));
    const std::string host = IniFile.ReadString(S, "MODBUS_IP_ADDR", DefaultHost);
    try {
        TCP_UDPPort1->SetHost(host);
    } catch (const Exception&) {
        TCP_UDPPort1->SetHost(DefaultHost);
        InformSettingRefused("MODBUS_IP_ADDR \"" + host +
                             "\" is not a host name or IPv4 address; using " + DefaultHost);
    }
    ApplyTcpPortSetting(IniFile);
    ApplyLogSetting(*TCP_UDPPort1, IniFile.ReadBool(S, "MODBUS_TCP_LOG", false));
    ApplyPollSetting(IniFile);
    ApplyReadLimitSettings(IniFile);
    SetComDev(IniFile.ReadString(S, "COMDEV", "RTU"));
    FLoadingSettings = false;
}

// A station no transport takes keeps the default, and the operator is told. One that only a
// Modbus TCP unit may have is kept: the serial device refuses it when it is switched on.
void TForm1::ApplyModbusIDSetting(TSettingsFile& IniFile) {
    const int32_t id = IniFile.ReadInteger(SETTINGS_SECTION, "MODBUS_ID", DefaultModbusID);
    if (StationTakenBy(id, TModbusTransport::Tcp)) {
        SetModbusID(id);
        return;
    }
    SetModbusID(DefaultModbusID);
    InformSettingRefused("MODBUS_ID " + std::to_string(id) +
                         " is not a station (1 to 247, on Modbus TCP up to 255); using " +
                         std::to_string(DefaultModbusID));
}

// Both drivers poll alike, so switching the device keeps the load the plant chose. A text that
// names no mode keeps continuous polling, and the operator is told.
void TForm1::ApplyPollSetting(TSettingsFile& IniFile) {
    const std::string text = IniFile.ReadString(SETTINGS_SECTION, "MODBUS_POLL", "CONTINUOUS");
    const std::optional<TModbusPoll> poll = StrToModbusPoll(text);
    if (!poll) {
        InformSettingRefused("MODBUS_POLL " + text +
                             " is neither CONTINUOUS nor PERIOD; polling continuously");
    }
    const bool continuous = poll.value_or(TModbusPoll::Continuous) == TModbusPoll::Continuous;
    ModBusRTUDriver1->SetReadSomethingAlways(continuous);
    ModBusTCPDriver1->SetReadSomethingAlways(continuous);
}

// Many devices take fewer registers or bits per request than Modbus allows: both drivers then
// read in smaller blocks. A count outside the Modbus limit keeps the limit, and the operator is
// told.
void TForm1::ApplyReadLimitSettings(TSettingsFile& IniFile) {
    const uint32_t registers =
        ReadLimitSetting(IniFile, "MODBUS_MAX_READ_REGISTERS", modbus::MaxReadRegisters);
    const uint32_t bits = ReadLimitSetting(IniFile, "MODBUS_MAX_READ_BITS", modbus::MaxReadBits);
    for (TModBusDriver* driver : {static_cast<TModBusDriver*>(ModBusRTUDriver1),
                                  static_cast<TModBusDriver*>(ModBusTCPDriver1)}) {
        driver->SetMaxReadRegisters(registers);
        driver->SetMaxReadBits(bits);
    }
}

uint32_t TForm1::ReadLimitSetting(TSettingsFile& IniFile, const std::string& Key, uint32_t Limit) {
    const int32_t count = IniFile.ReadInteger(SETTINGS_SECTION, Key, static_cast<int32_t>(Limit));
    if (count >= 1 && static_cast<uint32_t>(count) <= Limit) return static_cast<uint32_t>(count);
    const std::string limit = std::to_string(Limit);
    InformSettingRefused(Key + " " + std::to_string(count) + " is not a count of 1 to " + limit +
                         "; using " + limit);
    return Limit;
}

// A port number the TCP port refuses keeps the standard Modbus port, and the operator is told.
void TForm1::ApplyTcpPortSetting(TSettingsFile& IniFile) {
    const int32_t port = IniFile.ReadInteger(SETTINGS_SECTION, "MODBUS_IP_PORT", DefaultTcpPort);
    try {
        TCP_UDPPort1->SetPort(port);
    } catch (const Exception&) {
        TCP_UDPPort1->SetPort(DefaultTcpPort);
        InformSettingRefused("MODBUS_IP_PORT " + std::to_string(port) +
                             " is not a port number (1 to 65535); using " +
                             std::to_string(DefaultTcpPort));
    }
}

// At start it is one of the settings refused; later the operator chose it, in the page or the
// dialog, and it is the error of the moment.
void TForm1::InformStationRefused(const std::string& Text) {
    if (FLoadingSettings) {
        InformSettingRefused(Text);
    } else {
        InformError(Text);
    }
}

// Several refused values are all shown, one after the other.
void TForm1::InformSettingRefused(const std::string& S) {
    const std::string shown = StatusPanel0->text().toStdString();
    InformError(shown.empty() ? S : shown + "; " + S);
}

// A log file that cannot be opened leaves logging off; the program runs on without it.
void TForm1::ApplyLogSetting(TCommPortDriver& Port, bool Log) {
    try {
        Port.SetLogActions(Log);
    } catch (const Exception& E) {
        InformError(E.what());
    }
}

void TForm1::SaveCommSettings(TSettingsFile& IniFile) {
    const char* S = SETTINGS_SECTION;
    IniFile.WriteString(S, "COMDEV", GetComDev());
    IniFile.WriteString(S, "COMPORT", SerialPortDriver1->COMPort());
    IniFile.WriteString(S, "MODBUS_IP_ADDR", TCP_UDPPort1->Host());
    IniFile.WriteInteger(S, "MODBUS_IP_PORT", TCP_UDPPort1->Port());
}

// A refused port name or TCP port number ends the operation with both ports closed and the
// values set before it in place; the caller reports it.
void TForm1::SetupComDev(const std::string& CD, const std::string& CP, const std::string& IPAddr,
                         uint16_t IPPort, uint16_t ID) {
    FDevice->SwitchBothLinesOff();
    SetModbusID(ID);
    TCP_UDPPort1->SetHost(IPAddr);
    TCP_UDPPort1->SetPort(IPPort);
    SerialPortDriver1->SetCOMPort(CP);
    FDevice->SwitchOn(CD);
}

void TForm1::SelectComDev() {
    // A second request while the dialog runs (its own event loop serves the page) is the same
    // request: the dialog is open already.
    if (FDeviceDialog == nullptr || FDeviceDialog->isVisible()) return;
    TSelectComDevice& dialog = *FDeviceDialog;
    dialog.LoadComPortList();
    dialog.SetComPort(SerialPortDriver1->COMPort());
    dialog.SetModbusID(ModbusID());
    dialog.SetIPAddr(TCP_UDPPort1->Host());
    dialog.SetIPPort(TCP_UDPPort1->Port());
    dialog.SetComDev(GetComDev());
    if (dialog.exec() != TSelectComDevice::Accepted) return;
    try {
        SetupComDev(dialog.GetComDev(), dialog.GetComPort(), dialog.GetIPAddr(),
                    static_cast<uint16_t>(dialog.GetIPPort()),
                    static_cast<uint16_t>(dialog.GetModbusID()));
    } catch (const std::exception& E) {
        // Both ports are closed: the strip shows no device rather than the one before.
        InformError(E.what());
        FDevice->SetLinkState(FDevice->LinkStateOfDevice());
    }
    UpdateComDevInfo();
}

void TForm1::UpdateComDevInfo() {
    const std::string device = GetComDev();
    std::string text = "???";
    if (device == "TCP") {
        text = "TCP: " + TCP_UDPPort1->Host() + ":" + std::to_string(TCP_UDPPort1->Port()) +
               " / ID: " + std::to_string(ModbusID());
    } else if (device == "RTU") {
        text = "RTU: " + SerialPortDriver1->COMPort() + " / ID: " + std::to_string(ModbusID());
    }
    paComDevInfo->setText(QString::fromStdString(text));
}

void TForm1::SetCommOk(bool B) {
    QPalette palette = paCommOk->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(B ? LinkUpColour : LinkDownColour));
    paCommOk->setPalette(palette);
}

}  // namespace qorvil
