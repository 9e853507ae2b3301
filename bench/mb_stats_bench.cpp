// Block statistics, the intra/inter error sum and the coefficient error:
// plain C++ against each SIMD version this CPU has.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "picture/mb_stats.h"

namespace mpeg1enc {
namespace {

// Each benchmark builds its own copy from the same seed, so the reference and SIMD versions
// measure identical data. Block values lie between -255 and 255, like differences of 8-bit
// samples.
struct Inputs {
    alignas(16) int16_t blocks[6 * 64];
    alignas(16) uint8_t cur[256];
    alignas(16) uint8_t pred[256];
    Inputs() {
        std::mt19937 rng(10);
        for (auto& v : blocks) v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
        for (auto& v : cur) v = static_cast<uint8_t>(rng());
        for (auto& v : pred) v = static_cast<uint8_t>(rng());
    }
};

// The lambdas copy ops because they run after Register has returned, when the caller's temporary
// may be gone.
void Register(const std::string& name, const MbStatsOps& ops) {
    benchmark::RegisterBenchmark(("MbStats/BlockMeanVariance/" + name).c_str(), [ops](benchmark::State& s) {
        Inputs in;
        for (auto _ : s) {
            // Passing the input through DoNotOptimize makes the compiler assume it may have
            // changed; otherwise it could compute the result once and reuse it for all iterations.
            benchmark::DoNotOptimize(in.blocks);
            BlockStats r = ops.blockMeanVariance(in.blocks);
            benchmark::DoNotOptimize(r);
        }
    });
    benchmark::RegisterBenchmark(("MbStats/Sse16x16/" + name).c_str(), [ops](benchmark::State& s) {
        Inputs in;
        for (auto _ : s) {
            benchmark::DoNotOptimize(in.cur);
            benchmark::DoNotOptimize(ops.sse16x16(in.cur, in.pred));
        }
    });
    benchmark::RegisterBenchmark(("MbStats/CoefficientError64/" + name).c_str(), [ops](benchmark::State& s) {
        Inputs in;
        for (auto _ : s) {
            benchmark::DoNotOptimize(in.blocks);
            // Compares the first of the six blocks with the second, so both inputs are aligned and
            // unrelated.
            benchmark::DoNotOptimize(ops.coefficientError64(in.blocks, in.blocks + 64));
        }
    });
    benchmark::RegisterBenchmark(("MbStats/MeasureMbStats/" + name).c_str(), [ops](benchmark::State& s) {
        Inputs in;
        MbStatsTable table;
        // The table gets its operations and its storage before the loop, so neither is timed.
        // Macroblock (3, 2) lies well inside the 45 x 36 of a 720x576 picture.
        table.SetOps(ops);
        table.AllocMbStats(720, 576);
        CurrentMbStats current{};
        for (auto _ : s) {
            benchmark::DoNotOptimize(in.blocks);
            table.MeasureMbStats(3, 2, in.blocks, current);
            benchmark::DoNotOptimize(current);
        }
    });
}

// The "sse2" set is built from a feature set with nothing else switched on, which keeps faster
// versions out of it. The "avx2" set is given everything that was detected.
const bool registered = [] {
    Register("reference", ReferenceMbStatsOps());
    const CpuFeatures& cpu = DetectedCpuFeatures();
    if (cpu.sse2) {
        CpuFeatures f;
        f.sse2 = true;
        Register("sse2", MbStatsOpsFor(f));
        if (cpu.avx2) Register("avx2", MbStatsOpsFor(cpu));
    }
    return true;
}();

}  // namespace
}  // namespace mpeg1enc
