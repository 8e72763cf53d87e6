/*
 * Turns settings-file numbers and text into the serial port's enums, the poll mode and a station
 * check, each by plain comparison with no state kept between calls.
 */
#include "app/commsettings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qorvil {

// Scans the eleven pairs in order and answers the first whose speed equals Baud exactly; 19201
// matches none and falls through to br19200.
TSerialBaudRate IntToBaud(int32_t Baud) {
    using enum TSerialBaudRate;
    static constexpr std::array<std::pair<int32_t, TSerialBaudRate>, 11> Rates{{
        {110, br110},
        {300, br300},
        {600, br600},
        {1200, br1200},
        {2400, br2400},
        {4800, br4800},
        {9600, br9600},
        {19200, br19200},
        {38400, br38400},
        {57600, br57600},
        {115200, br115200},
    }};
    for (const auto& [speed, rate] : Rates) {
        if (speed == Baud) return rate;
    }
    return br19200;
}

// Outside 5 .. 8 the line keeps the port's usual 8 data bits rather than some other width.
TSerialDataBits IntToDataBits(int32_t DataBits) {
    switch (DataBits) {
        case 5:
            return TSerialDataBits::db5;
        case 6:
            return TSerialDataBits::db6;
        case 7:
            return TSerialDataBits::db7;
        default:
            return TSerialDataBits::db8;
    }
}

// Anything but 2 is the port's usual single stop bit.
TSerialStopBits IntToStopBits(int32_t StopBits) {
    return StopBits == 2 ? TSerialStopBits::sb2 : TSerialStopBits::sb1;
}

TSerialParity StrToParity(std::string_view Parity) {
    // Compared byte for byte, so "odd" or " ODD" gives spNone.
    if (Parity == "ODD") return TSerialParity::spOdd;
    if (Parity == "EVEN") return TSerialParity::spEven;
    return TSerialParity::spNone;
}

namespace {

bool SameTextAscii(std::string_view A, std::string_view B) {
    // std::ranges::equal answers false when the lengths differ, so "PERIODIC" never matches
    // "PERIOD"; toupper gets unsigned char values so bytes above 127 stay defined.
    return std::ranges::equal(A, B, [](char X, char Y) {
        return std::toupper(static_cast<unsigned char>(X)) ==
               std::toupper(static_cast<unsigned char>(Y));
    });
}

}  // namespace

std::optional<TModbusPoll> StrToModbusPoll(std::string_view Poll) {
    if (SameTextAscii(Poll, "CONTINUOUS")) return TModbusPoll::Continuous;
    if (SameTextAscii(Poll, "PERIOD")) return TModbusPoll::Period;
    return std::nullopt;
}

bool StationTakenBy(int32_t Station, TModbusTransport Transport) {
    constexpr int32_t LastSerialStation = 247;
    constexpr int32_t LastTcpUnit = 255;
    // Station 248 gives false on Serial (last 247) but true on Tcp (last 255); 0 and negatives are
    // refused by both.
    const int32_t last = Transport == TModbusTransport::Serial ? LastSerialStation : LastTcpUnit;
    return Station >= 1 && Station <= last;
}

}  // namespace qorvil
