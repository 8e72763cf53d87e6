// Registering many tags with a driver whose device exchanges are slow: inside the bulk bracket
// the caller waits for at most one exchange in all; one at a time it waits for about one exchange
// per tag.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "memoryport.h"
#include "probetag.h"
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
BENCHMARK(BM_RegisterTagsInBulk)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5)
    ->UseRealTime();

void BM_RegisterTagsOneByOne(benchmark::State& state) {
    TSlowDevice device;
    auto tags = MakeTags(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        LinkAll(tags, &device.Driver);
        UnlinkAllUntimed(state, device, tags);
    }
}
BENCHMARK(BM_RegisterTagsOneByOne)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace qorvil
