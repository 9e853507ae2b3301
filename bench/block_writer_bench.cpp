/*
 * Times the writing of quantised blocks into a bitstream, and separately the nonzero-mask scan and
 * single run/level codes. MakeBlocks prepares 64 sparse blocks from a fixed seed, LevelCount
 * derives the count argument that the block writers take, and the timed loops cycle through the
 * blocks. MaskVersions combines the block shapes with the scan versions the CPU can run, and the
 * version arrives as the last benchmark argument. The writing benchmarks append to an Output and
 * must call Recycle after each write so that its buffer does not run full.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/block_scan.h"
#include "bitstream/macroblock_writer.h"
#include "transform/scan_order.h"

namespace mpeg1enc {
namespace {

// 128 bytes each in a vector: every block is 16-byte aligned, as the
// writers' SIMD scan wants.
using Block = std::array<int16_t, 64>;

// The scan-mask versions this CPU can run; args: 0 reference, 1 SSSE3, 2 AVX2.
ZigzagMaskFn MaskVersion(int64_t v) {
    return v == 2 ? ZigzagNonzeroMaskAvx2 : v == 1 ? ZigzagNonzeroMaskSsse3 : ZigzagNonzeroMaskReference;
}
void MaskVersions(benchmark::internal::Benchmark* b, std::vector<std::vector<int64_t>> shapes) {
    const CpuFeatures& cpu = DetectedCpuFeatures();
    // Versions the CPU lacks are never registered, so the benchmark bodies need no check of their
    // own. With AVX2 the shape {6, 16, 12} becomes three runs, ending in 0, 1 and 2.
    for (int64_t v = 0; v < (cpu.avx2 ? 3 : cpu.ssse3 ? 2 : 1); ++v)
        for (auto shape : shapes) {
            // shape is a copy made by the loop, so the version is added to three values each time
            // and the list itself is unchanged for the next version.
            shape.push_back(v);
            b->Args(shape);
        }
    b->ArgNames({"nonzero", "span", "max", "simd"});
}

// Blocks shaped like quantiser output: levels decaying along the scan,
// with `nonzero` of them set among the first `span` scan positions.
std::vector<Block> MakeBlocks(int32_t nonzero, int32_t span, int32_t maxLevel, bool intra) {
    // The fixed seed gives the same blocks for each scan version of a shape, which keeps their
    // timings comparable.
    std::mt19937 rng(7);
    std::vector<Block> blocks(64);
    for (Block& b : blocks) {
        b.fill(0);
        // Intra blocks leave position 0 out of the draw because the DC value is stored there
        // afterwards.
        std::uniform_int_distribution<int32_t> pos(intra ? 1 : 0, span - 1);
        // Occupied positions are drawn again, so nonzero must not exceed the positions available,
        // which are span for inter blocks and span - 1 for intra; otherwise the loop would not
        // end.
        for (int32_t placed = 0; placed < nonzero;) {
            const int32_t k = pos(rng);
            if (b[kZigzag[k]] != 0) continue;
            // The range shrinks along the scan while the leading 1 keeps the level nonzero. With
            // maxLevel 12, span 16 and a draw of 11, position 1 gives 1 + 11 * 15 / 16 = 11, and
            // position 15 gives 1 + 11 / 16 = 1.
            const int32_t a = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(maxLevel)) * (span - k) / span;
            b[kZigzag[k]] = static_cast<int16_t>(rng() & 1 ? -a : a);
            ++placed;
        }
        if (intra) b[0] = static_cast<int16_t>(60 + rng() % 100);
    }
    return blocks;
}

// Packs two facts into one number: the count of nonzero values, at most 64, and 256 on top if any
// of the entries 0, 1 and 8 is nonzero. An intra block with 6 AC levels plus its DC gives 7 + 256
// = 263.
int32_t LevelCount(const Block& b) {
    int32_t n = 0;
    for (int16_t v : b) n += v != 0;
    return n + ((b[0] | b[1] | b[8]) != 0 ? 256 : 0);
}

// The writer points into this object's own vector, so an Output must not be copied: the copy's
// writer would still write into the first buffer.
struct Output {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    BitWriter bw;
    Output() { bw.base = buffer.data(); }
    void Recycle() {
        // Flushing at half of the 1 MiB buffer leaves at least 524,288 bytes for the next write,
        // far more than one block needs.
        if (bw.byteCount > (1 << 19)) {
            bw.Flush();
            bw.bitCount = 0;
        }
    }
};

void BM_PutIntraBlock(benchmark::State& state) {
    const auto blocks = MakeBlocks(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                                   static_cast<int32_t>(state.range(2)), true);
    // The counts and the DC size table are worked out before the loop, so the timing covers the
    // writer and Recycle alone.
    std::vector<int32_t> counts;
    for (const Block& b : blocks) counts.push_back(LevelCount(b));
    uint8_t dcTable[256];
    FillDcSizeTable(dcTable);
    Output out;
    DcPredictors dc;
    const ZigzagMaskFn mask = MaskVersion(state.range(3));
    size_t i = 0;
    for (auto _ : state) {
        // The mask replaces a modulo and works because there are exactly 64 blocks, a power of
        // two.
        const size_t k = i++ & 63;
        // k % 6 steps through the six blocks of a macroblock. Block 63 gives 3, after which the
        // sequence starts again at 0.
        PutIntraBlock(out.bw, blocks[k].data(), static_cast<int32_t>(k % 6), counts[k], dc, dcTable, mask);
        out.Recycle();
    }
    benchmark::DoNotOptimize(out.buffer.data());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// nonzero levels, scan span, largest level
BENCHMARK(BM_PutIntraBlock)->Apply([](auto* b) { MaskVersions(b, {{6, 16, 12}, {20, 40, 30}, {50, 64, 120}}); });

void BM_PutInterBlock(benchmark::State& state) {
    // Without the intra flag, position 0 is drawn like the others and may be empty, so the 256
    // flag in the counts can differ from block to block.
    const auto blocks = MakeBlocks(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                                   static_cast<int32_t>(state.range(2)), false);
    std::vector<int32_t> counts;
    for (const Block& b : blocks) counts.push_back(LevelCount(b));
    Output out;
    const ZigzagMaskFn mask = MaskVersion(state.range(3));
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ & 63;
        PutInterBlock(out.bw, blocks[k].data(), counts[k], mask);
        out.Recycle();
    }
    benchmark::DoNotOptimize(out.buffer.data());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PutInterBlock)->Apply([](auto* b) { MaskVersions(b, {{2, 10, 3}, {8, 32, 8}, {30, 64, 60}}); });

void BM_ZigzagMask(benchmark::State& state) {
    const auto blocks = MakeBlocks(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                                   static_cast<int32_t>(state.range(2)), false);
    const ZigzagMaskFn mask = MaskVersion(state.range(3));
    // Summing the masks makes each result matter, so one DoNotOptimize after the loop is enough to
    // keep the calls.
    uint64_t sum = 0;
    size_t i = 0;
    for (auto _ : state) sum += mask(blocks[i++ & 63].data());
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ZigzagMask)->Apply([](auto* b) { MaskVersions(b, {{8, 32, 8}}); });

void BM_PutRunLevel(benchmark::State& state) {
    std::mt19937 rng(3);
    std::vector<std::pair<int32_t, int32_t>> pairs(1024);
    for (auto& [run, level] : pairs) {
        // Runs are 0 to 7 and levels 1 to 6 with a random sign. Level 0 cannot occur, as a
        // run/level pair describes a nonzero coefficient.
        run = static_cast<int32_t>(rng() % 8);
        level = 1 + static_cast<int32_t>(rng() % 6);
        if (rng() & 1) level = -level;
    }
    Output out;
    size_t i = 0;
    for (auto _ : state) {
        const auto [run, level] = pairs[i++ & 1023];
        PutRunLevel(out.bw, run, level);
        out.Recycle();
    }
    benchmark::DoNotOptimize(out.buffer.data());
}
BENCHMARK(BM_PutRunLevel);

}  // namespace
}  // namespace mpeg1enc
