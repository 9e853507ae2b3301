// Prediction and reconstruction primitives: plain C++ against the best
// version this CPU has, one 8x8 block (or 16x8 region) per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "motion/prediction.h"

namespace mpeg1enc {
namespace {

// Width of the test planes in samples, and the stride passed to the kernels that read or write
// them.
constexpr int32_t kStride = 720;

// Planes and packed blocks, refilled from the same fixed seed for each benchmark, so the reference
// and SIMD runs see identical samples. The packed arrays are 16-byte aligned, and their 256
// entries hold one 16x16 block.
struct Planes {
    std::vector<uint8_t> a, b, dst;
    alignas(16) uint8_t packedA[256];
    alignas(16) uint8_t packedB[256];
    alignas(16) int16_t residual[256];
    Planes() : a(kStride * 32), b(kStride * 32), dst(kStride * 32) {
        std::mt19937 rng(9);
        for (auto& v : a) v = static_cast<uint8_t>(rng());
        for (auto& v : b) v = static_cast<uint8_t>(rng());
        for (auto& v : packedA) v = static_cast<uint8_t>(rng());
        for (auto& v : packedB) v = static_cast<uint8_t>(rng());
        // rng() % 511 gives 0..510, so values run from -255 to 255, the span of a difference of
        // two 8-bit samples. The cast to int must come before the subtraction: the generator's
        // result is unsigned and would wrap below zero.
        for (auto& v : residual) v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
    }
};

// The planes are built before the loop, so filling them is not timed.
template <typename Body>
void Run(benchmark::State& state, Body body) {
    Planes p;
    for (auto _ : state) {
        body(p);
        // Makes the compiler assume memory is observed here, so it cannot drop kernel writes that
        // nothing reads.
        benchmark::ClobberMemory();
    }
}

// Names have the form Prediction/kernel/table, so a name filter can pick one kernel from both
// tables. The lambdas copy o or a pointer from it, because they run after Register has returned.
void Register(const std::string& table, const PredictionOps& o) {
    auto add = [&](const char* kernel, auto body) {
        benchmark::RegisterBenchmark(("Prediction/" + std::string(kernel) + "/" + table).c_str(),
                                     [body](benchmark::State& s) { Run(s, body); });
    };
    // Paired by index with o.halfSample, so the order here must follow that table.
    const char* predictors[4] = {"PredictCopy8x8", "PredictHalfY8x8", "PredictHalfX8x8", "PredictHalfXY8x8"};
    for (int i = 0; i < 4; ++i) {
        PredictFn f = o.halfSample[i];
        // Offset 721 is one row down and one sample in, an odd distance from the start of the
        // plane.
        add(predictors[i], [f](Planes& p) { f(&p.a[kStride + 1], p.packedA, kStride); });
    }
    add("CopyRegion16x8", [o](Planes& p) { o.copyRegion16x8(&p.a[8], p.packedA, kStride); });
    // A stride of 8 makes the rows of a packed block follow each other without a gap.
    add("AverageBlocks8x8/packed", [o](Planes& p) { o.averageBlocks8x8(p.packedA, p.packedB, p.packedA, 8); });
    add("AverageBlocks8x8/planes", [o](Planes& p) { o.averageBlocks8x8(&p.a[8], &p.b[16], p.packedA, kStride); });
    add("ResidualStrided8x8", [o](Planes& p) { o.residualStrided8x8(&p.a[8], &p.b[8], p.residual, kStride); });
    add("ResidualPacked8x8", [o](Planes& p) { o.residualPacked8x8(p.packedA, p.packedB, p.residual); });
    add("ResidualStridedPacked8x8",
        [o](Planes& p) { o.residualStridedPacked8x8(&p.a[8], p.packedB, p.residual, kStride); });
    add("ResidualLuma16x16", [o](Planes& p) { ResidualLuma16x16(o, p.packedA, p.packedB, p.residual); });
    add("LoadBlock8x8", [o](Planes& p) { o.loadBlock8x8(&p.a[8], p.residual, kStride); });
    add("StoreClipped8x8", [o](Planes& p) { o.storeClipped8x8(p.residual, &p.dst[8], kStride); });
    add("ReconstructPacked8x8",
        [o](Planes& p) { o.reconstructPacked8x8(p.residual, p.packedA, &p.dst[8], kStride); });
    add("ReconstructStrided8x8",
        [o](Planes& p) { o.reconstructStrided8x8(p.residual, &p.a[8], &p.dst[8], kStride); });
    add("StorePacked8x8", [o](Planes& p) { o.storePacked8x8(p.packedA, &p.dst[8], kStride); });
    add("CopyStrided8x8", [o](Planes& p) { o.copyStrided8x8(&p.a[8], &p.dst[8], kStride); });
    add("ChromaHalfSampleResidual/3", [o](Planes& p) {
        ChromaHalfSampleResidual(o, 3, &p.a[8], &p.b[9], p.residual, p.packedB, kStride);
    });
    add("InterpolatedChromaResidual/3,3", [o](Planes& p) {
        InterpolatedChromaResidual(o, 3, 3, &p.a[8], &p.b[9], &p.a[kStride + 17], p.residual, kStride);
    });
}

// Initialising this constant registers the benchmarks before main runs. Without SSE2 only the
// reference rows appear.
const bool registered = [] {
    Register("reference", ReferencePredictionOps());
    if (DetectedCpuFeatures().sse2) Register("simd", PredictionOpsFor(DetectedCpuFeatures()));
    return true;
}();

}  // namespace
}  // namespace mpeg1enc
