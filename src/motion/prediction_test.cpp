/*
 * Checks each prediction kernel table that the running CPU supports against the plain reference
 * table, and holds all of them, the plain one included, to rounding, clipping and wrapping results
 * worked out by hand. AllOps supplies the tables, Samples and Residuals fill the inputs from a
 * generator seeded with a constant, and Span sizes a strided buffer to stop at the block's last
 * byte. A test then either runs reference and candidate on identical inputs and compares the
 * outputs byte for byte, or compares a candidate with arithmetic written out beside it.
 */
#include "motion/prediction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mpeg1enc {
namespace {

// Carries the label along with the table, so that a failure message names the feature set that
// produced it.
struct NamedOps {
    std::string name;
    PredictionOps ops;
};

// Every table a CPU here can run: the plain one, then growing feature sets.
std::vector<NamedOps> AllOps() {
    // With the reference itself in the list, the tests that use literal expectations hold it to
    // the same numbers as the SIMD tables; in the comparison tests its turn is a plain self-check.
    std::vector<NamedOps> all{{"reference", ReferencePredictionOps()}};
    const CpuFeatures& cpu = DetectedCpuFeatures();
    CpuFeatures f;
    if (!cpu.sse2) return all;
    f.sse2 = true;
    all.push_back({"sse2", PredictionOpsFor(f)});
    // f is not reset between steps, so features accumulate: on a CPU with all four flags the last
    // call sees sse2, ssse3, sse41 and avx2 together. A flag the CPU lacks stays false and its
    // table is left out, because running it could hit an illegal instruction.
    if (cpu.ssse3) { f.ssse3 = true; all.push_back({"ssse3", PredictionOpsFor(f)}); }
    if (cpu.sse41) { f.sse41 = true; all.push_back({"sse41", PredictionOpsFor(f)}); }
    if (cpu.avx2) { f.avx2 = true; all.push_back({"avx2", PredictionOpsFor(f)}); }
    return all;
}

enum class Fill { Random, Zero, Max, Checker };
const Fill kFills[] = {Fill::Random, Fill::Zero, Fill::Max, Fill::Checker};
// Stride 8 leaves no gap between the rows of an 8x8 block. With 8, 24 and 360, which are not
// multiples of 16, successive rows alternate between two positions within a 16-byte unit; with 16,
// 176 and 720 they keep the same one.
const int32_t kStrides[] = {8, 16, 24, 176, 360, 720};

// Only Fill::Random draws from rng. The generator is passed by reference, so successive buffers
// differ from each other, while a test's constant seed makes a failure repeat on the next run.
std::vector<uint8_t> Samples(size_t n, Fill fill, std::mt19937& rng) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (fill) {
            case Fill::Random: v[i] = static_cast<uint8_t>(rng()); break;
            case Fill::Zero: v[i] = 0; break;
            case Fill::Max: v[i] = 255; break;
            // Odd rows of an 8-wide block are inverted: i = 0 gives 0, i = 1 gives 255, i = 8
            // gives (8 ^ 1) & 1 = 1 and so 255. At stride 16 the row term i >> 3 is even at each
            // row start, and an 8x8 block there sees vertical stripes instead.
            case Fill::Checker: v[i] = (i ^ (i >> 3)) & 1 ? 255 : 0; break;
        }
    }
    return v;
}

// PlusMax and MinusMax are the largest differences two byte samples can have, and Small covers the
// range between them. Random and Extreme16 go beyond it, to whatever 16 bits can hold.
enum class ResidualFill { Random, Small, PlusMax, MinusMax, Extreme16 };
const ResidualFill kResidualFills[] = {ResidualFill::Random, ResidualFill::Small, ResidualFill::PlusMax,
                                       ResidualFill::MinusMax, ResidualFill::Extreme16};

std::vector<int16_t> Residuals(ResidualFill fill, std::mt19937& rng) {
    std::vector<int16_t> v(64);
    for (auto& x : v) {
        switch (fill) {
            case ResidualFill::Random: x = static_cast<int16_t>(rng()); break;
            // The remainder is 0 to 510, which the subtraction moves to -255 to 255, both ends
            // included. The inner cast makes that subtraction signed.
            case ResidualFill::Small: x = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255); break;
            case ResidualFill::PlusMax: x = 255; break;
            case ResidualFill::MinusMax: x = -255; break;
            // Sums that wrap past 16 bits in both directions.
            case ResidualFill::Extreme16: x = (rng() & 1) ? int16_t{32767} : int16_t{-32768}; break;
        }
    }
    return v;
}

// Bytes a strided 8x8 block spans, so that a block at offset 0 ends exactly at
// the end of the buffer and any over-read or over-write is caught by ASan.
size_t Span(int32_t stride, int rows, int columns) { return static_cast<size_t>(stride) * (rows - 1) + columns; }

TEST(PredictionOps, EveryTableHasEveryEntry) {
    for (const NamedOps& t : AllOps()) {
        const PredictionOps& o = t.ops;
        // The entries have different signatures, so they are cast to a common pointer type to be
        // checked in one loop. An entry added to PredictionOps has to be added here as well, or a
        // table lacking it would pass.
        const void* entries[] = {reinterpret_cast<const void*>(o.halfSample[0]),
                                 reinterpret_cast<const void*>(o.halfSample[1]),
                                 reinterpret_cast<const void*>(o.halfSample[2]),
                                 reinterpret_cast<const void*>(o.halfSample[3]),
                                 reinterpret_cast<const void*>(o.copyRegion16x8),
                                 reinterpret_cast<const void*>(o.averageBlocks8x8),
                                 reinterpret_cast<const void*>(o.residualStrided8x8),
                                 reinterpret_cast<const void*>(o.residualPacked8x8),
                                 reinterpret_cast<const void*>(o.residualStridedPacked8x8),
                                 reinterpret_cast<const void*>(o.loadBlock8x8),
                                 reinterpret_cast<const void*>(o.storeClipped8x8),
                                 reinterpret_cast<const void*>(o.reconstructPacked8x8),
                                 reinterpret_cast<const void*>(o.reconstructStrided8x8),
                                 reinterpret_cast<const void*>(o.storePacked8x8),
                                 reinterpret_cast<const void*>(o.copyStrided8x8)};
        for (const void* e : entries) EXPECT_NE(e, nullptr) << t.name;
    }
}

TEST(PredictionOps, InstallPicksTheUsableFeatures) {
    // Zeroed first, so an entry that the install call left unset would be null and differ from the
    // expected table.
    PredictionOps installed{};
    InstallHalfSamplePredictors(installed);
    const PredictionOps expected = PredictionOpsFor(UsableCpuFeatures());
    // Comparing raw bytes means comparing function addresses: the same kernels must be chosen, not
    // merely equivalent ones.
    EXPECT_EQ(std::memcmp(&installed, &expected, sizeof installed), 0);
    if (!UsableCpuFeatures().sse2) {  // MPEG1ENC_NO_SIMD=1
        const PredictionOps reference = ReferencePredictionOps();
        EXPECT_EQ(std::memcmp(&installed, &reference, sizeof installed), 0);
    }
}

// Each kernel of each table against the plain version, on planes that end
// exactly where the block's reads or writes end.
TEST(PredictionOps, PredictorsMatchReference) {
    const PredictionOps ref = ReferencePredictionOps();
    std::mt19937 rng(1);
    for (const NamedOps& t : AllOps()) {
        for (int32_t stride : kStrides) {
            for (Fill fill : kFills) {
                SCOPED_TRACE(t.name + " stride " + std::to_string(stride) + " fill " +
                             std::to_string(static_cast<int>(fill)));
                // Half-sample prediction of 8x8 samples reads a ninth column and a ninth row. At
                // stride 16 that is 16 * 8 + 9 = 137 bytes; at stride 8 the ninth column is simply
                // the first byte of the next row.
                const std::vector<uint8_t> plane = Samples(Span(stride, 9, 9), fill, rng);
                for (int i = 0; i < 4; ++i) {
                    uint8_t want[64], got[64];
                    ref.halfSample[i](plane.data(), want, stride);
                    t.ops.halfSample[i](plane.data(), got, stride);
                    EXPECT_EQ(std::memcmp(want, got, 64), 0) << "predictor " << i;
                }
                // A region row is 16 samples wide, so at stride 8 its rows would overlap.
                if (stride >= 16) {
                    const std::vector<uint8_t> region = Samples(Span(stride, 8, 16), fill, rng);
                    // The region leaves as 128 packed bytes, two 8x8 blocks one after the other,
                    // whatever the source stride.
                    uint8_t want[128], got[128];
                    ref.copyRegion16x8(region.data(), want, stride);
                    t.ops.copyRegion16x8(region.data(), got, stride);
                    EXPECT_EQ(std::memcmp(want, got, 128), 0) << "copyRegion16x8";
                }
                // The stride applies to the two inputs only; the average is written as 64 packed
                // bytes. Keeping b random while a runs through the fills gives both odd and even
                // sums, so the rounding is exercised even against a constant block.
                const std::vector<uint8_t> a = Samples(Span(stride, 8, 8), fill, rng);
                const std::vector<uint8_t> b = Samples(Span(stride, 8, 8), Fill::Random, rng);
                uint8_t want[64], got[64];
                ref.averageBlocks8x8(a.data(), b.data(), want, stride);
                t.ops.averageBlocks8x8(a.data(), b.data(), got, stride);
                EXPECT_EQ(std::memcmp(want, got, 64), 0) << "averageBlocks8x8";
            }
        }
    }
}

TEST(PredictionOps, ResidualsAndLoadsMatchReference) {
    const PredictionOps ref = ReferencePredictionOps();
    std::mt19937 rng(2);
    // Zero against Max gives -255 in every position and Max against Zero gives 255, the two ends
    // of the residual range. A kernel that subtracted in 8 bits would turn these into 1 and -1.
    const Fill pairs[][2] = {{Fill::Random, Fill::Random}, {Fill::Zero, Fill::Max}, {Fill::Max, Fill::Zero},
                             {Fill::Max, Fill::Max},       {Fill::Checker, Fill::Random}};
    for (const NamedOps& t : AllOps()) {
        for (int32_t stride : kStrides) {
            for (const auto& pair : pairs) {
                SCOPED_TRACE(t.name + " stride " + std::to_string(stride));
                const std::vector<uint8_t> cur = Samples(Span(stride, 8, 8), pair[0], rng);
                const std::vector<uint8_t> pred = Samples(Span(stride, 8, 8), pair[1], rng);
                const std::vector<uint8_t> packedCur = Samples(64, pair[0], rng);
                const std::vector<uint8_t> packedPred = Samples(64, pair[1], rng);
                // Results are 16-bit, so the comparisons below use sizeof want, which is 128
                // bytes, rather than the sample count of 64.
                int16_t want[64], got[64];

                ref.residualStrided8x8(cur.data(), pred.data(), want, stride);
                t.ops.residualStrided8x8(cur.data(), pred.data(), got, stride);
                EXPECT_EQ(std::memcmp(want, got, sizeof want), 0) << "residualStrided8x8";

                ref.residualPacked8x8(packedCur.data(), packedPred.data(), want);
                t.ops.residualPacked8x8(packedCur.data(), packedPred.data(), got);
                EXPECT_EQ(std::memcmp(want, got, sizeof want), 0) << "residualPacked8x8";

                // The mixed form: stride describes the current block alone, and the prediction is
                // 64 consecutive bytes.
                ref.residualStridedPacked8x8(cur.data(), packedPred.data(), want, stride);
                t.ops.residualStridedPacked8x8(cur.data(), packedPred.data(), got, stride);
                EXPECT_EQ(std::memcmp(want, got, sizeof want), 0) << "residualStridedPacked8x8";

                ref.loadBlock8x8(cur.data(), want, stride);
                t.ops.loadBlock8x8(cur.data(), got, stride);
                EXPECT_EQ(std::memcmp(want, got, sizeof want), 0) << "loadBlock8x8";
            }
        }
    }
}

// Stores into strided planes: the bytes between the block's rows must keep
// their previous contents, so both destinations start from the same noise.
TEST(PredictionOps, StoresAndReconstructionMatchReference) {
    const PredictionOps ref = ReferencePredictionOps();
    std::mt19937 rng(3);
    for (const NamedOps& t : AllOps()) {
        for (int32_t stride : kStrides) {
            for (ResidualFill rf : kResidualFills) {
                for (Fill pf : kFills) {
                    SCOPED_TRACE(t.name + " stride " + std::to_string(stride) + " residual " +
                                 std::to_string(static_cast<int>(rf)) + " pred " +
                                 std::to_string(static_cast<int>(pf)));
                    // At stride 24 this is 24 * 7 + 8 = 176 bytes, of which a store may change 64.
                    // The other 112 lie between the rows and are compared too, since the whole
                    // vectors are checked.
                    const size_t span = Span(stride, 8, 8);
                    const std::vector<int16_t> residual = Residuals(rf, rng);
                    const std::vector<uint8_t> pred = Samples(span, pf, rng);
                    const std::vector<uint8_t> packed = Samples(64, pf, rng);
                    const std::vector<uint8_t> noise = Samples(span, Fill::Random, rng);
                    std::vector<uint8_t> want = noise, got = noise;

                    ref.storeClipped8x8(residual.data(), want.data(), stride);
                    t.ops.storeClipped8x8(residual.data(), got.data(), stride);
                    EXPECT_EQ(want, got) << "storeClipped8x8";

                    // No reset is needed before this call or the next: both buffers have received
                    // the same stores so far, and the gaps still hold the noise unless a kernel
                    // has touched them.
                    ref.reconstructPacked8x8(residual.data(), packed.data(), want.data(), stride);
                    t.ops.reconstructPacked8x8(residual.data(), packed.data(), got.data(), stride);
                    EXPECT_EQ(want, got) << "reconstructPacked8x8";

                    ref.reconstructStrided8x8(residual.data(), pred.data(), want.data(), stride);
                    t.ops.reconstructStrided8x8(residual.data(), pred.data(), got.data(), stride);
                    EXPECT_EQ(want, got) << "reconstructStrided8x8";

                    // Starting again from noise removes the reconstructed samples, so a byte this
                    // store fails to write shows up as leftover noise.
                    want = noise;
                    got = noise;
                    ref.storePacked8x8(packed.data(), want.data(), stride);
                    t.ops.storePacked8x8(packed.data(), got.data(), stride);
                    EXPECT_EQ(want, got) << "storePacked8x8";

                    want = noise;
                    got = noise;
                    ref.copyStrided8x8(pred.data(), want.data(), stride);
                    t.ops.copyStrided8x8(pred.data(), got.data(), stride);
                    EXPECT_EQ(want, got) << "copyStrided8x8";
                }
            }
        }
    }
}

// Rounding of the interpolators on one output sample; the four inputs are
// the reference samples top-left, top-right, bottom-left, bottom-right.
TEST(PredictionOps, HalfSampleRounding) {
    struct Case {
        // The index into halfSample is 2 for a horizontal half step plus 1 for a vertical one: 0
        // copies, 1 averages with the row below, 2 with the column to the right, 3 takes all four
        // samples.
        int index;
        uint8_t tl, tr, bl, br;
        uint8_t expected;
    };
    const Case cases[] = {
        {0, 7, 200, 200, 200, 7},
        {2, 0, 1, 0, 0, 1},        // horizontal rounds up
        {2, 254, 255, 0, 0, 255},  // ... without overflow
        {2, 255, 255, 0, 0, 255},
        {1, 0, 0, 1, 0, 1},  // vertical
        {1, 254, 0, 255, 0, 255},
        // Diagonal: (tl + tr + bl + br + 2) >> 2, as decoders form it; two
        // cascaded pair averages would give 1 for the first four cases.
        {3, 0, 0, 1, 0, 0},
        {3, 1, 0, 0, 0, 0},
        {3, 0, 0, 0, 1, 0},
        {3, 0, 1, 0, 0, 0},
        {3, 255, 255, 255, 255, 255},
        {3, 254, 255, 255, 255, 255},
        {3, 0, 0, 0, 0, 0},
        {3, 1, 1, 0, 0, 1},  // 4 >> 2
        {3, 1, 1, 1, 0, 1},  // 5 >> 2
        {3, 0, 255, 255, 0, 128},
        {3, 0, 0, 0, 255, 64},
        {3, 0, 0, 0, 2, 1},
        {3, 0, 255, 0, 255, 128},
        {3, 3, 4, 4, 4, 4},  // 17 >> 2 = 4 (a cascade also gives 4)
        {3, 3, 3, 4, 3, 3},  // 15 >> 2 = 3 (a cascade gives 4)
    };
    for (const NamedOps& t : AllOps()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(t.name + " index " + std::to_string(c.index));
            const int32_t stride = 16;
            // The kernel computes a full 8x8 block, so the plane has all 9x9 samples even though
            // only four are set. The rest are zero, and out[0] is the output that depends on just
            // these four.
            std::vector<uint8_t> plane(Span(stride, 9, 9), 0);
            plane[0] = c.tl;
            plane[1] = c.tr;
            plane[stride] = c.bl;
            plane[stride + 1] = c.br;
            uint8_t out[64];
            t.ops.halfSample[c.index](plane.data(), out, stride);
            EXPECT_EQ(out[0], c.expected) << int(c.tl) << "," << int(c.tr) << "," << int(c.bl) << "," << int(c.br);
        }
    }
}

TEST(PredictionOps, VectorOffsets) {
    struct Case {
        int32_t v;
        VectorOffset luma, chroma;
    };
    // Luma splits v into a floored full-sample offset and a half flag, so that 2 * offset + half
    // == v: -3 gives -2 and 1. Chroma first halves v, truncating toward zero, and then splits the
    // same way: -3 becomes -1, giving offset -1 and half 1, while -1 becomes 0 and gives no
    // displacement.
    const Case cases[] = {
        {-4, {-2, 0}, {-1, 0}}, {-3, {-2, 1}, {-1, 1}}, {-2, {-1, 0}, {-1, 1}},
        {-1, {-1, 1}, {0, 0}},  {0, {0, 0}, {0, 0}},    {1, {0, 1}, {0, 0}},
        {2, {1, 0}, {0, 1}},    {3, {1, 1}, {0, 1}},    {4, {2, 0}, {1, 0}},
        {-7, {-4, 1}, {-2, 1}}, {7, {3, 1}, {1, 1}},
    };
    for (const Case& c : cases) {
        const VectorOffset l = LumaVectorOffset(c.v), ch = ChromaVectorOffset(c.v);
        EXPECT_EQ(l.offset, c.luma.offset) << "luma v=" << c.v;
        EXPECT_EQ(l.half, c.luma.half) << "luma v=" << c.v;
        EXPECT_EQ(ch.offset, c.chroma.offset) << "chroma v=" << c.v;
        EXPECT_EQ(ch.half, c.chroma.half) << "chroma v=" << c.v;
    }
}

// A horizontal vector of -1 averages the sample to the left with the
// co-located one, +1 the co-located one with the one to the right.
TEST(PredictionOps, HalfSampleVectorSelectsNeighbours) {
    const int32_t stride = 32;
    std::vector<uint8_t> plane(stride * 16);
    // A step of 8 per column and 2 per row makes every neighbour distinguishable. At (8, 4) the
    // sample is 72, with 64 to its left, 80 to its right, 70 above and 74 below. The values wrap
    // only further right than the predicted blocks reach.
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < stride; ++x) plane[y * stride + x] = static_cast<uint8_t>(8 * x + 2 * y);
    const int32_t x0 = 8, y0 = 4;
    for (const NamedOps& t : AllOps()) {
        for (int32_t v : {-1, 1}) {
            const VectorOffset h = LumaVectorOffset(v);
            uint8_t out[64];
            // Both vectors have half == 1, so this is index 2, the horizontal kernel; the
            // direction comes from the offset alone, -1 or 0. The expected results are (64 + 72 +
            // 1) >> 1 = 68 for v = -1 and (72 + 80 + 1) >> 1 = 76 for v = 1.
            t.ops.halfSample[2 * h.half](&plane[y0 * stride + x0 + h.offset], out, stride);
            const int32_t left = v < 0 ? x0 - 1 : x0;
            const int32_t expected = (plane[y0 * stride + left] + plane[y0 * stride + left + 1] + 1) >> 1;
            EXPECT_EQ(out[0], expected) << t.name << " v=" << v;
            // Vertically, the same rule through the row index.
            t.ops.halfSample[h.half](&plane[(y0 + h.offset) * stride + x0], out, stride);
            // Here h.half itself is index 1, the vertical kernel, and the offset counts rows: 71
            // for v = -1 and 73 for v = 1.
            const int32_t top = v < 0 ? y0 - 1 : y0;
            EXPECT_EQ(out[0], (plane[top * stride + x0] + plane[(top + 1) * stride + x0] + 1) >> 1)
                << t.name << " v=" << v;
        }
    }
}

TEST(PredictionOps, ReconstructionClipsAndWrapsIn16Bits) {
    struct Case {
        int16_t residual;
        uint8_t pred;
        uint8_t expected;
    };
    // The sum is formed in 16 bits with wraparound and only then clipped to 0..255. So 32700 + 200
    // = 32900 becomes 32900 - 65536 = -32636 and is stored as 0, where a saturating addition would
    // give 255.
    const Case cases[] = {
        {-300, 10, 0},   {300, 10, 255},  {-10, 10, 0},     {-11, 10, 0},  {245, 10, 255},
        {246, 10, 255},  {0, 255, 255},   {-255, 255, 0},   {255, 0, 255}, {5, 100, 105},
        {32767, 1, 0},   // wraps to -32768
        {32767, 0, 255}, {-32768, 255, 0}, {32700, 200, 0},  // 32900 wraps negative
    };
    for (const NamedOps& t : AllOps()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(t.name + " residual " + std::to_string(c.residual) + " pred " + std::to_string(c.pred));
            int16_t residual[64];
            uint8_t packed[64], plane[64], out[64];
            // The same value in all 64 positions checks every lane of a kernel, including those of
            // the last rows.
            for (int i = 0; i < 64; ++i) residual[i] = c.residual;
            std::memset(packed, c.pred, 64);
            std::memset(plane, c.pred, 64);
            t.ops.reconstructPacked8x8(residual, packed, out, 8);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], c.expected) << "packed";
            t.ops.reconstructStrided8x8(residual, plane, out, 8);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], c.expected) << "strided";
        }
        // The two arrays run in parallel: intra[k] must be stored as stored[k]. No prediction is
        // added here, so nothing wraps, and 32767 clips to 255.
        const int16_t intra[] = {256, -1, 0, 255, 300, -300, 32767, -32768, 128};
        const uint8_t stored[] = {255, 0, 0, 255, 255, 0, 255, 0, 128};
        for (size_t k = 0; k < std::size(intra); ++k) {
            int16_t values[64];
            uint8_t out[64];
            for (int i = 0; i < 64; ++i) values[i] = intra[k];
            t.ops.storeClipped8x8(values, out, 8);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], stored[k]) << t.name << " intra " << intra[k];
        }
    }
}

TEST(PredictionOps, AverageInPlaceEqualsSeparateDestination) {
    std::mt19937 rng(4);
    for (const NamedOps& t : AllOps()) {
        for (Fill fill : kFills) {
            const std::vector<uint8_t> a = Samples(64, fill, rng);
            const std::vector<uint8_t> b = Samples(64, Fill::Random, rng);
            uint8_t separate[64];
            t.ops.averageBlocks8x8(a.data(), b.data(), separate, 8);
            // Checked against the formula rather than the reference table: 255 and 254 give 510 >>
            // 1 = 255, so the sum must not be cut to 8 bits before the shift.
            for (int i = 0; i < 64; ++i) ASSERT_EQ(separate[i], (a[i] + b[i] + 1) >> 1) << t.name;
            std::vector<uint8_t> intoA = a, intoB = b;
            // The destination may be either input. Stride 8 makes input and packed output the same
            // layout, so a kernel that stored a row before it had finished reading it would spoil
            // its own source.
            t.ops.averageBlocks8x8(intoA.data(), b.data(), intoA.data(), 8);
            // Reads the untouched a, since intoA already holds averages.
            t.ops.averageBlocks8x8(a.data(), intoB.data(), intoB.data(), 8);
            EXPECT_EQ(std::memcmp(intoA.data(), separate, 64), 0) << t.name;
            EXPECT_EQ(std::memcmp(intoB.data(), separate, 64), 0) << t.name;
        }
    }
}

// A zero vector: the two region copies give the co-located quadrants in
// block order, and a macroblock equal to its reference leaves zero residuals.
TEST(PredictionOps, ZeroVectorPredictionIsTheColocatedMacroblock) {
    std::mt19937 rng(5);
    const int32_t stride = 48;
    const std::vector<uint8_t> plane = Samples(stride * 32, Fill::Random, rng);
    // Row 8, column 16 of a 48x32 plane, so the macroblock has other samples on all four sides and
    // a wrong offset picks up different noise.
    const uint8_t* mb = &plane[8 * stride + 16];
    for (const NamedOps& t : AllOps()) {
        alignas(16) uint8_t prediction[256], current[256];
        t.ops.copyRegion16x8(mb, prediction, stride);
        // Each copy yields two packed blocks, left then right, 128 bytes in all. The lower eight
        // rows therefore go to offset 128 and become blocks 2 and 3.
        t.ops.copyRegion16x8(mb + 8 * stride, prediction + 128, stride);
        const int32_t quadrant[4] = {0, 8, 8 * stride, 8 * stride + 8};
        for (int b = 0; b < 4; ++b) {
            // Index 0 is the plain copy; it packs each quadrant into the same block order as the
            // prediction, which the luma residual below relies on.
            t.ops.halfSample[0](mb + quadrant[b], current + 64 * b, stride);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_EQ(prediction[64 * b + 8 * y + x], mb[quadrant[b] + y * stride + x]) << t.name << " block " << b;
        }
        int16_t residual[256];
        ResidualLuma16x16(t.ops, current, prediction, residual);
        for (int16_t r : residual) ASSERT_EQ(r, 0) << t.name;
        int16_t chroma[64];
        // Passing one pointer for both sources gives the chroma counterpart: a block minus itself,
        // at the plane's stride.
        t.ops.residualStrided8x8(mb, mb, chroma, stride);
        for (int16_t r : chroma) ASSERT_EQ(r, 0) << t.name;
    }
}

TEST(PredictionOps, ResidualLumaCoversFourBlocks) {
    std::mt19937 rng(6);
    const std::vector<uint8_t> cur = Samples(256, Fill::Random, rng);
    const std::vector<uint8_t> pred = Samples(256, Fill::Random, rng);
    for (const NamedOps& t : AllOps()) {
        int16_t out[256];
        ResidualLuma16x16(t.ops, cur.data(), pred.data(), out);
        // Input and output share one index, so all four blocks must keep their order. Both
        // operands promote to int, and the differences, -255 to 255, fit the 16-bit output.
        for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], cur[i] - pred[i]) << t.name << " sample " << i;
    }
}

TEST(PredictionOps, ChromaResidualCompositesMatchReference) {
    const PredictionOps ref = ReferencePredictionOps();
    std::mt19937 rng(7);
    for (const NamedOps& t : AllOps()) {
        for (int32_t stride : {8, 88, 360}) {
            for (Fill fill : kFills) {
                SCOPED_TRACE(t.name + " stride " + std::to_string(stride));
                const std::vector<uint8_t> cur = Samples(Span(stride, 8, 8), Fill::Random, rng);
                // The references are 9x9 for the half-sample reads; the current block is only ever
                // read as 8x8.
                const std::vector<uint8_t> fwd = Samples(Span(stride, 9, 9), fill, rng);
                const std::vector<uint8_t> bwd = Samples(Span(stride, 9, 9), Fill::Random, rng);
                // Starts at 1, so the single-direction composite is exercised only with real
                // half-sample kinds, not with index 0.
                for (int32_t i = 1; i < 4; ++i) {
                    int16_t out[64];
                    uint8_t prediction[64], expectedPrediction[64];
                    // Returns two results, the residual and the packed prediction it was taken
                    // from. The prediction is checked first because the residual check then uses
                    // it.
                    ChromaHalfSampleResidual(t.ops, i, cur.data(), fwd.data(), out, prediction, stride);
                    ref.halfSample[i](fwd.data(), expectedPrediction, stride);
                    ASSERT_EQ(std::memcmp(prediction, expectedPrediction, 64), 0) << "index " << i;
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x)
                            ASSERT_EQ(out[8 * y + x], cur[y * stride + x] - prediction[8 * y + x]) << "index " << i;
                }
                // Either direction may be a plain copy here, so all 16 index pairs are run.
                for (int32_t fi = 0; fi < 4; ++fi) {
                    for (int32_t bi = 0; bi < 4; ++bi) {
                        int16_t out[64];
                        uint8_t pf[64], pb[64];
                        // Each direction is rounded to bytes on its own before the two are
                        // averaged, rounding up again. Predictions of 1 and 2 average to (1 + 2 +
                        // 1) >> 1 = 2, so a current sample of 10 leaves 8.
                        InterpolatedChromaResidual(t.ops, fi, bi, cur.data(), fwd.data(), bwd.data(), out, stride);
                        ref.halfSample[fi](fwd.data(), pf, stride);
                        ref.halfSample[bi](bwd.data(), pb, stride);
                        for (int y = 0; y < 8; ++y)
                            for (int x = 0; x < 8; ++x)
                                ASSERT_EQ(out[8 * y + x], cur[y * stride + x] - ((pf[8 * y + x] + pb[8 * y + x] + 1) >> 1))
                                    << "indices " << fi << "," << bi;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace mpeg1enc
