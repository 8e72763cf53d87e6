/*
 * Table tests for the serial and Modbus settings conversions. Integers become baud rates, data
 * bits and stop bits with fixed fallbacks. Parity text must match exactly, poll mode ignores
 * letter case and returns an optional, and station numbers are checked against a range per
 * transport. Each row streams its input into the failure message so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "app/commsettings.h"

namespace qorvil {
namespace {

// Only the eleven listed rates map to themselves; 0, 14400, negatives and 230400 all fall back to
// br19200.
TEST(CommSettings, BaudRateTableAndItsFallback) {
    using enum TSerialBaudRate;
    const std::vector<std::pair<int32_t, TSerialBaudRate>> cases{
        {110, br110},       {300, br300},   {600, br600},     {1200, br1200},   {2400, br2400},
        {4800, br4800},     {9600, br9600}, {19200, br19200}, {38400, br38400}, {57600, br57600},
        {115200, br115200}, {0, br19200},   {14400, br19200}, {-9600, br19200}, {230400, br19200},
    };
    for (const auto& [baud, rate] : cases) EXPECT_EQ(IntToBaud(baud), rate) << baud;
}

// Any value outside 5 to 8, including 0 and negatives, gives db8.
TEST(CommSettings, DataBitsOutsideFiveToEightFallBackToEight) {
    using enum TSerialDataBits;
    const std::vector<std::pair<int32_t, TSerialDataBits>> cases{
        {5, db5}, {6, db6}, {7, db7}, {8, db8}, {4, db8}, {9, db8}, {0, db8}, {-7, db8},
    };
    for (const auto& [bits, value] : cases) EXPECT_EQ(IntToDataBits(bits), value) << bits;
}

// Any value other than 1 or 2 gives sb1.
TEST(CommSettings, StopBitsOutsideOneToTwoFallBackToOne) {
    using enum TSerialStopBits;
    const std::vector<std::pair<int32_t, TSerialStopBits>> cases{
        {1, sb1}, {2, sb2}, {0, sb1}, {3, sb1}, {-2, sb1},
    };
    for (const auto& [bits, value] : cases) EXPECT_EQ(IntToStopBits(bits), value) << bits;
}

// Only exact uppercase words match. Lowercase, mixed case, a trailing space, empty text and
// unknown words all give spNone, the same result as "NONE".
TEST(CommSettings, ParityTextIsExactAndCaseSensitive) {
    using enum TSerialParity;
    const std::vector<std::pair<const char*, TSerialParity>> cases{
        {"NONE", spNone}, {"ODD", spOdd},    {"EVEN", spEven}, {"even", spNone},
        {"Odd", spNone},  {"EVEN ", spNone}, {"", spNone},     {"MARK", spNone},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(StrToParity(text), value) << text;
}

// Case does not matter, but spaces are not trimmed and there are no prefix matches: "PERIOD " and
// "PERIODIC" give nullopt instead of a default.
TEST(CommSettings, PollModeInAnyLetterCaseOtherTextsNameNone) {
    using enum TModbusPoll;
    const std::vector<std::pair<const char*, std::optional<TModbusPoll>>> cases{
        {"CONTINUOUS", Continuous}, {"continuous", Continuous}, {"PERIOD", Period},
        {"Period", Period},         {"PERIOD ", std::nullopt},  {"", std::nullopt},
        {"PERIODIC", std::nullopt}, {"1", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(StrToModbusPoll(text), value) << text;
}

// Station 0 is taken by neither transport. Serial takes 1 to 247 and TCP takes 1 to 255, and both
// sides of the 247/248 and 255/256 limits are checked.
TEST(CommSettings, SerialLineTakesStationsUpTo247ModbusTcpUpTo255) {
    const struct {
        int32_t Station;
        bool Serial;
        bool Tcp;
    } cases[] = {
        {0, false, false},  {1, true, true},     {247, true, true},   {248, false, true},
        {255, false, true}, {256, false, false}, {257, false, false}, {-1, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StationTakenBy(c.Station, TModbusTransport::Serial), c.Serial) << c.Station;
        EXPECT_EQ(StationTakenBy(c.Station, TModbusTransport::Tcp), c.Tcp) << c.Station;
    }
}

}  // namespace
}  // namespace qorvil
