/*
 * Times the forward and inverse 8x8 transforms, cycling through 256 prepared blocks. The inputs
 * come from a small generator with fixed seeds, so each variant works on the same data:
 * residual-like samples for RunForward, sparse coefficients for RunInverse. During static
 * initialisation, kRegistered takes the feature sets from Variants, asks TransformsFor for the
 * matching function table and registers the functions from it.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "transform/dct.h"
#include "transform/scan_order.h"

namespace mpeg1enc {
namespace {

// The alignment also holds for the elements of a std::vector<Block>, since C++17 allocates
// over-aligned types correctly.
struct alignas(32) Block {
    int16_t v[64];
};

constexpr int32_t kBlocks = 256;  // cycled through, so the timing is not one block's

// A linear congruential generator, which relies on unsigned wrap-around. The low 8 bits are
// dropped because they repeat after very short periods.
uint32_t NextRandom(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

std::vector<Block> Residuals() {
    std::vector<Block> blocks(kBlocks);
    uint32_t state = 7;
    for (auto& b : blocks)
        for (auto& s : b.v) s = static_cast<int16_t>(static_cast<int32_t>(NextRandom(state) % 511) - 255);
    return blocks;
}

// Blocks with `nonzero` nonzero coefficients, the first in the low-frequency
// corner as quantised blocks have them, the others anywhere among the first
// `span` zigzag positions (prediction residuals keep to low frequencies).
std::vector<Block> Coefficients(int32_t nonzero, int32_t span = 64) {
    std::vector<Block> blocks(kBlocks);
    uint32_t state = 11;
    for (auto& b : blocks) {
        for (auto& c : b.v) c = 0;
        for (int32_t placed = 0; placed < nonzero;) {
            // The first coefficient is always the DC, so a count of 1 means a DC-only block. The
            // others are redrawn while their position is taken, so nonzero must not exceed span.
            const int32_t j = placed == 0 ? 0 : kZigzag[NextRandom(state) % static_cast<uint32_t>(span)];
            if (b.v[j] != 0) continue;
            b.v[j] = static_cast<int16_t>(static_cast<int32_t>(NextRandom(state) % 401) - 200);
            // A drawn 0 becomes 1; otherwise the block would hold fewer nonzero values than the
            // count RunInverse passes on.
            if (b.v[j] == 0) b.v[j] = 1;
            ++placed;
        }
    }
    return blocks;
}

struct Variant {
    const char* name;
    CpuFeatures features;
};

std::vector<Variant> Variants() {
    std::vector<Variant> list{{"Reference", CpuFeatures{}}};
    const CpuFeatures& cpu = DetectedCpuFeatures();
    // The flags are set by position, so these lists depend on the order of the fields in
    // CpuFeatures.
    if (cpu.sse2) list.push_back({"Sse2", CpuFeatures{true, false, false, false}});
    if (cpu.sse2 && cpu.avx2) list.push_back({"Avx2", CpuFeatures{true, false, false, true}});
    return list;
}

void RunForward(benchmark::State& state, ForwardTransformFn fn) {
    const std::vector<Block> in = Residuals();
    Block out;
    int32_t i = 0;
    for (auto _ : state) {
        fn(in[i].v, out.v);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % kBlocks;
    }
}

void RunInverse(benchmark::State& state, InverseTransformFn fn, int32_t nonzero, int32_t span) {
    const std::vector<Block> in = Coefficients(nonzero, span);
    Block out;
    int32_t i = 0;
    for (auto _ : state) {
        // The transform is told the number of nonzero coefficients, which is the same for all 256
        // blocks because Coefficients places exactly that many.
        fn(in[i].v, out.v, nonzero);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % kBlocks;
    }
}

const bool kRegistered = [] {
    for (const Variant& v : Variants()) {
        // The table is a local, but the benchmarks are given copies of its function pointers, so
        // it may go out of scope.
        const TransformTable t = TransformsFor(v.features);
        const std::string suffix = std::string("/") + v.name;
        benchmark::RegisterBenchmark(("ForwardDct" + suffix).c_str(), RunForward, t.forwardDct);
        benchmark::RegisterBenchmark(("ForwardDctLow" + suffix).c_str(), RunForward, t.forwardDctLow);
        // From DC only to a completely filled block, with positions drawn from the whole scan.
        for (const int32_t n : {1, 8, 64})
            benchmark::RegisterBenchmark(("InverseDct" + suffix + "/count:" + std::to_string(n)).c_str(), RunInverse,
                                         t.inverseDct, n, 64);
        // Residual-like: a few levels among the first zigzag positions.
        for (const auto& [n, span] : {std::pair{3, 6}, std::pair{6, 15}, std::pair{12, 28}})
            benchmark::RegisterBenchmark(
                ("InverseDct" + suffix + "/count:" + std::to_string(n) + "/span:" + std::to_string(span)).c_str(),
                RunInverse, t.inverseDct, n, span);
    }
    return true;
}();

}  // namespace
}  // namespace mpeg1enc
