// The Modbus TCP driver against the independent test device on loopback, next to a libmodbus
// client asking the same device the same thing: synchronous reads per second and CPU time per
// read (of the whole process, so the driver's own threads count too), and how many exchanges
// per second the scan loop makes when it polls all the time (ReadSomethingAlways); what a device
// sees while the driver follows six registers, polling continuously or once per refresh time, and
// the process's CPU meanwhile; fault answers on a silent device; CPU of an idle stack; and, side
// by side with libmodbus in one run, a 125-register block read and a one-register write with the
// driver's figures over the client's as ratios.
//
// Each benchmark has a device of its own: the device serves one client at a time.

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "modbusdevice.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plcblock.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {
namespace {

constexpr int32_t Station = 1;
constexpr int64_t ReadRequestBytes = 12;  // MBAP header and a five-byte read request

// The device, the port connected to it and the driver on the port.
struct TTcpStack {
    TTcpStack() {
        Port.SetHost("127.0.0.1");
        Port.SetPort(Device.Port());
        Port.SetTimeout(1000);
        Port.SetActive(true);
        if (!test::PumpMainThreadUntil([this] { return Port.ReallyActive(); })) {
            throw std::runtime_error("no connection to the device");
        }
        Driver.SetCommPort(&Port);
    }
    ~TTcpStack() {
        Tags.clear();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    TPLCTagNumber& AddTag(uint32_t ReadFunction, uint32_t Address, bool AutoRead,
                          TRefreshTime Refresh = 100) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        Configure(*tag, ReadFunction, Address, AutoRead, Refresh);
        Tags.push_back(std::move(tag));
        return *Tags.back();
    }

    // Its holding registers from Address on, as a block tag read on demand only.
    TPLCBlock& AddBlock(uint32_t Address, uint32_t Size) {
        Blocks.push_back(std::make_unique<TPLCBlock>(nullptr));
        TPLCBlock& block = *Blocks.back();
        block.SetSize(Size);
        Configure(block, 3, Address, false, 1000);
        return block;
    }

    // Lets go of the device, so that another client can have it, and takes it back.
    void Disconnect() {
        Port.SetActive(false);
        test::PumpMainThreadUntil([this] { return !Port.ReallyActive(); });
    }
    bool Reconnect() {
        Port.SetActive(true);
        return test::PumpMainThreadUntil([this] { return Port.ReallyActive(); });
    }

    test::TModbusDevice Device = test::TModbusDevice::Tcp();
    TTCP_UDPPort Port{nullptr};
    TModBusTCPDriver Driver;
    std::vector<std::unique_ptr<TPLCTagNumber>> Tags;
    std::vector<std::unique_ptr<TPLCBlock>> Blocks;

private:
    void Configure(TPLCTag& Tag, uint32_t ReadFunction, uint32_t Address, bool AutoRead,
                   TRefreshTime Refresh) {
        Tag.SetAutoRead(AutoRead);
        Tag.SetPLCStation(Station);
        Tag.SetMemAddress(Address);
        Tag.SetMemReadFunction(ReadFunction);
        Tag.SetRefreshTime(Refresh);
        Tag.SetProtocolDriver(&Driver);
    }
};

using TModbusClient = std::unique_ptr<modbus_t, void (*)(modbus_t*)>;

// A libmodbus client connected to the device on Port as station Station; empty when it cannot
// connect.
TModbusClient ConnectClient(int Port) {
    TModbusClient client(modbus_new_tcp("127.0.0.1", Port), [](modbus_t* C) {
        modbus_close(C);
        modbus_free(C);
    });
    if (!client || modbus_connect(client.get()) != 0) return {nullptr, client.get_deleter()};
    modbus_set_slave(client.get(), Station);
    return client;
}

double CPUSeconds(clockid_t Clock) {
    timespec now{};
    clock_gettime(Clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ProcessCPUSeconds() { return CPUSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCPUSeconds() { return CPUSeconds(CLOCK_THREAD_CPUTIME_ID); }

// Plays the main thread for Duration, as the program's event loop would: sleeping until a call
// is queued, so that the process's CPU is the stack's own.
void ServeMainThreadFor(std::chrono::milliseconds Duration) {
    const auto end = std::chrono::steady_clock::now() + Duration;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        CheckSynchronize(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    }
}

// Wall seconds and process CPU seconds of a measured stretch.
class TStretch {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    }
    double CPUPercent() const { return (ProcessCPUSeconds() - FCPUStart) * 100 / Seconds(); }

private:
    std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
    double FCPUStart = ProcessCPUSeconds();
};

// --- side by side with libmodbus ------------------------------------------------------------
//
// The driver and a libmodbus client take turns on one device (it serves one client at a time):
// in every round (one iteration) the driver makes ExchangesPerTurn exchanges, lets go of the
// connection, and the client makes as many. Per side: exchanges per second and CPU per exchange,
// of the whole process (the driver's own threads count; the device is a process of its own) and
// of the calling thread alone. The ratios are the driver's figure over the client's: cpu_ratio
// below 1 means the driver spends less CPU per exchange, rate_ratio above 1 that it makes more
// exchanges per second.

constexpr int64_t ExchangesPerTurn = 500;

// What one side spent on its turns.
struct TSideFigures {
    double Wall = 0;
    double ProcessCPU = 0;
    double ThreadCPU = 0;
    int64_t Exchanges = 0;

    // Runs Count exchanges, One() making one; false when one failed.
    template <class TOne>
    bool Run(int64_t Count, TOne One) {
        const auto start = std::chrono::steady_clock::now();
        const double processStart = ProcessCPUSeconds();
        const double threadStart = ThreadCPUSeconds();
        bool allDone = true;
        for (int64_t i = 0; i < Count; ++i) allDone &= One(i);
        ThreadCPU += ThreadCPUSeconds() - threadStart;
        ProcessCPU += ProcessCPUSeconds() - processStart;
        Wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Exchanges += Count;
        return allDone;
    }
    double PerSecond() const { return Wall > 0 ? static_cast<double>(Exchanges) / Wall : 0; }
    double ProcessMicroseconds() const { return ProcessCPU * 1e6 / static_cast<double>(Exchanges); }
    double ThreadMicroseconds() const { return ThreadCPU * 1e6 / static_cast<double>(Exchanges); }
};

void ReportSideBySide(benchmark::State& State, const TSideFigures& Driver,
                      const TSideFigures& Client) {
    if (Driver.Exchanges == 0 || Client.Exchanges == 0) return;
    State.counters["driver_per_s"] = Driver.PerSecond();
    State.counters["libmodbus_per_s"] = Client.PerSecond();
    State.counters["driver_cpu_us"] = Driver.ProcessMicroseconds();
    State.counters["libmodbus_cpu_us"] = Client.ProcessMicroseconds();
    State.counters["cpu_ratio"] = Driver.ProcessMicroseconds() / Client.ProcessMicroseconds();
    State.counters["thread_cpu_ratio"] = Driver.ThreadMicroseconds() / Client.ThreadMicroseconds();
    State.counters["rate_ratio"] = Driver.PerSecond() / Client.PerSecond();
}

// Rounds of DriverOne(i) and ClientOne(client, i) turns on the stack's device.
template <class TDriverOne, class TClientOne>
void SideBySide(benchmark::State& State, TTcpStack& Stack, TDriverOne DriverOne,
                TClientOne ClientOne) {
    TSideFigures driver;
    TSideFigures client;
    // A first exchange each, outside the figures: connections and first-use costs.
    bool allDone = DriverOne(0);
    for (auto _ : State) {
        allDone &= driver.Run(ExchangesPerTurn, DriverOne);
        Stack.Disconnect();
        TModbusClient modbus = ConnectClient(Stack.Device.Port());
        if (!modbus) {
            State.SkipWithError("the libmodbus client cannot connect");
            return;
        }
        allDone &= client.Run(ExchangesPerTurn, [&](int64_t I) { return ClientOne(*modbus, I); });
        modbus.reset();
        if (!Stack.Reconnect()) {
            State.SkipWithError("no connection to the device");
            return;
        }
    }
    if (!allDone) State.SkipWithError("an exchange failed");
    ReportSideBySide(State, driver, client);
}

constexpr uint32_t BlockRegisters = 125;

// A 125-register block read with a block tag's Read(), and the same read by libmodbus.
void BM_SideBySideRead125Registers(benchmark::State& State) {
    TTcpStack stack;
    for (uint32_t i = 0; i < BlockRegisters; ++i) stack.Device.Set("hr", static_cast<int>(i), i);
    TPLCBlock& block = stack.AddBlock(0, BlockRegisters);
    std::vector<uint16_t> registers(BlockRegisters);
    SideBySide(
        State, stack,
        [&](int64_t) {
            block.Read();
            return block.LastSyncReadStatus() == TProtocolIOResult::ioOk &&
                   block.GetValue(BlockRegisters - 1) == BlockRegisters - 1;
        },
        [&](modbus_t& Client, int64_t) {
            return modbus_read_registers(&Client, 0, BlockRegisters, registers.data()) ==
                       static_cast<int>(BlockRegisters) &&
                   registers.back() == BlockRegisters - 1;
        });
}
BENCHMARK(BM_SideBySideRead125Registers)->Unit(benchmark::kMillisecond)->Iterations(20);

// One holding register written (function 6) by a numeric tag with synchronous writes, and the
// same write by libmodbus; each writes a value of its own so that the device shows who wrote
// last.
void BM_SideBySideWriteOneRegister(benchmark::State& State) {
    TTcpStack stack;
    TPLCTagNumber& tag = stack.AddTag(3, 0, false);
    tag.SetMemWriteFunction(6);
    tag.SetSyncWrites(true);
    SideBySide(
        State, stack,
        [&](int64_t I) {
            tag.SetValue(static_cast<double>(I & 0x7FFF));
            return tag.LastSyncWriteStatus() == TProtocolIOResult::ioOk;
        },
        [&](modbus_t& Client, int64_t I) {
            return modbus_write_register(&Client, 0, static_cast<uint16_t>(0x8000 | I)) == 1;
        });
    if (stack.Device.Get("hr", 0) != (0x8000 | (ExchangesPerTurn - 1))) {
        State.SkipWithError("the device does not hold the last value written");
    }
}
BENCHMARK(BM_SideBySideWriteOneRegister)->Unit(benchmark::kMillisecond)->Iterations(20);

// One holding register read with a numeric tag's Read(): encode, exchange, decode, image, tag.
void BM_DriverSyncRead(benchmark::State& State) {
    TTcpStack stack;
    stack.Device.Set("hr", 0, 1234);
    TPLCTagNumber& tag = stack.AddTag(3, 0, false);
    for (auto _ : State) tag.Read();
    if (tag.LastSyncReadStatus() != TProtocolIOResult::ioOk || tag.Value() != 1234) {
        State.SkipWithError("a read failed");
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_DriverSyncRead)->MeasureProcessCPUTime()->UseRealTime();

// The same read by a libmodbus client.
void BM_LibmodbusClientRead(benchmark::State& State) {
    test::TModbusDevice device = test::TModbusDevice::Tcp();
    device.Set("hr", 0, 1234);
    TModbusClient client = ConnectClient(device.Port());
    if (!client) {
        State.SkipWithError("no connection to the device");
        return;
    }
    uint16_t value = 0;
    bool allRead = true;
    for (auto _ : State) {
        allRead &= modbus_read_registers(client.get(), 0, 1, &value) == 1;
    }
    if (!allRead || value != 1234) State.SkipWithError("a read failed");
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_LibmodbusClientRead)->MeasureProcessCPUTime()->UseRealTime();

// The scan thread polling four blocks without pause (ReadSomethingAlways, the Modbus default) while
// the main thread takes the tags' updates; each iteration is 100 ms of scanning.
void BM_ScanLoopWithReadSomethingAlways(benchmark::State& State) {
    TTcpStack stack;
    stack.AddTag(3, 0, true);
    stack.AddTag(3, 100, true);
    stack.AddTag(4, 0, true);
    stack.AddTag(1, 0, true);
    // The first exchanges are under way before the measured part begins.
    test::PumpMainThreadUntil([&] { return stack.Port.TXBytes() >= 4 * ReadRequestBytes; });

    const int64_t sentBefore = stack.Port.TXBytes();
    const double cpuBefore = ProcessCPUSeconds();
    for (auto _ : State) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        test::PumpMainThreadUntil([&] { return std::chrono::steady_clock::now() >= end; });
    }
    const double cpu = ProcessCPUSeconds() - cpuBefore;
    const auto exchanges = static_cast<double>(stack.Port.TXBytes() - sentBefore) /
                           static_cast<double>(ReadRequestBytes);
    State.counters["exchanges"] = benchmark::Counter(exchanges, benchmark::Counter::kIsRate);
    State.counters["cpu_us_per_exchange"] = exchanges > 0 ? cpu * 1e6 / exchanges : 0;
}
BENCHMARK(BM_ScanLoopWithReadSomethingAlways)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// What the device sees while the driver follows six registers of one block refreshed once a
// second, as the page's registers are: polling continuously (argument 1, ReadSomethingAlways, the
// default) or once per refresh time (0, MODBUS_POLL=PERIOD). Each iteration is one second.
void BM_FollowSixRegisters(benchmark::State& State) {
    TTcpStack stack;
    stack.Driver.SetReadSomethingAlways(State.range(0) != 0);
    for (uint32_t address = 0; address < 6; ++address) stack.AddTag(3, address, true, 1000);
    test::PumpMainThreadUntil([&] { return stack.Tags.front()->CommReadsOK() > 0; });

    const long requestsBefore = stack.Device.Requests();
    const TStretch stretch;
    for (auto _ : State) ServeMainThreadFor(std::chrono::seconds(1));
    const double seconds = stretch.Seconds();
    State.counters["device_requests_per_s"] =
        static_cast<double>(stack.Device.Requests() - requestsBefore) / seconds;
    State.counters["cpu_percent_of_a_core"] = stretch.CPUPercent();
}
BENCHMARK(BM_FollowSixRegisters)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Fault answers the tags get while a device that stopped answering is polled: 100 registers
// refreshed once a second, a port time-out of a second. Each iteration is one second.
void BM_SilentDeviceFaultAnswers(benchmark::State& State) {
    TTcpStack stack;
    for (uint32_t address = 0; address < 100; ++address) stack.AddTag(3, address, true, 1000);
    test::PumpMainThreadUntil([&] { return stack.Tags.back()->CommReadsOK() > 0; });
    stack.Device.SetSilent(true);
    test::PumpMainThreadUntil([&] { return stack.Tags.back()->CommReadErrors() > 0; });

    auto faults = [&stack] {
        uint64_t sum = 0;
        for (const auto& tag : stack.Tags) sum += tag->CommReadErrors();
        return sum;
    };
    const uint64_t faultsBefore = faults();
    const TStretch stretch;
    for (auto _ : State) ServeMainThreadFor(std::chrono::seconds(1));
    const double seconds = stretch.Seconds();
    State.counters["fault_answers_per_s"] = static_cast<double>(faults() - faultsBefore) / seconds;
    State.counters["cpu_percent_of_a_core"] = stretch.CPUPercent();
    stack.Device.SetSilent(false);
}
BENCHMARK(BM_SilentDeviceFaultAnswers)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The field stack with the TCP port open and no tag: nothing to read, nothing to deliver. Each
// iteration is one second.
void BM_IdleOpenPortNoTag(benchmark::State& State) {
    TTcpStack stack;
    ServeMainThreadFor(std::chrono::milliseconds(100));  // the connection's events are through
    const TStretch stretch;
    for (auto _ : State) ServeMainThreadFor(std::chrono::seconds(1));
    State.counters["cpu_percent_of_a_core"] = stretch.CPUPercent();
    State.counters["device_requests"] = static_cast<double>(stack.Device.Requests());
}
BENCHMARK(BM_IdleOpenPortNoTag)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace qorvil
