// Frame analyser: the per-macroblock sums kernel alone, and whole pictures
// (padding copy plus statistics) at CIF and 720x576.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "frame_analyser.h"
#include "platform/cpu.h"

namespace mpeg1enc {
namespace {

// The functions may use instructions this CPU lacks, so a caller must test available before
// calling fn or finish.
struct KernelChoice {
    const char* name;
    MacroblockSumsFn fn;
    BlockFinishFn finish;
    bool available;
};

// Indices other than 1 and 2 give the plain C++ functions. BM_PictureStatistics depends on this:
// its index 3 lands here, passes the availability test and is then treated as the selected kernel.
KernelChoice Kernel(int index) {
    const CpuFeatures& f = DetectedCpuFeatures();
    switch (index) {
        case 1: return {"sse2", &MacroblockSumsSse2, &BlockFinishSse2, f.sse2};
        case 2: return {"avx2", &MacroblockSumsAvx2, &BlockFinishAvx2, f.avx2};
        default: return {"reference", &MacroblockSumsReference, &BlockFinishReference, true};
    }
}

void BM_MacroblockSums(benchmark::State& state) {
    const KernelChoice k = Kernel(static_cast<int>(state.range(0)));
    state.SetLabel(k.name);
    // Returning before the loop matters, as running the kernel would execute instructions the CPU
    // does not have.
    if (!k.available) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    std::mt19937 rng(1);
    // One macroblock row of a picture 352 samples wide: 16 luma lines and 8 lines of each chroma
    // plane. The kernel is called on the first macroblock each time, with the strides of a real
    // picture.
    std::vector<uint8_t> y(16 * 352), u(8 * 176), v(8 * 176);
    for (auto* p : {&y, &u, &v})
        for (uint8_t& s : *p) s = static_cast<uint8_t>(rng());
    // One entry for each of the six blocks of a macroblock.
    uint32_t sum[6], sumSquares[6];
    for (auto _ : state) {
        k.fn(y.data(), 352, u.data(), v.data(), 176, sum, sumSquares);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(sumSquares);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MacroblockSums)->Arg(0)->Arg(1)->Arg(2);

// Square roots and rounding of the blocks of a row of 45 macroblocks
// (720 samples wide).
void BM_BlockFinish(benchmark::State& state) {
    const KernelChoice k = Kernel(static_cast<int>(state.range(0)));
    state.SetLabel(k.name);
    if (!k.available) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    constexpr size_t n = 45 * 6;
    std::mt19937 rng(4);
    std::vector<uint32_t> sum(n), squares(n), scaled(n);
    std::vector<uint16_t> deviations(n);
    std::vector<uint8_t> means(n);
    // Sum and sum of squares come from the same 64 samples, so they belong together and 64 * q is
    // never less than s * s. Independent random numbers could describe a negative variance. For 64
    // samples of 255, both products are 266,342,400, which still fits in 32 bits.
    for (size_t i = 0; i < n; ++i) {
        uint32_t s = 0, q = 0;
        for (int j = 0; j < 64; ++j) {
            const uint32_t x = rng() % 256;
            s += x;
            q += x * x;
        }
        sum[i] = s;
        squares[i] = q;
    }
    for (auto _ : state) {
        k.finish(sum.data(), squares.data(), n, deviations.data(), means.data(), scaled.data());
        // Makes the compiler assume the output arrays are read, so the stores of each iteration
        // remain.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BlockFinish)->Arg(0)->Arg(1)->Arg(2);

void BM_PictureStatistics(benchmark::State& state) {
    const KernelChoice k = Kernel(static_cast<int>(state.range(0)));
    const int32_t w = static_cast<int32_t>(state.range(1)), h = static_cast<int32_t>(state.range(2));
    state.SetLabel(k.name);
    if (!k.available) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    uint8_t* buffer = AllocateFrameBuffer(w, h);
    std::mt19937 rng(2);
    // Fills everything before the frame trailer with random bytes, the picture samples included.
    for (int32_t i = 0; i < FrameTrailerOffset(w, h); ++i) buffer[i] = static_cast<uint8_t>(rng());
    // 352x288 gives 22 * 18 = 396 macroblocks, so there are 396 complexity values and 2376
    // deviations and means, six per macroblock.
    const int32_t n = (w / 16) * (h / 16);
    std::vector<uint16_t> deviations(6 * n), complexity(n);
    std::vector<uint8_t> means(6 * n);
    // Index 3 goes through ComputeMacroblockStats, which chooses for itself; the other indices
    // force the given pair of kernels. The label set above is replaced, as it would say
    // "reference".
    const bool selected = state.range(0) == 3;  // as the host measures: the row kernel where there is one
    if (selected) state.SetLabel("selected");
    for (auto _ : state) {
        if (selected) ComputeMacroblockStats(buffer, w, h, deviations.data(), complexity.data(), means.data());
        else ComputeMacroblockStatsWith(k.fn, k.finish, buffer, w, h, deviations.data(), complexity.data(), means.data());
        benchmark::ClobberMemory();
    }
    FreeFrameBuffer(buffer);
}
BENCHMARK(BM_PictureStatistics)
    ->Args({0, 352, 288})->Args({1, 352, 288})->Args({2, 352, 288})->Args({3, 352, 288})
    ->Args({0, 720, 576})->Args({1, 720, 576})->Args({2, 720, 576})->Args({3, 720, 576});

// Everything a host pays per picture: copy with padding, statistics and the
// FrameInfo, with the kernel the CPU selects.
void BM_FillFrame(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    // Chroma sizes are rounded up, so an odd luma size would still have its last column and row
    // covered. 350x286 gives 175x143.
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(cw) * ch), v(u.size());
    std::mt19937 rng(3);
    for (auto* p : {&y, &u, &v})
        for (uint8_t& s : *p) s = static_cast<uint8_t>(rng());
    uint8_t* buffer = AllocateFrameBuffer(w, h);
    FrameAnalyser analyser(w, h);
    // The planes have no gaps between lines, so the strides equal the widths. The structure is
    // handed the vectors' pointers, so they must outlive the loop.
    const SourcePicture source{y.data(), u.data(), v.data(), w, cw, cw};
    for (auto _ : state) {
        analyser.Fill(buffer, source, PictureParams{});
        benchmark::ClobberMemory();
    }
    FreeFrameBuffer(buffer);
}
// 350x286 is not a multiple of 16 in either direction and so exercises the padding; the other two
// sizes are exact multiples.
BENCHMARK(BM_FillFrame)->Args({352, 288})->Args({350, 286})->Args({720, 576});

}  // namespace
}  // namespace mpeg1enc
