#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "scada/plcmemorymanager.h"

namespace {

using qorvil::TDateTime;
using qorvil::TPLCMemoryManager;
using qorvil::TProtocolIOResult;

constexpr uint32_t TagCount = 10000;

// 10,000 single-register tags registering one after the other and then leaving again, as a page
// following that many registers would cause. Each new address rebuilds the blocks. Argument:
// MaxBlockItems (0 = no limit, 125 = the Modbus register areas).
void BM_RegisterThenRemoveOneByOne(benchmark::State& State) {
    for (auto _ : State) {
        TPLCMemoryManager m;
        m.SetBlockSize(static_cast<int32_t>(State.range(0)));
        for (uint32_t adr = 0; adr < TagCount; ++adr) {
            m.AddAddress(adr, 1, 1, 1000);
        }
        benchmark::DoNotOptimize(m.GetSize());
        for (uint32_t adr = 0; adr < TagCount; ++adr) {
            m.RemoveAddress(adr, 1, 1);
        }
        benchmark::DoNotOptimize(m.Blocks.data());
    }
    State.SetItemsProcessed(State.iterations() * TagCount * 2);
}
BENCHMARK(BM_RegisterThenRemoveOneByOne)->Arg(0)->Arg(125)->Unit(benchmark::kMillisecond);

// A tag read served from the image: one full Modbus register block.
void BM_GetValues125(benchmark::State& State) {
    constexpr uint32_t blockSize = 125;
    TPLCMemoryManager m;
    m.SetBlockSize(blockSize);
    m.AddAddress(0, blockSize, 1, 1000);
    m.SetValues(0, blockSize, 1, std::vector<double>(blockSize, 42.0), TProtocolIOResult::ioOk);

    std::vector<double> values(blockSize);
    TProtocolIOResult result = TProtocolIOResult::ioNone;
    TDateTime stamp = 0.0;
    for (auto _ : State) {
        benchmark::DoNotOptimize(m.GetValues(0, blockSize, 1, values, result, stamp));
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GetValues125);

}  // namespace
