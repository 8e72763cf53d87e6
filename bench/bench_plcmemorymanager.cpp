#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "scada/driver/plcmemorymanager.h"

namespace {

using qorvil::TDateTime;
using qorvil::TPLCMemoryManager;
using qorvil::TProtocolIOResult;

constexpr uint32_t TagCount = 10000;

// 10,000 single-register tags registering one after the other, as a page following that many
// registers causes, and leaving again. Only the blocks a change reaches are regrouped, so adding
// at the end and dropping the last cost little; dropping the first of a long run of item-limited
// blocks moves every block boundary after it, each block moving in place. The register list
// drops its tags inside a bulk bracket (the deferred case), which regroups once. Argument:
// MaxBlockItems (0 = no limit, 125 = as many as a Modbus register request reads).
enum class TRemoval { LastFirst, FirstFirst, FirstFirstDeferred };

// Tag i on address i * Stride.
void RegisterAll(TPLCMemoryManager& M, uint32_t Stride = 1) {
    for (uint32_t i = 0; i < TagCount; ++i) M.AddAddress(i * Stride, 1, 1, 1000);
}

void BM_RegisterOneByOne(benchmark::State& State) {
    for (auto _ : State) {
        TPLCMemoryManager m;
        m.SetBlockSize(static_cast<int32_t>(State.range(0)));
        RegisterAll(m);
        benchmark::DoNotOptimize(m.Blocks.data());
    }
    State.SetItemsProcessed(State.iterations() * TagCount);
}
BENCHMARK(BM_RegisterOneByOne)->Arg(0)->Arg(125)->Unit(benchmark::kMillisecond);

// Second argument, where given: the distance between the tags' addresses (2 = every second
// address, holes the blocks bridge).
template <TRemoval Order>
void BM_RemoveOneByOne(benchmark::State& State) {
    const auto stride = static_cast<uint32_t>(State.range(1));
    for (auto _ : State) {
        State.PauseTiming();
        TPLCMemoryManager m;
        m.SetBlockSize(static_cast<int32_t>(State.range(0)));
        RegisterAll(m, stride);
        State.ResumeTiming();
        if (Order == TRemoval::FirstFirstDeferred) m.DeferRegrouping();
        for (uint32_t i = 0; i < TagCount; ++i) {
            m.RemoveAddress((Order == TRemoval::LastFirst ? TagCount - 1 - i : i) * stride, 1, 1);
        }
        if (Order == TRemoval::FirstFirstDeferred) m.RegroupDeferred();
        benchmark::DoNotOptimize(m.Blocks.data());
    }
    State.SetItemsProcessed(State.iterations() * TagCount);
}
BENCHMARK(BM_RemoveOneByOne<TRemoval::LastFirst>)
    ->Args({0, 1})
    ->Args({125, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveOneByOne<TRemoval::FirstFirstDeferred>)
    ->Args({0, 1})
    ->Args({125, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveOneByOne<TRemoval::FirstFirst>)
    ->Args({0, 1})
    ->Args({125, 1})
    ->Args({125, 2})
    ->Unit(benchmark::kMillisecond);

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
