#pragma once
// The communication keys of a settings section applied to the lines and to the device on them:
// the serial line (COMPORT, BAUD, DATA, STOP, PAR, MODBUS_RTU_LOG), the TCP line (MODBUS_IP_ADDR,
// MODBUS_IP_PORT, MODBUS_TCP_LOG), how the drivers poll and how much they read at once
// (MODBUS_POLL, MODBUS_MAX_READ_REGISTERS, MODBUS_MAX_READ_BITS), the station (MODBUS_ID), the
// write function of the register lists (MODBUS_WRITE_FUNCTION) and the line switched on (COMDEV).
// [SETUP] gives them for the default device, each "[DEVICE name]" section for its device. A value
// a port or the device refuses never stops the program: the key's default is used instead, and
// the operator is told what was refused and what is used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commsettings.h"
#include "app/modbusdevice.h"
#include "app/modbusline.h"
#include "app/pagebridge.h"
#include "app/settingsfile.h"
#include "scada/modbus/modbusdriver.h"

namespace qorvil {

// Where the settings tell the operator of what they refused.
class ISettingsHost {
public:
    // A refused value, shown together with the others refused while the settings are applied.
    virtual void InformSettingRefused(const std::string& Text) = 0;
    // An error of the moment (a log file that cannot be opened).
    virtual void InformError(const std::string& Text) = 0;

protected:
    ~ISettingsHost() = default;
};

// The keys of a line that every device sharing it must give alike, as in effect after defaults.
struct TLineKeys {
    TSerialBaudRate Baud = TSerialBaudRate::br19200;
    TSerialDataBits Data = TSerialDataBits::db8;
    TSerialStopBits Stop = TSerialStopBits::sb1;
    TSerialParity Parity = TSerialParity::spEven;
    bool Continuous = true;
    bool Log = false;

    // The first key whose value differs on Transport's line; none when all agree.
    std::optional<std::string> FirstDifference(const TLineKeys& Other,
                                               TModbusTransport Transport) const;
};

class TDeviceSettings {
public:
    // Who names the section in what the operator is told ("DEVICE boiler: "); empty for [SETUP].
    TDeviceSettings(TSettingsSection Section, ISettingsHost& Host, std::string Who = {});

    // MODBUS_WRITE_FUNCTION: 16, or 6 for devices that take a single register only by function 6
    // (a value of two or four registers always goes with 16).
    int32_t WriteFunction();
    void ApplyWriteFunction(TPageBridge& Bridge) { Bridge.SetMemWriteFunction(WriteFunction()); }
    // MODBUS_ID, a station of Transport; of either (up to 255) when the device may switch.
    int32_t ModbusID(TModbusTransport Transport);
    void ApplyModbusID(TModbusDevice& Device) {
        Device.SetModbusID(ModbusID(TModbusTransport::Tcp));
    }
    // COMDEV of a named device: "TCP" or "RTU" in any letter case; none for any other text.
    std::optional<TModbusTransport> Transport() const;
    // MODBUS_MAX_READ_REGISTERS and MODBUS_MAX_READ_BITS.
    TReadLimits ReadLimits();
    // The keys of Transport's line as in effect; nothing is told of refused values.
    TLineKeys LineKeys(TModbusTransport Transport) const;

    // The lines' keys and the drivers' polling and read limits, then COMDEV switched on.
    void ApplyLines(TModbusLine& Serial, TModbusLine& Tcp, TModbusDevice& Device);
    // A named device's line: its port keys, without the log, and the polling.
    void ApplyLine(TModbusLine& Line);
    // MODBUS_RTU_LOG or MODBUS_TCP_LOG, to the line's log file. A log file that cannot be opened
    // leaves logging off; the program runs on without it.
    void ApplyLog(TModbusLine& Line);

    // Writes back what the operator may change while the program runs: COMDEV, COMPORT,
    // MODBUS_IP_ADDR and MODBUS_IP_PORT.
    static void Save(TSettingsFile& File, std::string_view Section, const TModbusDevice& Device,
                     const TModbusLine& Serial, const TModbusLine& Tcp);

private:
    void ApplySerialPort(TSerialPortDriver& Port);
    void ApplyTcpPort(TTCP_UDPPort& Port);
    // MODBUS_POLL: continuous unless it names PERIOD.
    bool Continuous();
    // The count Key names, 1 .. Limit; Limit when the key is missing or names another.
    uint32_t ReadLimit(const std::string& Key, uint32_t Limit);
    void Refused(const std::string& Text) { FHost.InformSettingRefused(FWho + Text); }

    const TSettingsSection FSection;
    ISettingsHost& FHost;
    const std::string FWho;
};

}  // namespace qorvil
