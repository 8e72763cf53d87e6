// The serial and TCP lines as a plant sees them:
// - the largest register read that succeeds at 1200, 9600 and 115200 baud against a device that
//   sends its reply at the line's real pace (8E1; the port's Timeout is the usual 100 ms);
// - how long a lost line takes to be reported (a USB-serial adapter pulled: its pty removed; a
//   TCP device gone silent: its traffic dropped), and from its return to the first good value.
// The silent TCP loss needs a private network namespace (unshare); where none can be had that
// measurement is skipped.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mainthreadpump.h"
#include "modbusdevice.h"
#include "pacedrtudevice.h"
#include "ptypair.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plcblock.h"

namespace qorvil {
namespace {

using Clock = std::chrono::steady_clock;
using IO = TProtocolIOResult;

bool GPrivateNetwork = false;

std::unique_ptr<TPLCBlock> Block(TProtocolDriver& Driver, uint32_t Size, uint32_t Refresh) {
    auto block = std::make_unique<TPLCBlock>(nullptr);
    block->SetPLCStation(1);
    block->SetMemAddress(0);
    block->SetMemReadFunction(3);
    block->SetSize(Size);
    block->SetRefreshTime(Refresh);
    block->SetProtocolDriver(&Driver);
    return block;
}

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// --- largest read -------------------------------------------------------------------------------

// A read on demand; the scan's own first read of the new block may take the line first, so the
// time of a step is up to two reads.
bool ReadSucceeds(TModBusRTUDriver& Driver, uint32_t Size) {
    auto block = Block(Driver, Size, 600000);
    block->Read();
    return block->LastSyncReadStatus() == IO::ioOk && block->GetValue(Size - 1) == Size - 1;
}

void BM_LargestRegisterRead(benchmark::State& State) {
    const auto baud = static_cast<int32_t>(State.range(0));
    const TSerialBaudRate rate = baud == 1200   ? TSerialBaudRate::br1200
                                 : baud == 9600 ? TSerialBaudRate::br9600
                                                : TSerialBaudRate::br115200;
    test::TPtyPair line;
    test::TPacedRtuDevice device(line.PeerEnd(), baud, 11);
    TSerialPortDriver port(nullptr);
    port.SetCOMPort(line.PortEnd());
    port.SetBaundRate(rate);
    port.SetParity(TSerialParity::spEven);
    port.SetTimeout(100);
    port.SetWriteReadDelay(0);
    port.SetActive(true);
    TModBusRTUDriver driver;
    driver.SetCommPort(&port);
    for (auto _ : State) {
        // Largest first; halving towards the largest that works when it does not.
        uint32_t good = 0;
        uint32_t bad = 126;
        uint32_t size = 125;
        const auto start = Clock::now();
        while (bad - good > 1) {
            (ReadSucceeds(driver, size) ? good : bad) = size;
            size = (good + bad) / 2;
        }
        State.SetIterationTime(Seconds(Clock::now() - start));
        State.counters["largest_read_registers"] = good;
    }
    test::DrainMainThread();
}
BENCHMARK(BM_LargestRegisterRead)
    ->Arg(1200)
    ->Arg(9600)
    ->Arg(115200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- lost lines
// -----------------------------------------------------------------------------------

struct TLossEvents {
    void Lost(TObject*) {
        if (!LostAt) LostAt = Clock::now();
    }
    std::optional<Clock::time_point> LostAt;
};

// Waits (serving the main thread) until Done, at most Limit.
bool Until(const std::function<bool()>& Done, std::chrono::seconds Limit) {
    return test::PumpMainThreadUntil(Done, Limit);
}

void BM_SerialLineLossAndReturn(benchmark::State& State) {
    const auto dir = std::filesystem::temp_directory_path() / "qorvil-bench-line";
    std::filesystem::create_directories(dir);
    test::TPtyPair line((dir / "ttyUSB0").string());
    auto device = std::make_unique<test::TPacedRtuDevice>(line.PeerEnd(), 19200, 11);
    TSerialPortDriver port(nullptr);  // ReconnectInterval as it comes: 1000 ms
    port.SetAcceptAnyPortName(true);
    port.SetCOMPort(line.PortEnd());
    port.SetParity(TSerialParity::spEven);
    port.SetWriteReadDelay(0);
    TLossEvents events;
    port.OnCommPortDisconnected = {&events, &TLossEvents::Lost};
    port.SetActive(true);
    TModBusRTUDriver driver;
    driver.SetCommPort(&port);
    auto block = Block(driver, 10, 100);
    for (auto _ : State) {
        Until([&] { return block->GetValue(9) == 9; }, std::chrono::seconds(5));
        device.reset();
        const auto pulled = Clock::now();
        line.Unplug();
        Until([&] { return events.LostAt.has_value(); }, std::chrono::seconds(10));
        const auto lost = events.LostAt.value_or(Clock::now());
        const auto back = Clock::now();
        line.Replug();
        // Values of its own show that they come from the device that is back.
        device = std::make_unique<test::TPacedRtuDevice>(line.PeerEnd(), 19200, 11, 1000);
        Until([&] { return block->GetValue(9) == 1009; }, std::chrono::seconds(10));
        State.SetIterationTime(Seconds(Clock::now() - pulled));
        State.counters["loss_to_event_ms"] = Seconds(lost - pulled) * 1000;
        State.counters["return_to_value_ms"] = Seconds(Clock::now() - back) * 1000;
    }
    block.reset();
    test::DrainMainThread();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SerialLineLossAndReturn)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TcpDeviceVanishingSilently(benchmark::State& State) {
    if (!GPrivateNetwork) {
        State.SkipWithError("no private network namespace: the silent loss cannot be staged");
        return;
    }
    std::optional<test::TModbusDevice> device(test::TModbusDevice::Tcp());
    const int devicePort = device->Port();
    TTCP_UDPPort port(nullptr);  // ReconnectInterval as it comes: 5000 ms
    port.SetHost("localhost");
    port.SetPort(devicePort);
    port.SetTimeout(1000);
    TLossEvents events;
    port.OnCommPortDisconnected = {&events, &TLossEvents::Lost};
    port.SetActive(true);
    TModBusTCPDriver driver;
    driver.SetCommPort(&port);
    const auto idle = static_cast<bool>(State.range(0));
    // Idle: nothing is read once the first value is in; busy: read every 100 ms.
    auto block = Block(driver, 10, idle ? 600000 : 100);
    for (auto _ : State) {
        device->Set("hr", 9, 9);
        Until([&] { return block->GetValue(9) == 9; }, std::chrono::seconds(5));
        const auto pulled = Clock::now();
        // Power cut: every packet on the (private) loopback is dropped from now on, and the
        // device is gone without a word.
        if (std::system("ip link set lo down") != 0) State.SkipWithError("ip link failed");
        device.reset();
        Until([&] { return events.LostAt.has_value(); }, std::chrono::seconds(40));
        const auto lost = events.LostAt.value_or(Clock::now());
        // Power back: the device starts afresh on its port.
        if (std::system("ip link set lo up") != 0) State.SkipWithError("ip link failed");
        const auto back = Clock::now();
        device.emplace(test::TModbusDevice::Tcp(1000, devicePort));
        device->Set("hr", 9, 99);
        if (idle) {
            // Nothing is scanned: the first value is the one read on demand once reconnected.
            Until([&] { return port.ReallyActive(); }, std::chrono::seconds(20));
            block->Read();
        }
        Until([&] { return block->GetValue(9) == 99; }, std::chrono::seconds(20));
        State.SetIterationTime(Seconds(Clock::now() - pulled));
        State.counters["loss_to_event_ms"] = Seconds(lost - pulled) * 1000;
        State.counters["return_to_value_ms"] = Seconds(Clock::now() - back) * 1000;
    }
    block.reset();
    test::DrainMainThread();
}
BENCHMARK(BM_TcpDeviceVanishingSilently)
    ->ArgName("idle")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvil

namespace {

bool WriteFile(const char* Path, const std::string& Text) {
    std::ofstream file(Path);
    file << Text;
    file.close();
    return !file.fail();
}

// Before any thread exists: a user and network namespace of this process's own (mapped to root
// inside, so that `ip` may configure it), whose loopback the TCP measurement may take down
// without touching the machine's network.
bool EnterPrivateNetwork() {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    return WriteFile("/proc/self/setgroups", "deny") &&
           WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
           std::system("ip link set lo up") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    qorvil::GPrivateNetwork = EnterPrivateNetwork();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
