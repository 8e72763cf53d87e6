#pragma once
// The Modbus driver's reply path under fuzzing, shared by the TCP and the RTU target. Each input
// chooses one request, which the real driver encodes and exchanges through a port in memory; the
// rest of the input is what the device answers, and once it is spent the line is silent at once
// (no time-out is waited for). After every input the memory image must still hold only values a
// Modbus device can have, and a request that failed must have left its values and stamps alone.
//
// Layout of an input (missing bytes count as 0):
//   byte 0     bits 0-3 the request, modulo 10: read 1, 2, 3, 4, 7, 8, write 5, 6, 15, 16;
//              bits 4-5 the station: 247, 1, 0 (refused: no broadcast is sent) or 2 (one the
//              image does not hold);
//              bit 6 the request's write fails on the port
//   bytes 1-2  first address, high byte first
//   bytes 3-4  quantity read or written, high byte first
//   bytes 5-6  the first value a write sends, as a signed 16-bit number; the next ones count up
//   the rest   the reply bytes, in the order the device sends them
//
// The image of stations 247 and 1 holds, in each of the four areas, the addresses 0 .. 15,
// 100 .. 103 and 65532 .. 65535; they are never due for a scan, so every exchange is the input's.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "memoryport.h"
#include "scada/modbus/modbusdriver.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil::fuzz {

// One address of the image as it stood: its value, and its block's bounds and stamp.
struct TSlot {
    int32_t Station = 0;
    int32_t Function = 0;
    int32_t BlockStart = 0;
    int32_t BlockEnd = 0;
    uint32_t Address = 0;
    double Value = 0;
    TDateTime LastUpdate = 0;
};

class TReplyHarness {
public:
    // Driver is linked to the harness's port; BeforeRequest runs before every request (the TCP
    // target fixes the transaction identifier there, so that seeds can answer it).
    TReplyHarness(std::unique_ptr<TModBusDriver> Driver, std::function<void()> BeforeRequest);
    ~TReplyHarness();
    TReplyHarness(const TReplyHarness&) = delete;
    TReplyHarness& operator=(const TReplyHarness&) = delete;

    // Runs one input; aborts with a message when an invariant breaks.
    void Run(std::span<const uint8_t> Input);

private:
    test::TMemoryPort FPort;
    std::unique_ptr<TModBusDriver> FDriver;
    std::function<void()> FBeforeRequest;
    std::vector<std::unique_ptr<TPLCTagNumber>> FTags;
    // The image before and after the input's request; kept to spare allocations.
    std::vector<TSlot> FBefore;
    std::vector<TSlot> FAfter;
};

}  // namespace qorvil::fuzz
