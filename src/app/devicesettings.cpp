#include "app/devicesettings.h"

#include "app/commsettings.h"
#include "common/exceptions.h"
#include "scada/modbus/modbusdriver.h"
#include "scada/modbus/modbuspdu.h"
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
constexpr int32_t DefaultWriteFunction = 16;
constexpr int32_t SingleRegisterWriteFunction = 6;

}  // namespace

TDeviceSettings::TDeviceSettings(const TSettingsFile& File, std::string_view Section,
                                 ISettingsHost& Host)
    : FFile(File), FSection(Section), FHost(Host) {}

void TDeviceSettings::ApplyWriteFunction(TPageBridge& Bridge) {
    const int32_t function =
        FFile.ReadInteger(FSection, "MODBUS_WRITE_FUNCTION", DefaultWriteFunction);
    if (function != DefaultWriteFunction && function != SingleRegisterWriteFunction) {
        FHost.InformError("MODBUS_WRITE_FUNCTION " + std::to_string(function) +
                          " is neither 16 nor 6; using 16");
        return;
    }
    Bridge.SetMemWriteFunction(function);
}

// A station no transport takes keeps the default, and the operator is told. One that only a
// Modbus TCP unit may have is kept: the serial line refuses it when it is switched on.
void TDeviceSettings::ApplyModbusID(TModbusDevice& Device) {
    const int32_t id = FFile.ReadInteger(FSection, "MODBUS_ID", DefaultModbusID);
    if (StationTakenBy(id, TModbusTransport::Tcp)) {
        Device.SetModbusID(id);
        return;
    }
    Device.SetModbusID(DefaultModbusID);
    FHost.InformSettingRefused("MODBUS_ID " + std::to_string(id) +
                               " is not a station (1 to 247, on Modbus TCP up to 255); using " +
                               std::to_string(DefaultModbusID));
}

void TDeviceSettings::ApplyLines(TModbusLine& Serial, TModbusLine& Tcp, TModbusDevice& Device) {
    ApplySerialPort(*Serial.SerialPort());
    ApplyTcpPort(*Tcp.TcpPort());
    ApplyPoll(Serial, Tcp);
    ApplyReadLimits(Serial, Tcp);
    Device.SetComDev(FFile.ReadString(FSection, "COMDEV", "RTU"));
}

void TDeviceSettings::ApplySerialPort(TSerialPortDriver& Port) {
    const std::string comPort = FFile.ReadString(FSection, "COMPORT", DefaultComPort);
    try {
        Port.SetCOMPort(comPort);
    } catch (const Exception&) {
        Port.SetCOMPort(DefaultComPort);
        FHost.InformSettingRefused("COMPORT \"" + comPort + "\" is not a serial port name; using " +
                                   DefaultComPort);
    }
    Port.SetBaundRate(IntToBaud(FFile.ReadInteger(FSection, "BAUD", 57600)));
    Port.SetDataBits(IntToDataBits(FFile.ReadInteger(FSection, "DATA", 8)));
    Port.SetStopBits(IntToStopBits(FFile.ReadInteger(FSection, "STOP", 1)));
    Port.SetParity(StrToParity(FFile.ReadString(FSection, "PAR", "EVEN")));
    ApplyLog(Port, FFile.ReadBool(FSection, "MODBUS_RTU_LOG", false));
}

// A host or port number the TCP port refuses keeps the default, and the operator is told.
void TDeviceSettings::ApplyTcpPort(TTCP_UDPPort& Port) {
    const std::string host = FFile.ReadString(FSection, "MODBUS_IP_ADDR", DefaultHost);
    try {
        Port.SetHost(host);
    } catch (const Exception&) {
        Port.SetHost(DefaultHost);
        FHost.InformSettingRefused("MODBUS_IP_ADDR \"" + host +
                                   "\" is not a host name or IPv4 address; using " + DefaultHost);
    }
    const int32_t port = FFile.ReadInteger(FSection, "MODBUS_IP_PORT", DefaultTcpPort);
    try {
        Port.SetPort(port);
    } catch (const Exception&) {
        Port.SetPort(DefaultTcpPort);
        FHost.InformSettingRefused("MODBUS_IP_PORT " + std::to_string(port) +
                                   " is not a port number (1 to 65535); using " +
                                   std::to_string(DefaultTcpPort));
    }
    ApplyLog(Port, FFile.ReadBool(FSection, "MODBUS_TCP_LOG", false));
}

// Both drivers poll alike, so switching the line keeps the load the plant chose. A text that
// names no mode keeps continuous polling, and the operator is told.
void TDeviceSettings::ApplyPoll(TModbusLine& Serial, TModbusLine& Tcp) {
    const std::string text = FFile.ReadString(FSection, "MODBUS_POLL", "CONTINUOUS");
    const std::optional<TModbusPoll> poll = StrToModbusPoll(text);
    if (!poll) {
        FHost.InformSettingRefused("MODBUS_POLL " + text +
                                   " is neither CONTINUOUS nor PERIOD; polling continuously");
    }
    const bool continuous = poll.value_or(TModbusPoll::Continuous) == TModbusPoll::Continuous;
    Serial.Driver().SetReadSomethingAlways(continuous);
    Tcp.Driver().SetReadSomethingAlways(continuous);
}

// Many devices take fewer registers or bits per request than Modbus allows: both drivers then
// read in smaller blocks. A count outside the Modbus limit keeps the limit, and the operator is
// told.
void TDeviceSettings::ApplyReadLimits(TModbusLine& Serial, TModbusLine& Tcp) {
    const uint32_t registers = ReadLimit("MODBUS_MAX_READ_REGISTERS", modbus::MaxReadRegisters);
    const uint32_t bits = ReadLimit("MODBUS_MAX_READ_BITS", modbus::MaxReadBits);
    for (TModbusLine* line : {&Serial, &Tcp}) {
        line->Driver().SetMaxReadRegisters(registers);
        line->Driver().SetMaxReadBits(bits);
    }
}

uint32_t TDeviceSettings::ReadLimit(const std::string& Key, uint32_t Limit) {
    const int32_t count = FFile.ReadInteger(FSection, Key, static_cast<int32_t>(Limit));
    if (count >= 1 && static_cast<uint32_t>(count) <= Limit) return static_cast<uint32_t>(count);
    const std::string limit = std::to_string(Limit);
    FHost.InformSettingRefused(Key + " " + std::to_string(count) + " is not a count of 1 to " +
                               limit + "; using " + limit);
    return Limit;
}

void TDeviceSettings::ApplyLog(TCommPortDriver& Port, bool Log) {
    try {
        Port.SetLogActions(Log);
    } catch (const Exception& E) {
        FHost.InformError(E.what());
    }
}

void TDeviceSettings::Save(TSettingsFile& File, std::string_view Section,
                           const TModbusDevice& Device, const TModbusLine& Serial,
                           const TModbusLine& Tcp) {
    File.WriteString(Section, "COMDEV", Device.GetComDev());
    File.WriteString(Section, "COMPORT", Serial.SerialPort()->COMPort());
    File.WriteString(Section, "MODBUS_IP_ADDR", Tcp.TcpPort()->Host());
    File.WriteInteger(Section, "MODBUS_IP_PORT", Tcp.TcpPort()->Port());
}

}  // namespace qorvil
