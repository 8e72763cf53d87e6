#pragma once
// The serial line settings of the settings file ("BAUD", "DATA", "STOP", "PAR") mapped to the
// serial port's settings. A value outside a table gives the port's usual setting instead. Also
// the way the Modbus drivers poll the device ("MODBUS_POLL") and the stations each way of
// reaching the device takes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "scada/ports/serialport.h"

namespace qorvil {

// 110, 300, ..., 115200 to the rate of that speed; any other number gives br19200.
TSerialBaudRate IntToBaud(int32_t Baud);
// 5 to 8; any other number gives db8.
TSerialDataBits IntToDataBits(int32_t DataBits);
// 1 or 2; any other number gives sb1.
TSerialStopBits IntToStopBits(int32_t StopBits);
// "NONE", "ODD", "EVEN" exactly (case matters); any other text gives spNone.
TSerialParity StrToParity(std::string_view Parity);

// How the Modbus drivers poll: continuously (paced), or each block once per its refresh time.
enum class TModbusPoll { Continuous, Period };
// "CONTINUOUS" or "PERIOD", in any letter case; none for any other text.
std::optional<TModbusPoll> StrToModbusPoll(std::string_view Poll);

// How the device is reached: Modbus RTU on a serial line or Modbus TCP.
enum class TModbusTransport { Serial, Tcp };
// A serial line takes stations 1 to 247: 0 would reach every device on the line at once
// (a broadcast) and 248 to 255 are reserved there. A Modbus TCP unit id may also be 248 to 255
// (gateways use them).
bool StationTakenBy(int32_t Station, TModbusTransport Transport);

}  // namespace qorvil
