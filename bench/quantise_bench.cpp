// Quantiser members, reference against SIMD, on two kinds of block at
// quantiser_scale 8: "sparse" (prediction residuals, or smooth areas for the
// intra members: almost every AC coefficient quantises to zero, bar a few at
// low frequencies) and "dense" (detailed texture: most coefficients give
// levels).  The pool is large so that the branch predictor cannot learn it.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "transform/quantise.h"

namespace mpeg1enc {
namespace {

// At 128 bytes a block, one pool takes 512 KiB.
constexpr int kPoolSize = 4096;

// The size, 128 bytes, is a multiple of the alignment, so each block in a pool stays aligned.
struct alignas(16) Block {
    int16_t v[64];
};

// Fixed seeds, one for dense and one for sparse, give every implementation the same blocks.
std::vector<Block> MakeBlocks(bool dense, bool intra) {
    std::mt19937 rng(dense ? 11 : 12);
    std::uniform_int_distribution<int> dc(0, 2040);
    std::exponential_distribution<double> laplace(1.0);
    std::bernoulli_distribution negative(0.5), rare(0.03);
    std::vector<Block> pool(kPoolSize);
    for (Block& b : pool) {
        for (int i = 0; i < 64; ++i) {
            // Row plus column: 0 for the first coefficient, 14 for the last.
            const int frequency = i / 8 + i % 8;
            double magnitude;
            if (dense) {
                // The average magnitude falls from 900 at frequency 0 to 900 / 15 = 60 at
                // frequency 14.
                magnitude = laplace(rng) * 900.0 / (1 + frequency);
            } else {
                magnitude = laplace(rng) * 5.0;  // under the dead zone of 16 ...
                // Six positions have a frequency below 3, each with a 3% chance, so about one
                // block in six gets at least one large value.
                if (frequency < 3 && rare(rng)) magnitude += 40.0;  // ... bar a few
            }
            // The limit is applied before the sign, so coefficients stay within -2047..2047.
            const int v = std::min(static_cast<int>(magnitude), 2047);
            b.v[i] = static_cast<int16_t>(negative(rng) ? -v : v);
        }
        // An intra block's first coefficient is replaced by one that is not negative. 2040 is 8 x
        // 255, the largest DC an orthonormal 8x8 transform gives for 8-bit samples.
        if (intra) b.v[0] = static_cast<int16_t>(dc(rng));
    }
    return pool;
}

// All four pools are built on the first call, which RunMember makes ahead of its timed loop. The
// index is 2 * intra + dense, so the dense intra pool is number 3 and the initialiser order must
// match.
const std::vector<Block>& Blocks(bool dense, bool intra) {
    static const std::vector<Block> pools[4] = {MakeBlocks(false, false), MakeBlocks(true, false),
                                                MakeBlocks(false, true), MakeBlocks(true, true)};
    return pools[2 * intra + dense];
}

enum Member { kIntraRecon, kInterRecon, kInter4x4Recon, kIntra, kInter, kInter4x4 };

// Times one member of one table, with both matrices built for scale 8 before the loop starts.
void RunMember(benchmark::State& state, QuantiserTable table, Member member, bool dense) {
    alignas(16) uint16_t intra[64], inter[64];
    RebuildIntraMatrix(intra, 8);
    RebuildNonIntraMatrix(inter, 8);
    const std::vector<Block>& pool = Blocks(dense, member == kIntraRecon || member == kIntra);
    // The members without Recon take no dequant argument, so for them it stays zero.
    Block levels{}, dequant{};
    size_t k = 0;
    for (auto _ : state) {
        const int16_t* coef = pool[k].v;
        k = (k + 1) % kPoolSize;
        int32_t count = 0;
        // The switch is inside the timed loop, but it costs the same for each implementation
        // compared.
        switch (member) {
            case kIntraRecon: count = table.quantiseIntraRecon(levels.v, dequant.v, coef, intra); break;
            case kInterRecon: count = table.quantiseInterRecon(levels.v, dequant.v, coef, inter); break;
            case kInter4x4Recon: count = table.quantiseInter4x4Recon(levels.v, dequant.v, coef, inter); break;
            case kIntra: count = table.quantiseIntra(levels.v, coef, intra); break;
            case kInter: count = table.quantiseInter(levels.v, coef, inter); break;
            case kInter4x4: count = table.quantiseInter4x4(levels.v, coef, inter); break;
        }
        // Keeps the results alive, since nothing else reads them.
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(levels);
        benchmark::DoNotOptimize(dequant);
    }
}

int RegisterAll() {
    struct Impl {
        const char* name;
        QuantiserTable table;
        bool usable;
    };
    const CpuFeatures& cpu = DetectedCpuFeatures();
    // A table the CPU cannot run is still listed, but its flag keeps it from being registered.
    const Impl impls[] = {{"reference", ReferenceQuantisers(), true},
                          {"sse2", Sse2Quantisers(), cpu.sse2},
                          {"avx2", Avx2Quantisers(), cpu.avx2}};
    // In the order of enum Member, because the index m is cast to it below.
    const char* members[] = {"IntraRecon", "InterRecon", "Inter4x4Recon", "Intra", "Inter", "Inter4x4"};
    for (int m = 0; m < 6; ++m) {
        for (bool dense : {false, true}) {
            // The implementations vary fastest, so rows to be compared are printed next to each
            // other.
            for (const Impl& impl : impls) {
                if (!impl.usable) continue;
                const std::string name = std::string("Quantise") + members[m] + "/" + (dense ? "dense" : "sparse") +
                                         "/" + impl.name;
                benchmark::RegisterBenchmark(name.c_str(), RunMember, impl.table, static_cast<Member>(m), dense);
            }
        }
    }
    return 0;
}

// Registers the benchmarks during static initialisation, before main.
const int kRegistered = RegisterAll();

}  // namespace
}  // namespace mpeg1enc
