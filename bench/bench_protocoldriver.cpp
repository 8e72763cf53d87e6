// The driver framework under load: registering many tags with a driver whose device exchanges are
// slow (inside the bulk bracket the caller waits for at most one exchange in all), and one
// cyclic-update pass over many numeric tags (collection in the update thread plus delivery in the
// main thread).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/mainthread.h"
#include "memoryport.h"
#include "probetag.h"
#include "scada/tags/plctagnumber.h"
#include "testdriver.h"

namespace qorvil {
namespace {

constexpr auto ExchangeTime = std::chrono::milliseconds(50);

struct TSlowDevice {
    TSlowDevice() {
        Port.SetOnWrite([] { std::this_thread::sleep_for(ExchangeTime); });
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
    }
    test::TMemoryPort Port;
    test::TTestDriver Driver;
};

std::vector<std::unique_ptr<test::TProbeTag>> MakeTags(int Count) {
    std::vector<std::unique_ptr<test::TProbeTag>> tags;
    for (int i = 0; i < Count; ++i) {
        tags.push_back(std::make_unique<test::TProbeTag>());
        tags.back()->SetMemAddress(static_cast<uint32_t>(i));
    }
    return tags;
}

void LinkAll(std::vector<std::unique_ptr<test::TProbeTag>>& Tags, TProtocolDriver* Driver) {
    for (auto& tag : Tags) tag->SetProtocolDriver(Driver);
}

void UnlinkAllUntimed(benchmark::State& State, TSlowDevice& Device,
                      std::vector<std::unique_ptr<test::TProbeTag>>& Tags) {
    State.PauseTiming();
    {
        TProtocolDriver::TMultipleTagsUpdate bulk(Device.Driver);
        LinkAll(Tags, nullptr);
    }
    State.ResumeTiming();
}

void BM_RegisterTagsInBulk(benchmark::State& state) {
    TSlowDevice device;
    auto tags = MakeTags(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        {
            TProtocolDriver::TMultipleTagsUpdate bulk(device.Driver);
            LinkAll(tags, &device.Driver);
        }
        UnlinkAllUntimed(state, device, tags);
    }
}
BENCHMARK(BM_RegisterTagsInBulk)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_RegisterTagsOneByOne(benchmark::State& state) {
    TSlowDevice device;
    auto tags = MakeTags(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        LinkAll(tags, &device.Driver);
        UnlinkAllUntimed(state, device, tags);
    }
}
BENCHMARK(BM_RegisterTagsOneByOne)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Every tag is due in every pass (1 ms period). A probe tag registered last tells when a pass has
// been delivered; one benchmark iteration is one pass, the update thread's pause between passes
// (at least 1 ms) included. "delivery_ms" is the driver's own average of the main-thread part.
// The stand-in driver refreshes its whole cache, a map walk over every word, in each scan step;
// it takes one step per 100 ms, as a device read of its own would, so that its walk does not
// take a core from the pass being measured.
void BM_CyclicUpdatePass(benchmark::State& state) {
    test::TMemoryPort port;
    port.SetActive(true);
    test::TTestDriver driver;
    driver.SetScanPause(100);
    driver.SetCommPort(&port);
    const auto count = static_cast<int32_t>(state.range(0));
    for (int32_t a = 0; a < count; ++a) driver.SetDeviceWord(a, a);

    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    test::TProbeTag sentinel;
    {
        TProtocolDriver::TMultipleTagsUpdate bulk(driver);
        for (int32_t a = 0; a < count; ++a) {
            tags.push_back(std::make_unique<TPLCTagNumber>(nullptr));
            tags.back()->SetMemAddress(static_cast<uint32_t>(a));
            tags.back()->SetRefreshTime(1);
            tags.back()->SetProtocolDriver(&driver);
        }
        sentinel.SetRefreshTime(1);
        sentinel.SetMemAddress(0);
        sentinel.SetProtocolDriver(&driver);
    }
    for (auto _ : state) {
        sentinel.Answers.clear();
        while (sentinel.Answers.empty()) CheckSynchronize(std::chrono::milliseconds(1));
    }
    state.counters["delivery_ms"] = driver.AvgTagUpdateTime();
    {
        TProtocolDriver::TMultipleTagsUpdate bulk(driver);
        sentinel.SetProtocolDriver(nullptr);
        tags.clear();
    }
}
// The CPU column is the whole process's: the collection in the update thread and the delivery in
// the main thread, which on a loaded machine tells the cost of a pass better than the clock.
BENCHMARK(BM_CyclicUpdatePass)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace qorvil
