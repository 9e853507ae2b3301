/*
 * Checks each SIMD kernel against the reference function for exact equality, then tests the probe
 * and the weighting built around such results. Planes and pictures come from generators with fixed
 * seeds, so a failing case repeats on the next run. Both kernel tests walk the same table of
 * function pointers and skip entries the processor cannot run. The later tests use small pictures
 * whose expected result follows from how they were built.
 */
#include "motion_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/cpu.h"

namespace mpeg1enc {
namespace {

// One instruction set's pair of kernels. The pointers may be held on any processor, but calling
// them is allowed only when available is true.
struct Kernels {
    const char* name;
    bool available;
    ReduceLumaFn reduce;
    ProbeSearchFn search;
};

std::vector<Kernels> SimdKernels() {
    const CpuFeatures& f = DetectedCpuFeatures();
    return {{"sse2", f.sse2, &ReduceLumaSse2, &ProbeSearchSse2}, {"avx2", f.avx2, &ReduceLumaAvx2, &ProbeSearchAvx2}};
}

enum class Fill { kRandom, kZero, kFull, kZeroAgainstFull, kCheckers, kSmooth };

// A low-resolution plane laid out as LowResLuma lays it out, but with
// garbage in the margins: no result may depend on them.
struct Plane {
    // Declaration order matters: the constructor initialises these before its body sizes bytes
    // from stride.
    int32_t lw, lh, stride;
    std::vector<uint8_t> bytes;
    Plane(int32_t w, int32_t h, std::mt19937& rng) : lw(w), lh(h), stride(w + 2 * LowResLuma::kMargin) {
        // Margins exist only left and right; there are no spare rows above or below, so a search
        // must clip dy to the plane. Sideways, the AVX2 search loads 16 bytes starting 4 left of a
        // block, which for the last block reaches 8 samples past the right edge.
        bytes.resize(static_cast<size_t>(stride) * h);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    }
    uint8_t* data() { return bytes.data() + LowResLuma::kMargin; }
    uint8_t& at(int32_t x, int32_t y) { return data()[static_cast<size_t>(y) * stride + x]; }
};

// Writes only the lw x lh samples, leaving the margins random. The previous flag makes the two
// planes of a pair differ in the last three fills.
void FillPlane(Plane& p, Fill fill, bool previous, std::mt19937& rng) {
    for (int32_t y = 0; y < p.lh; ++y)
        for (int32_t x = 0; x < p.lw; ++x) {
            uint8_t v = 0;
            switch (fill) {
            case Fill::kRandom: v = static_cast<uint8_t>(rng()); break;
            case Fill::kZero: v = 0; break;
            case Fill::kFull: v = 255; break;
            // The largest SAD a 4x4 block can have, 16 * 255 = 4080, at every displacement.
            case Fill::kZeroAgainstFull: v = previous ? 255 : 0; break;
            // The previous plane has the opposite phase: displacement 0 scores 4080, while a step
            // of one sample matches exactly. The lone block of a 16x16 picture has no room to move
            // and stays at 4080 for every range.
            case Fill::kCheckers: v = ((x + y + (previous ? 1 : 0)) & 1) ? 255 : 0; break;
            // Displacement (+1, -2) cancels the offset, 3 - 10 + 7 = 0, so the minimum is zero
            // once the range is 2 and the plane has room. Larger planes wrap past 255, which adds
            // sharp edges.
            case Fill::kSmooth: v = static_cast<uint8_t>(x * 3 + y * 5 + (previous ? 7 : 0)); break;
            }
            p.at(x, y) = v;
        }
}

TEST(ProbeSearchKernels, MatchReferenceOnRandomAndExtremeInputs) {
    std::mt19937 rng(11);
    // Full picture sizes, divided by 4 below. 16x16 leaves a single block whose only legal
    // displacement is 0.
    const int32_t sizes[][2] = {{16, 16}, {32, 16}, {16, 48}, {48, 32}, {176, 144}, {352, 288}, {720, 576}};
    const Fill fills[] = {Fill::kRandom, Fill::kZero, Fill::kFull, Fill::kZeroAgainstFull, Fill::kCheckers,
                          Fill::kSmooth};
    for (const Kernels& k : SimdKernels()) {
        if (!k.available) continue;
        for (const auto& size : sizes) {
            // One result per 4x4 block of the reduced plane: 176x144 becomes 44x36 and gives 11 *
            // 9 = 99.
            const int32_t lw = size[0] / 4, lh = size[1] / 4, n = (lw / 4) * (lh / 4);
            for (Fill fill : fills) {
                Plane cur(lw, lh, rng), prev(lw, lh, rng);
                FillPlane(cur, fill, false, rng);
                FillPlane(prev, fill, true, rng);
                // Range 4 is the only one that needs the AVX2 search's separate +4 displacement; 5
                // takes the kernels' fallback to the reference.
                for (int32_t range = 0; range <= 5; ++range) {
                    // 0xABCD is 43981, above any possible SAD of 4080, so an entry the kernel
                    // fails to write cannot pass for a result.
                    std::vector<uint16_t> want(static_cast<size_t>(n)), got(static_cast<size_t>(n), 0xABCD);
                    const uint64_t wantTotal =
                        ProbeSearchReference(cur.data(), prev.data(), cur.stride, lw, lh, range, want.data());
                    const uint64_t gotTotal = k.search(cur.data(), prev.data(), cur.stride, lw, lh, range, got.data());
                    EXPECT_EQ(got, want) << k.name << " " << size[0] << "x" << size[1] << " fill "
                                         << static_cast<int>(fill) << " range " << range;
                    EXPECT_EQ(gotTotal, wantTotal) << k.name;
                }
            }
        }
    }
}

TEST(ReduceLumaKernels, MatchReferenceOnRandomAndExtremeInputs) {
    std::mt19937 rng(12);
    // Widths 16, 48, 80 and 720 leave 16 columns after the 32-column steps and so reach the tail;
    // 352 is 11 full steps and never does.
    const int32_t sizes[][2] = {{16, 16}, {32, 16}, {48, 32}, {80, 16}, {352, 288}, {720, 576}};
    for (const Kernels& k : SimdKernels()) {
        if (!k.available) continue;
        for (const auto& size : sizes) {
            const int32_t w = size[0], h = size[1];
            for (int fill = 0; fill < 4; ++fill) {
                std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
                // Fill 2 tests the top of the range: (4080 + 8) >> 4 is still 255. Fill 3 zeroes
                // every third sample; at width 16 the first block has six zeros, and (2550 + 8) >>
                // 4 = 159.
                for (size_t i = 0; i < luma.size(); ++i)
                    luma[i] = fill == 0 ? static_cast<uint8_t>(rng()) : fill == 1 ? 0 : fill == 2 ? 255
                                                                                    : static_cast<uint8_t>(i % 3 ? 255 : 0);
                // The stride is odd, so output rows start at unaligned addresses.
                const int32_t stride = w / 4 + 7;
                std::vector<uint8_t> want(static_cast<size_t>(stride) * (h / 4), 0x5A), got = want;
                ReduceLumaReference(luma.data(), w, h, want.data(), stride);
                k.reduce(luma.data(), w, h, got.data(), stride);
                EXPECT_EQ(got, want) << k.name << " " << w << "x" << h << " fill " << fill;  // the gaps untouched too
            }
        }
    }
}

// A picture and the same picture moved 8 samples right: the probe finds
// the displacement (zero error away from the uncovered edge) and the
// reduction rounds halves up.
TEST(MotionProbe, FindsADisplacedPictureAndRounds) {
    const int32_t w = 128, h = 64;
    std::mt19937 rng(3);
    std::vector<uint8_t> a(static_cast<size_t>(w) * h), b(a.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) a[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(rng());
    // Eight samples are exactly two reduced samples, so the 4x4 averages move intact and a
    // displacement of -2 matches exactly. The leftmost eight columns repeat column 0 of the first
    // picture.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) b[static_cast<size_t>(y) * w + x] = a[static_cast<size_t>(y) * w + std::max(x - 8, 0)];
    MotionProbe probe(w, h);
    probe.Analyse(a.data());
    EXPECT_FALSE(probe.HasPrevious());
    probe.Analyse(b.data());
    ASSERT_TRUE(probe.HasPrevious());
    const int32_t cols = w / 16;
    // Column 0 is left out because its match would lie two reduced samples outside the plane.
    for (int32_t my = 0; my < h / 16; ++my)
        for (int32_t mx = 1; mx < cols; ++mx) EXPECT_EQ(probe.BestSad()[static_cast<size_t>(my) * cols + mx], 0) << mx;
    EXPECT_LT(probe.MeanError(), 16.0);

    std::vector<uint8_t> halves(16 * 16, 0);
    for (int32_t y = 0; y < 4; ++y)  // block sum 8: mean 0.5 rounds to 1
        for (int32_t x = 0; x < 4; ++x) halves[static_cast<size_t>(y) * 16 + x] = (x + y) % 2 ? 1 : 0;
    LowResLuma low(16, 16);
    ReduceLuma(halves.data(), &low);
    EXPECT_EQ(low.row(0)[0], 1);
    EXPECT_EQ(low.row(0)[1], 0);
}

TEST(ProbeAgainst, EqualsTheSequentialProbe) {
    const int32_t w = 176, h = 144;
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> pictures(3, std::vector<uint8_t>(static_cast<size_t>(w) * h));
    for (auto& p : pictures)
        for (uint8_t& s : p) s = static_cast<uint8_t>(rng() % 64 + 96);
    MotionProbe probe(w, h);
    // Keeps every reduction, so ProbeAgainst gets its pair explicitly rather than from the probe's
    // state.
    std::vector<LowResLuma> low(3, LowResLuma(w, h));
    for (int i = 0; i < 3; ++i) {
        probe.Analyse(pictures[static_cast<size_t>(i)].data());
        ReduceLuma(pictures[static_cast<size_t>(i)].data(), &low[static_cast<size_t>(i)]);
        if (i == 0) continue;
        std::vector<uint16_t> sad;
        const double mean = ProbeAgainst(low[static_cast<size_t>(i)], low[static_cast<size_t>(i) - 1], 4, &sad);
        // Both comparisons are exact, including the double: the two routes must arrive at the same
        // mean bit for bit.
        EXPECT_EQ(sad, probe.BestSad());
        EXPECT_EQ(mean, probe.MeanError());
    }
}

// Runs the weighting on a single macroblock, with one-element input and output.
uint16_t PredictedWeight(uint16_t sad, uint16_t intra) {
    uint16_t out = 0;
    PredictedComplexity({sad}, &intra, &out);
    return out;
}

// The weights follow what predicted macroblocks cost: the prediction error
// and the texture multiply, and no macroblock weighs more than coding it
// intra would.
TEST(PredictedComplexity, GrowsWithPredictionErrorAndTextureUpToTheIntraWeight) {
    constexpr uint16_t kFlat = 128, kTextured = 2000;
    // A still macroblock weighs a fraction of its intra weight, flat or textured.
    EXPECT_LT(PredictedWeight(0, kFlat), kFlat / 8);
    EXPECT_LT(PredictedWeight(0, kTextured), kTextured / 4);
    // The same prediction error costs more where there is detail the
    // reduced picture does not show.
    EXPECT_GT(PredictedWeight(15, kTextured), 4 * PredictedWeight(15, kFlat));
    // Square-root growth in the SAD: four times the error, twice the weight.
    EXPECT_NEAR(PredictedWeight(63, kFlat), 2.0 * PredictedWeight(15, kFlat), 1.0);
    // Badly predicted macroblocks are capped at the intra weight, even at
    // the largest SAD and intra weight (no overflow).
    EXPECT_EQ(PredictedWeight(400, kTextured), kTextured);
    EXPECT_EQ(PredictedWeight(4080, 6199), 6199);
    EXPECT_EQ(PredictedWeight(4080, 65535), 65535);
    // A SAD above the 4080 a search can return must still be capped.
    EXPECT_EQ(PredictedWeight(65535, kFlat), kFlat);
    // Monotonic in both.
    uint16_t last = 0;
    for (uint16_t s = 0; s <= 200; ++s) {
        const uint16_t w = PredictedWeight(s, kTextured);
        EXPECT_GE(w, last) << s;
        last = w;
    }
    // Starts again from zero: this sweep begins at a much lower weight than the last one ended on.
    last = 0;
    for (uint16_t i = 128; i <= 6199; i += 7) {
        const uint16_t w = PredictedWeight(20, i);
        EXPECT_GE(w, last) << i;
        last = w;
    }
}

}  // namespace
}  // namespace mpeg1enc
