// One RS-485 line that three stations share, polled continuously, 20 holding registers followed
// on each: how often the working stations' blocks are read while one station is silent,
// against the same line with the silent station removed. The line is a pty pair whose device
// sends its replies at the pace of 19200 baud, 8N1; the port waits 100 ms per read, as the
// program's serial line does. Run with the driver's back-off from silent stations on (what the
// program does on a shared line) and off (a driver of one device).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "mainthreadpump.h"
#include "pacedrtudevice.h"
#include "ptypair.h"
#include "scada/modbus/modbusserial.h"
#include "scada/ports/serialport.h"
#include "scada/tags/plcblock.h"

namespace qorvil {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t Registers = 20;
constexpr uint8_t SilentStation = 3;
// Long enough for several tries of the silent station at the program's retry period (5 s).
constexpr auto Window = std::chrono::seconds(20);

// Serves the main thread, where the blocks take their values, for Length.
void ServeMainThreadFor(Clock::duration Length) {
    const auto end = Clock::now() + Length;
    test::PumpMainThreadUntil(
        [&] { return Clock::now() >= end; },
        std::chrono::duration_cast<std::chrono::milliseconds>(Length) + std::chrono::seconds(1));
}

std::unique_ptr<TPLCBlock> Block(TProtocolDriver& Driver, uint32_t Station) {
    auto block = std::make_unique<TPLCBlock>(nullptr);
    block->SetPLCStation(Station);
    block->SetMemAddress(0);
    block->SetMemReadFunction(3);
    block->SetSize(Registers);
    block->SetRefreshTime(100);
    block->SetProtocolDriver(&Driver);
    return block;
}

// Reads per second of stations 1 and 2 together, over the window; with the silent station on
// the line when WithSilent.
double WorkingReadsPerSecond(bool WithSilent, bool BackOff) {
    test::TPtyPair line;
    test::TPacedRtuDevice device(line.PeerEnd(), 19200, 10);
    device.SetSilent(SilentStation, true);
    TSerialPortDriver port(nullptr);
    port.SetCOMPort(line.PortEnd());  // 19200 8N1
    port.SetTimeout(100);
    port.SetWriteReadDelay(0);
    port.SetActive(true);
    TModBusRTUDriver driver;
    driver.SetReadSomethingAlways(true);
    driver.SetBackOffSilentStations(BackOff);
    driver.SetCommPort(&port);
    std::vector<std::unique_ptr<TPLCBlock>> blocks;
    for (const uint32_t station : {1U, 2U}) blocks.push_back(Block(driver, station));
    if (WithSilent) blocks.push_back(Block(driver, SilentStation));

    // The first reads, and with a silent station its first three time-outs, are over.
    ServeMainThreadFor(std::chrono::seconds(2));
    const auto working = [&] { return device.RequestsFor(1) + device.RequestsFor(2); };
    const size_t before = working();
    const auto start = Clock::now();
    ServeMainThreadFor(Window);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = static_cast<double>(working() - before) / seconds;
    blocks.clear();
    driver.SetCommPort(nullptr);
    test::DrainMainThread();
    return rate;
}

void BM_SilentStationOnASharedLine(benchmark::State& State) {
    const bool backOff = State.range(0) != 0;
    for (auto _ : State) {
        const auto start = Clock::now();
        const double alone = WorkingReadsPerSecond(false, backOff);
        const double beside = WorkingReadsPerSecond(true, backOff);
        State.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        State.counters["reads_per_s_without_silent"] = alone;
        State.counters["reads_per_s_with_silent"] = beside;
        State.counters["share_percent"] = alone > 0 ? 100 * beside / alone : 0;
    }
}
BENCHMARK(BM_SilentStationOnASharedLine)
    ->ArgName("backoff")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qorvil
