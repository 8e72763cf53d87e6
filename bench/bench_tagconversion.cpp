// Converting one 125-register block (the most one Modbus read returns) between 16-bit protocol
// words and tag elements, in both directions, for the common element types.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "scada/tags/tagconversion.h"

namespace qorvil {
namespace {

constexpr uint32_t BlockWords = 125;

TTagWordLayout WordLayout(TTagType Type, uint8_t ElementBits, bool SwapWords) {
    TTagWordLayout layout;
    layout.TagType = Type;
    layout.ProtocolTagType = TProtocolTagType::ptWord;
    layout.CurrentWordSize = ElementBits;
    layout.ProtocolWordSize = 16;
    layout.SwapWords = SwapWords;
    return layout;
}

// Register values spread over the whole 16-bit range.
TArrayOfDouble BlockOfWords() {
    TArrayOfDouble words(BlockWords);
    for (uint32_t i = 0; i < BlockWords; ++i) {
        words[i] = static_cast<double>((i * 40503u + 17u) & 0xFFFFu);
    }
    return words;
}

// Args: TTagType number, element bits, SwapWords.
void TagTypes(benchmark::internal::Benchmark* B) {
    B->ArgNames({"type", "bits", "swapwords"});
    B->Args({static_cast<int64_t>(TTagType::pttDefault), 16, 0});
    B->Args({static_cast<int64_t>(TTagType::pttWord), 16, 0});
    B->Args({static_cast<int64_t>(TTagType::pttSmallInt), 16, 0});
    B->Args({static_cast<int64_t>(TTagType::pttFloat), 32, 1});
    B->Args({static_cast<int64_t>(TTagType::pttDouble), 64, 0});
}

TTagWordLayout LayoutOf(const benchmark::State& State) {
    return WordLayout(static_cast<TTagType>(State.range(0)), static_cast<uint8_t>(State.range(1)),
                      State.range(2) != 0);
}

void BM_WordsToElements(benchmark::State& State) {
    const TTagWordLayout layout = LayoutOf(State);
    const TArrayOfDouble words = BlockOfWords();
    for (auto _ : State) {
        benchmark::DoNotOptimize(PLCValuesToTagValues(layout, words, 0));
    }
    State.SetItemsProcessed(State.iterations() * BlockWords);
}
BENCHMARK(BM_WordsToElements)->Apply(TagTypes);

void BM_ElementsToWords(benchmark::State& State) {
    const TTagWordLayout layout = LayoutOf(State);
    const TArrayOfDouble raw = BlockOfWords();
    // The elements that fill the block, as a tag holds them after reading it.
    const TArrayOfDouble elements = PLCValuesToTagValues(layout, raw, 0);
    for (auto _ : State) {
        benchmark::DoNotOptimize(TagValuesToPLCValues(layout, elements, 0, raw));
    }
    State.SetItemsProcessed(State.iterations() * BlockWords);
}
BENCHMARK(BM_ElementsToWords)->Apply(TagTypes);

}  // namespace
}  // namespace qorvil
