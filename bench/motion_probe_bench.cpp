// Motion probe: the quarter-size reduction and the +-4 search of a whole
// picture at CIF and 720x576, for each kernel.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "motion_probe.h"
#include "platform/cpu.h"

namespace mpeg1enc {
namespace {

// Holds the reduction and search functions of one instruction set. Both may be called just when
// available is true.
struct KernelChoice {
    const char* name;
    ReduceLumaFn reduce;
    ProbeSearchFn search;
    bool available;
};

KernelChoice Kernel(int index) {
    const CpuFeatures& f = DetectedCpuFeatures();
    switch (index) {
        case 1: return {"sse2", &ReduceLumaSse2, &ProbeSearchSse2, f.sse2};
        case 2: return {"avx2", &ReduceLumaAvx2, &ProbeSearchAvx2, f.avx2};
        default: return {"reference", &ReduceLumaReference, &ProbeSearchReference, true};
    }
}

// Smooth content moving a little, so the search sees realistic minima.
std::vector<uint8_t> Luma(int32_t w, int32_t h, int32_t shift, uint32_t seed) {
    // A slanted ramp, rising by 7/4 per column and 3/4 per row and wrapping at 256, with noise of
    // 0 to 15 on top. shift moves the ramp sideways but not the noise, which depends on the seed.
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(((x + shift) * 7 + y * 3) / 4 + rng() % 16);
    return p;
}

void BM_ReduceLuma(benchmark::State& state) {
    const KernelChoice k = Kernel(static_cast<int>(state.range(0)));
    const int32_t w = static_cast<int32_t>(state.range(1)), h = static_cast<int32_t>(state.range(2));
    state.SetLabel(k.name);
    if (!k.available) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    const std::vector<uint8_t> luma = Luma(w, h, 0, 1);
    LowResLuma out(w, h);
    for (auto _ : state) {
        k.reduce(luma.data(), w, h, out.data(), out.stride());
        benchmark::ClobberMemory();
    }
}
// Two separate products keep width and height paired; a single one over both sizes would also
// produce 352x576 and 720x288.
BENCHMARK(BM_ReduceLuma)->ArgsProduct({{0, 1, 2}, {352}, {288}})->ArgsProduct({{0, 1, 2}, {720}, {576}});

void BM_ProbeSearch(benchmark::State& state) {
    const KernelChoice k = Kernel(static_cast<int>(state.range(0)));
    const int32_t w = static_cast<int32_t>(state.range(1)), h = static_cast<int32_t>(state.range(2));
    state.SetLabel(k.name);
    if (!k.available) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    LowResLuma cur(w, h), prev(w, h);
    // Both pictures are reduced with the plain C++ function whichever kernel is measured, so each
    // search gets the same input. Shifts of 6 and 0 place the content of column x in cur at column
    // x + 6 in prev, and the different seeds keep the noise from matching exactly.
    ReduceLumaReference(Luma(w, h, 6, 2).data(), w, h, cur.data(), cur.stride());
    ReduceLumaReference(Luma(w, h, 0, 3).data(), w, h, prev.data(), prev.stride());
    // Room for one result per macroblock, 396 at 352x288 and 1620 at 720x576.
    std::vector<uint16_t> best(static_cast<size_t>(w / 16) * (h / 16));
    for (auto _ : state) {
        // The returned value is kept by DoNotOptimize, while the results written to best need the
        // ClobberMemory that follows.
        benchmark::DoNotOptimize(k.search(cur.data(), prev.data(), cur.stride(), cur.width(), cur.height(), 4, best.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProbeSearch)->ArgsProduct({{0, 1, 2}, {352}, {288}})->ArgsProduct({{0, 1, 2}, {720}, {576}});

}  // namespace
}  // namespace mpeg1enc
