#include "app/devicesettings.h"

#include "app/commsettings.h"
#include "app/devicename.h"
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
constexpr int32_t DefaultBaud = 57600;
constexpr int32_t DefaultDataBits = 8;
constexpr int32_t DefaultStopBits = 1;
constexpr const char* DefaultParity = "EVEN";

}  // namespace

std::optional<std::string> TLineKeys::FirstDifference(const TLineKeys& Other,
                                                      TModbusTransport Transport) const {
    if (Transport == TModbusTransport::Serial) {
        if (Baud != Other.Baud) return "BAUD";
        if (Data != Other.Data) return "DATA";
        if (Stop != Other.Stop) return "STOP";
        if (Parity != Other.Parity) return "PAR";
    }
    if (Continuous != Other.Continuous) return "MODBUS_POLL";
    if (Log != Other.Log) {
        return Transport == TModbusTransport::Serial ? "MODBUS_RTU_LOG" : "MODBUS_TCP_LOG";
    }
    return std::nullopt;
}

TDeviceSettings::TDeviceSettings(TSettingsSection Section, ISettingsHost& Host, std::string Who)
    : FSection(std::move(Section)), FHost(Host), FWho(std::move(Who)) {}

int32_t TDeviceSettings::WriteFunction() {
    const int32_t function = FSection.ReadInteger("MODBUS_WRITE_FUNCTION", DefaultWriteFunction);
    if (function == DefaultWriteFunction || function == SingleRegisterWriteFunction) {
        return function;
    }
    FHost.InformError(FWho + "MODBUS_WRITE_FUNCTION " + std::to_string(function) +
                      " is neither 16 nor 6; using 16");
    return DefaultWriteFunction;
}

// A station Transport does not take keeps the default, and the operator is told. The default
// device checks against Modbus TCP, the widest: a station only a TCP unit may have is kept, and
// the serial line refuses it when it is switched on.
int32_t TDeviceSettings::ModbusID(TModbusTransport Transport) {
    const int32_t id = FSection.ReadInteger("MODBUS_ID", DefaultModbusID);
    if (StationTakenBy(id, Transport)) return id;
    Refused("MODBUS_ID " + std::to_string(id) +
            (Transport == TModbusTransport::Tcp
                 ? " is not a station (1 to 247, on Modbus TCP up to 255); using "
                 : " is not a station of a serial line (1 to 247); using ") +
            std::to_string(DefaultModbusID));
    return DefaultModbusID;
}

std::optional<TModbusTransport> TDeviceSettings::Transport() const {
    const std::string comDev = FSection.ReadString("COMDEV", "");
    if (SameDeviceName(comDev, "TCP")) return TModbusTransport::Tcp;
    if (SameDeviceName(comDev, "RTU")) return TModbusTransport::Serial;
    return std::nullopt;
}

TReadLimits TDeviceSettings::ReadLimits() {
    return {ReadLimit("MODBUS_MAX_READ_REGISTERS", modbus::MaxReadRegisters),
            ReadLimit("MODBUS_MAX_READ_BITS", modbus::MaxReadBits)};
}

TLineKeys TDeviceSettings::LineKeys(TModbusTransport Transport) const {
    TLineKeys keys;
    keys.Baud = IntToBaud(FSection.ReadInteger("BAUD", DefaultBaud));
    keys.Data = IntToDataBits(FSection.ReadInteger("DATA", DefaultDataBits));
    keys.Stop = IntToStopBits(FSection.ReadInteger("STOP", DefaultStopBits));
    keys.Parity = StrToParity(FSection.ReadString("PAR", DefaultParity));
    const std::optional<TModbusPoll> poll =
        StrToModbusPoll(FSection.ReadString("MODBUS_POLL", "CONTINUOUS"));
    keys.Continuous = poll.value_or(TModbusPoll::Continuous) == TModbusPoll::Continuous;
    keys.Log = FSection.ReadBool(
        Transport == TModbusTransport::Serial ? "MODBUS_RTU_LOG" : "MODBUS_TCP_LOG", false);
    return keys;
}

// Both drivers of the default device poll and read alike, so switching the line keeps the load
// the plant chose.
void TDeviceSettings::ApplyLines(TModbusLine& Serial, TModbusLine& Tcp, TModbusDevice& Device) {
    ApplySerialPort(*Serial.SerialPort());
    ApplyLog(Serial);
    ApplyTcpPort(*Tcp.TcpPort());
    ApplyLog(Tcp);
    const bool continuous = Continuous();
    const TReadLimits limits = ReadLimits();
    for (TModbusLine* line : {&Serial, &Tcp}) {
        line->Driver().SetReadSomethingAlways(continuous);
        line->Driver().SetMaxReadRegisters(limits.Registers);
        line->Driver().SetMaxReadBits(limits.Bits);
    }
    Device.SetComDev(FSection.ReadString("COMDEV", "RTU"));
}

void TDeviceSettings::ApplyLine(TModbusLine& Line) {
    if (TSerialPortDriver* port = Line.SerialPort()) ApplySerialPort(*port);
    if (TTCP_UDPPort* port = Line.TcpPort()) ApplyTcpPort(*port);
    Line.Driver().SetReadSomethingAlways(Continuous());
}

void TDeviceSettings::ApplySerialPort(TSerialPortDriver& Port) {
    const std::string comPort = FSection.ReadString("COMPORT", DefaultComPort);
    try {
        Port.SetCOMPort(comPort);
    } catch (const Exception&) {
        Port.SetCOMPort(DefaultComPort);
        Refused("COMPORT \"" + comPort + "\" is not a serial port name; using " + DefaultComPort);
    }
    const TLineKeys keys = LineKeys(TModbusTransport::Serial);
    Port.SetBaundRate(keys.Baud);
    Port.SetDataBits(keys.Data);
    Port.SetStopBits(keys.Stop);
    Port.SetParity(keys.Parity);
}

// A host or port number the TCP port refuses keeps the default, and the operator is told.
void TDeviceSettings::ApplyTcpPort(TTCP_UDPPort& Port) {
    const std::string host = FSection.ReadString("MODBUS_IP_ADDR", DefaultHost);
    try {
        Port.SetHost(host);
    } catch (const Exception&) {
        Port.SetHost(DefaultHost);
        Refused("MODBUS_IP_ADDR \"" + host + "\" is not a host name or IPv4 address; using " +
                DefaultHost);
    }
    const int32_t port = FSection.ReadInteger("MODBUS_IP_PORT", DefaultTcpPort);
    try {
        Port.SetPort(port);
    } catch (const Exception&) {
        Port.SetPort(DefaultTcpPort);
        Refused("MODBUS_IP_PORT " + std::to_string(port) +
                " is not a port number (1 to 65535); using " + std::to_string(DefaultTcpPort));
    }
}

// A text that names no mode keeps continuous polling, and the operator is told.
bool TDeviceSettings::Continuous() {
    const std::string text = FSection.ReadString("MODBUS_POLL", "CONTINUOUS");
    const std::optional<TModbusPoll> poll = StrToModbusPoll(text);
    if (!poll) {
        Refused("MODBUS_POLL " + text + " is neither CONTINUOUS nor PERIOD; polling continuously");
    }
    return poll.value_or(TModbusPoll::Continuous) == TModbusPoll::Continuous;
}

// Many devices take fewer registers or bits per request than Modbus allows: the driver then
// reads in smaller blocks. A count outside the Modbus limit keeps the limit, and the operator is
// told.
uint32_t TDeviceSettings::ReadLimit(const std::string& Key, uint32_t Limit) {
    const int32_t count = FSection.ReadInteger(Key, static_cast<int32_t>(Limit));
    if (count >= 1 && static_cast<uint32_t>(count) <= Limit) return static_cast<uint32_t>(count);
    const std::string limit = std::to_string(Limit);
    Refused(Key + " " + std::to_string(count) + " is not a count of 1 to " + limit + "; using " +
            limit);
    return Limit;
}

void TDeviceSettings::ApplyLog(TModbusLine& Line) {
    try {
        Line.Port().SetLogActions(LineKeys(Line.Transport()).Log);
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
