#pragma once
// The communication keys of a settings section applied to the lines and to the device on them:
// the serial line (COMPORT, BAUD, DATA, STOP, PAR, MODBUS_RTU_LOG), the TCP line (MODBUS_IP_ADDR,
// MODBUS_IP_PORT, MODBUS_TCP_LOG), how both drivers poll and how much they read at once
// (MODBUS_POLL, MODBUS_MAX_READ_REGISTERS, MODBUS_MAX_READ_BITS), the station (MODBUS_ID), the
// write function of the register lists (MODBUS_WRITE_FUNCTION) and the line switched on (COMDEV).
// A value a port or the device refuses never stops the program: the key's default is used
// instead, and the operator is told what was refused and what is used.

#include <string>
#include <string_view>

#include "app/modbusdevice.h"
#include "app/modbusline.h"
#include "app/pagebridge.h"
#include "app/settingsfile.h"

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

class TDeviceSettings {
public:
    TDeviceSettings(const TSettingsFile& File, std::string_view Section, ISettingsHost& Host);

    // MODBUS_WRITE_FUNCTION: 16, or 6 for devices that take a single register only by function 6
    // (a value of two or four registers always goes with 16).
    void ApplyWriteFunction(TPageBridge& Bridge);
    // MODBUS_ID.
    void ApplyModbusID(TModbusDevice& Device);
    // The lines' keys and the drivers' polling and read limits, then COMDEV switched on.
    void ApplyLines(TModbusLine& Serial, TModbusLine& Tcp, TModbusDevice& Device);

    // Writes back what the operator may change while the program runs: COMDEV, COMPORT,
    // MODBUS_IP_ADDR and MODBUS_IP_PORT.
    static void Save(TSettingsFile& File, std::string_view Section, const TModbusDevice& Device,
                     const TModbusLine& Serial, const TModbusLine& Tcp);

private:
    void ApplySerialPort(TSerialPortDriver& Port);
    void ApplyTcpPort(TTCP_UDPPort& Port);
    void ApplyPoll(TModbusLine& Serial, TModbusLine& Tcp);
    void ApplyReadLimits(TModbusLine& Serial, TModbusLine& Tcp);
    // The count Key names, 1 .. Limit; Limit when the key is missing or names another.
    uint32_t ReadLimit(const std::string& Key, uint32_t Limit);
    // A log file that cannot be opened leaves logging off; the program runs on without it.
    void ApplyLog(TCommPortDriver& Port, bool Log);

    const TSettingsFile& FFile;
    const std::string FSection;
    ISettingsHost& FHost;
};

}  // namespace qorvil
