/*
 * Checks the macroblock statistics kernels and the table that stores their results. The kernel
 * tests run each set of ops the processor supports, against worked values and against the
 * reference ops on random and extreme input. The table tests allocate a table for a picture size,
 * fill it from per-block deviations and means or by measuring residual blocks, and then read it
 * back through entries, the fetched current statistics or the intra preference. Allocation comes
 * before loading or measuring, and tests that vary the kernels set them on the table first.
 */
#include "picture/mb_stats.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mpeg1enc {
namespace {

// A set of kernels with the label that failure messages print, so that a mismatch names its
// instruction set.
struct NamedOps {
    std::string name;
    MbStatsOps ops;
};

// The reference ops come first, then one set for each level the processor has. The features
// accumulate in f, so each set is chosen as if the processor stopped at that level; a processor
// with all four gives five sets. Without SSE2 only the reference is returned, whatever else is
// reported.
std::vector<NamedOps> AllOps() {
    std::vector<NamedOps> all{{"reference", ReferenceMbStatsOps()}};
    const CpuFeatures& cpu = DetectedCpuFeatures();
    CpuFeatures f;
    if (!cpu.sse2) return all;
    f.sse2 = true;
    all.push_back({"sse2", MbStatsOpsFor(f)});
    if (cpu.ssse3) { f.ssse3 = true; all.push_back({"ssse3", MbStatsOpsFor(f)}); }
    if (cpu.sse41) { f.sse41 = true; all.push_back({"sse41", MbStatsOpsFor(f)}); }
    if (cpu.avx2) { f.avx2 = true; all.push_back({"avx2", MbStatsOpsFor(f)}); }
    return all;
}

// Expands (count, value) runs in order: {{32, 0}, {32, 2}} gives 32 zeros, then 32 twos. The
// counts have to add up to 64, since the kernels take a bare pointer and read 64 values.
std::vector<int16_t> Block(std::initializer_list<std::pair<int, int16_t>> runs) {
    std::vector<int16_t> b;
    for (const auto& [count, value] : runs) b.insert(b.end(), count, value);
    return b;
}

// With S the sum and Q the sum of squares, the mean is S >> 6, which rounds down, and the variance
// is (Q - S^2 / 64) >> 6. For "0 and 2", S = 64 and Q = 128, so the mean is 1 and the variance
// (128 - 64) >> 6 = 1. For "one -1", S = -1 shifts to -1, not 0.
TEST(MbStats, BlockMeanVarianceExamples) {
    std::vector<int16_t> ramp(64);
    for (int i = 0; i < 64; ++i) ramp[i] = static_cast<int16_t>(i);
    struct Case {
        const char* what;
        std::vector<int16_t> block;
        int32_t mean;
        uint32_t variance;
    };
    const Case cases[] = {
        {"all 0", Block({{64, 0}}), 0, 0},
        {"all 255", Block({{64, 255}}), 255, 0},
        {"all -255", Block({{64, -255}}), -255, 0},
        {"all 7", Block({{64, 7}}), 7, 0},
        {"0 and 2", Block({{32, 0}, {32, 2}}), 1, 1},
        {"-1 and 0", Block({{32, -1}, {32, 0}}), -1, 0},  // S = -32 shifts to -1; (32 - 16) >> 6 = 0
        {"one -1", Block({{1, -1}, {63, 0}}), -1, 0},
        {"+-255", Block({{32, 255}, {32, -255}}), 0, 65025},
        {"ramp", ramp, 31, 341},  // (85344 - 63504) >> 6
    };
    for (const NamedOps& t : AllOps()) {
        for (const Case& c : cases) {
            const BlockStats s = t.ops.blockMeanVariance(c.block.data());
            EXPECT_EQ(s.mean, c.mean) << t.name << " " << c.what;
            EXPECT_EQ(s.variance, c.variance) << t.name << " " << c.what;
        }
    }
}

TEST(MbStats, KernelsMatchReference) {
    const MbStatsOps ref = ReferenceMbStatsOps();
    // The fixed seed makes a failing trial repeatable. The generator runs on from one set of ops
    // to the next, so each set sees different random data, always compared with the reference on
    // the same input.
    std::mt19937 rng(11);
    for (const NamedOps& t : AllOps()) {
        for (int trial = 0; trial < 200; ++trial) {
            int16_t block[64];
            for (auto& x : block) {
                switch (trial % 5) {
                    // Values from -255 to 255, the full range of a difference of two 8-bit
                    // samples.
                    case 0: x = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255); break;
                    case 1: x = static_cast<int16_t>(rng() & 255); break;
                    case 2: x = static_cast<int16_t>(rng()); break;  // far outside residual range: wraps alike
                    case 3: x = (rng() & 1) ? int16_t{-32768} : int16_t{32767}; break;
                    // Everything wraps here: Q = 64 * 2^30 = 2^36 and S^2 = 2^42 are both 0 modulo
                    // 2^32, so the SSE2 kernel gives mean -32768 and variance 0.
                    case 4: x = int16_t{-32768}; break;
                }
            }
            const BlockStats want = ref.blockMeanVariance(block);
            const BlockStats got = t.ops.blockMeanVariance(block);
            // ASSERT leaves the whole test at the first mismatch, so one broken kernel does not
            // print hundreds of failures.
            ASSERT_EQ(got.mean, want.mean) << t.name << " trial " << trial;
            ASSERT_EQ(got.variance, want.variance) << t.name << " trial " << trial;

            uint8_t cur[256], pred[256];
            for (int i = 0; i < 256; ++i) {
                switch (trial % 4) {
                    case 0: cur[i] = static_cast<uint8_t>(rng()); pred[i] = static_cast<uint8_t>(rng()); break;
                    // This case and the next take the largest difference in each direction, so
                    // that each of the two saturating subtractions has to supply the result once.
                    case 1: cur[i] = 0; pred[i] = 255; break;
                    case 2: cur[i] = 255; pred[i] = 0; break;
                    case 3: cur[i] = pred[i] = static_cast<uint8_t>(rng()); break;
                }
            }
            ASSERT_EQ(t.ops.sse16x16(cur, pred), ref.sse16x16(cur, pred)) << t.name << " trial " << trial;

            int16_t a[64], b[64];  // coefficients and reconstructions, -2048..2047
            for (int i = 0; i < 64; ++i) {
                switch (trial % 3) {
                    case 0: a[i] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
                            b[i] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048); break;
                    // Small coefficients with an error of at most 3 each, closer to a fine
                    // quantiser's result than the independent values of case 0.
                    case 1: a[i] = static_cast<int16_t>(static_cast<int>(rng() % 61) - 30);
                            b[i] = static_cast<int16_t>(a[i] + static_cast<int>(rng() % 7) - 3); break;
                    // Both arrays hold only the ends of the range, so each difference is 0, 4095
                    // or -4095.
                    case 2: a[i] = (rng() & 1) ? int16_t{-2048} : int16_t{2047};
                            b[i] = (rng() & 1) ? int16_t{-2048} : int16_t{2047}; break;
                }
            }
            ASSERT_EQ(t.ops.coefficientError64(a, b), ref.coefficientError64(a, b)) << t.name << " trial " << trial;
        }
        // The largest and smallest sums are checked against constants rather than the reference,
        // so an error common to both would still show.
        uint8_t zeros[256] = {}, full[256];
        std::memset(full, 255, sizeof full);
        EXPECT_EQ(t.ops.sse16x16(zeros, full), 256u * 255u * 255u) << t.name;
        EXPECT_EQ(t.ops.sse16x16(full, full), 0u) << t.name;
        int16_t low[64], high[64];
        for (int i = 0; i < 64; ++i) low[i] = -2048, high[i] = 2047;
        // The sum is 1073217600, the largest that in-range coefficients can give, and it fits 32
        // bits.
        EXPECT_EQ(t.ops.coefficientError64(low, high), 64u * 4095u * 4095u) << t.name;
        EXPECT_EQ(t.ops.coefficientError64(high, high), 0u) << t.name;
    }
}

TEST(MbStats, AllocFreeRealloc) {
    MbStatsTable table;
    EXPECT_FALSE(table.Allocated());
    ASSERT_TRUE(table.AllocMbStats(720, 576));
    // 720 / 16 = 45 columns and 576 / 16 = 36 rows of whole macroblocks.
    EXPECT_EQ(table.Columns(), 45);
    EXPECT_EQ(table.Rows(), 36);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&table.Entry(0, 0)) % 16, 0u);
    std::vector<uint16_t> deviations(45 * 36 * 6, 3);
    std::vector<uint8_t> means(45 * 36 * 6, 9);
    // The load takes no lengths, so both arrays need six values for each of the 45 * 36
    // macroblocks.
    table.LoadMbStats(deviations.data(), means.data());
    // The last macroblock's last block: its deviation of 3 is stored squared, as a variance.
    EXPECT_EQ(table.Entry(44, 35).blockVariance[5], 9u);

    // A second allocation replaces the first and starts from zeros.
    ASSERT_TRUE(table.AllocMbStats(352, 288));
    EXPECT_EQ(table.Columns(), 22);
    EXPECT_EQ(table.Rows(), 18);
    // The first table was loaded with non-zero values, so any that survived the new allocation
    // would show up here.
    for (int32_t row = 0; row < 18; ++row)
        for (int32_t column = 0; column < 22; ++column)
            for (int b = 0; b < 6; ++b) {
                ASSERT_EQ(table.Entry(column, row).blockMean[b], 0);
                ASSERT_EQ(table.Entry(column, row).blockVariance[b], 0u);
            }

    table.FreeMbStats();
    EXPECT_FALSE(table.Allocated());
    EXPECT_EQ(table.Columns(), 0);
    table.FreeMbStats();  // harmless twice

    // 360 / 16 = 22.5 and 290 / 16 = 18.125 round down to 22 and 18.
    ASSERT_TRUE(table.AllocMbStats(360, 290));  // partial macroblocks do not count
    EXPECT_EQ(table.Columns(), 22);
    EXPECT_EQ(table.Rows(), 18);

    // An empty table is refused, and the old one is gone all the same.
    EXPECT_FALSE(table.AllocMbStats(15, 288));
    // A width of 15 holds no whole macroblock. The 22 x 18 table from the previous allocation is
    // released even though the call fails.
    EXPECT_FALSE(table.Allocated());
    EXPECT_FALSE(table.AllocMbStats(352, 0));
    EXPECT_FALSE(table.AllocMbStats(-16, 288));
    EXPECT_EQ(table.Rows(), 0);
    ASSERT_TRUE(table.AllocMbStats(16, 16));
    // The destructor releases the last table (checked by the leak sanitizer).
}

// The host's arrays hold six consecutive values per macroblock, and the macroblocks go row by row.
// Every value is made from its own indices, so swapped rows, columns or blocks would be noticed.
TEST(MbStats, LoadAndFetchFollowTheHostLayout) {
    MbStatsTable table;
    ASSERT_TRUE(table.AllocMbStats(48, 32));  // 3 columns, 2 rows
    std::vector<uint16_t> deviations(6 * 6);
    std::vector<uint8_t> means(6 * 6);
    for (int mb = 0; mb < 6; ++mb)
        for (int b = 0; b < 6; ++b) {
            deviations[6 * mb + b] = static_cast<uint16_t>(10 * mb + b);
            means[6 * mb + b] = static_cast<uint8_t>(40 * mb + b);
        }
    deviations[6 * 4 + 2] = 200;
    // The largest deviation: its square, 4294836225, fits an unsigned 32-bit variance but not a
    // signed one.
    deviations[6 * 5 + 5] = 65535;
    // 255 would read as -1 if the byte were taken as signed.
    means[6 * 5 + 0] = 255;
    table.LoadMbStats(deviations.data(), means.data());

    for (int32_t row = 0; row < 2; ++row)
        for (int32_t column = 0; column < 3; ++column) {
            const int mb = row * 3 + column;
            const MbStatsEntry& e = table.Entry(column, row);
            for (int b = 0; b < 6; ++b) {
                // Widened to 32 bits unsigned before squaring; two uint16_t operands would be
                // promoted to int, and 65535 * 65535 overflows that.
                const uint32_t d = deviations[6 * mb + b];
                EXPECT_EQ(e.blockVariance[b], d * d) << mb << "/" << b;
                EXPECT_EQ(e.blockMean[b], means[6 * mb + b]) << mb << "/" << b;
            }
        }
    EXPECT_EQ(table.Entry(1, 1).blockVariance[2], 40000u);
    EXPECT_EQ(table.Entry(2, 1).blockVariance[5], 4294836225u);

    CurrentMbStats current{};
    // Column 1, row 1 is macroblock 1 * 3 + 1 = 4, so its first mean is 40 * 4 = 160.
    table.FetchMbStats(1, 1, current);
    EXPECT_EQ(current.mbBlockMean[0], 160);
    EXPECT_EQ(current.mbBlockVariance[2], 40000);
    table.FetchMbStats(2, 1, current);
    EXPECT_EQ(current.mbBlockMean[0], 255);
    // 65535^2 does not fit a signed variance; it must stay the largest one
    // rather than turn negative and pass for a flat block.
    EXPECT_EQ(current.mbBlockVariance[5], INT32_MAX);
    // Macroblock 5, block 4 has deviation 10 * 5 + 4 = 54; limiting the neighbouring block leaves
    // it alone.
    EXPECT_EQ(current.mbBlockVariance[4], 54 * 54);
}

// Loads a 2 x 2 table with one deviation and mean everywhere, measures a single macroblock, and
// expects the other three to be untouched.
TEST(MbStats, MeasureReplacesOnlyItsEntry) {
    for (const NamedOps& t : AllOps()) {
        MbStatsTable table;
        table.SetOps(t.ops);
        ASSERT_TRUE(table.AllocMbStats(32, 32));
        std::vector<uint16_t> deviations(4 * 6, 5);
        std::vector<uint8_t> means(4 * 6, 77);
        table.LoadMbStats(deviations.data(), means.data());

        std::vector<int16_t> blocks;
        const std::vector<int16_t> six[6] = {Block({{64, 3}}),           Block({{32, -1}, {32, 0}}),
                                             Block({{32, 0}, {32, 2}}),  Block({{32, 255}, {32, -255}}),
                                             Block({{64, -200}}),        Block({{1, 64}, {63, 0}})};
        // The measurement takes one array of six blocks, 64 values each, back to back.
        for (const auto& b : six) blocks.insert(blocks.end(), b.begin(), b.end());
        // Measured means are signed, unlike the loaded bytes: the -200 block has to come back as
        // -200.
        const int32_t expectedMean[6] = {3, -1, 1, 0, -200, 1};
        const uint32_t expectedVariance[6] = {0, 0, 1, 65025, 0, 63};  // (4096 - 64) >> 6

        CurrentMbStats current{};
        table.MeasureMbStats(1, 0, blocks.data(), current);
        for (int b = 0; b < 6; ++b) {
            EXPECT_EQ(table.Entry(1, 0).blockMean[b], expectedMean[b]) << t.name << " block " << b;
            EXPECT_EQ(table.Entry(1, 0).blockVariance[b], expectedVariance[b]) << t.name << " block " << b;
            EXPECT_EQ(current.mbBlockMean[b], expectedMean[b]) << t.name << " block " << b;
            EXPECT_EQ(current.mbBlockVariance[b], static_cast<int32_t>(expectedVariance[b])) << t.name;
        }
        // The three macroblocks not measured still hold the loaded mean 77 and variance 5^2 = 25.
        for (auto [column, row] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 1}})
            for (int b = 0; b < 6; ++b) {
                EXPECT_EQ(table.Entry(column, row).blockMean[b], 77);
                EXPECT_EQ(table.Entry(column, row).blockVariance[b], 25u);
            }
    }
}

// cur/pred pairs whose squared error is a given sum: `differences` lists the
// non-zero sample differences.
void MakeError(const std::vector<int>& differences, uint8_t* cur, uint8_t* pred) {
    // A base of 100 leaves room for differences from -100 to 155; anything outside would wrap in
    // the byte and change the intended error.
    std::memset(cur, 100, 256);
    std::memset(pred, 100, 256);
    int i = 0;
    // 37 is odd, so its multiples modulo 256 do not repeat within 256 steps and no difference
    // overwrites another. {64, 1} lands on samples 0 and 37 and gives 64^2 + 1 = 4097.
    for (int d : differences) pred[(37 * i++) % 256] = static_cast<uint8_t>(100 + d);
}

// Intra is expected when the squared error is above 512 * q and at least 64V, where V is the sum
// of the four luminance variances. The floor is strict and the variance test accepts a tie. At q 8
// the floor is 4096; one deviation of 10 gives V = 100 and a threshold of 6400.
TEST(MbStats, PreferIntraThresholds) {
    struct Case {
        const char* what;
        std::vector<int> differences;
        // Deviations as the host supplies them, four luminance blocks and then two chrominance;
        // the load squares them.
        uint16_t deviations[6];
        int32_t q;
        int32_t expected;
    };
    const Case cases[] = {
        {"SSE 4096 at q 8 is not above the floor", {64}, {0, 0, 0, 0, 0, 0}, 8, 0},
        {"SSE 4097, 64V = 4096", {64, 1}, {8, 0, 0, 0, 0, 0}, 8, 1},
        {"SSE 4097 split over blocks", {64, 1}, {4, 4, 4, 4, 0, 0}, 8, 1},
        {"SSE 5000 below 64V = 6400", {50, -50}, {10, 0, 0, 0, 0, 0}, 8, 0},
        {"SSE 6400 ties 64V = 6400", {80}, {0, 0, 10, 0, 0, 0}, 8, 1},
        {"SSE 6399 just below the tie", {79, 12, 3, -2, 1}, {0, 0, 0, 10, 0, 0}, 8, 0},
        {"chrominance variances do not count", {80}, {0, 0, 10, 0, 60000, 60000}, 8, 1},
        {"floor grows with q", {80}, {0, 0, 0, 0, 0, 0}, 13, 0},  // 6400 <= 6656
        {"floor at q 12", {80}, {0, 0, 0, 0, 0, 0}, 12, 1},       // 6400 > 6144
        {"identical prediction at q 0", {}, {0, 0, 0, 0, 0, 0}, 0, 0},
        {"identical prediction at q 1", {}, {0, 0, 0, 0, 0, 0}, 1, 0},
        // 64 * 4 * 4096^2 is 2^32: a 32-bit threshold would wrap to 0.
        {"huge variances never wrap", {80}, {4096, 4096, 4096, 4096, 0, 0}, 1, 0},
        {"largest variances", {150, -100, 150, 150}, {65535, 65535, 65535, 65535, 0, 0}, 1, 0},
    };
    for (const NamedOps& t : AllOps()) {
        MbStatsTable table;
        table.SetOps(t.ops);
        ASSERT_TRUE(table.AllocMbStats(64, 32));
        for (const Case& c : cases) {
            std::vector<uint16_t> deviations(8 * 6, 0);
            std::vector<uint8_t> means(8 * 6, 0);
            const int mb = 1 * 4 + 2;  // column 2, row 1
            // Only this macroblock gets deviations. The others stay at zero, so for macroblock (0,
            // 0) the floor alone decides.
            for (int b = 0; b < 6; ++b) deviations[6 * mb + b] = c.deviations[b];
            table.LoadMbStats(deviations.data(), means.data());
            uint8_t cur[256], pred[256];
            MakeError(c.differences, cur, pred);
            EXPECT_EQ(table.PreferIntra(2, 1, cur, pred, c.q), c.expected) << t.name << ": " << c.what;
            // Another macroblock's statistics are not consulted.
            EXPECT_EQ(table.PreferIntra(0, 0, cur, pred, c.q), t.ops.sse16x16(cur, pred) > 512u * c.q ? 1 : 0)
                << t.name << ": " << c.what;
        }
    }
}

// One table keeps its default ops and the other is forced to the reference; both measure the same
// six random blocks.
TEST(MbStats, DefaultOpsAreTheUsableOnes) {
    // Same answers whichever table the default picks.
    MbStatsTable simd, plain;
    plain.SetOps(ReferenceMbStatsOps());
    ASSERT_TRUE(simd.AllocMbStats(16, 16));
    ASSERT_TRUE(plain.AllocMbStats(16, 16));
    std::mt19937 rng(12);
    std::vector<int16_t> blocks(6 * 64);
    for (auto& x : blocks) x = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
    CurrentMbStats a{}, b{};
    simd.MeasureMbStats(0, 0, blocks.data(), a);
    plain.MeasureMbStats(0, 0, blocks.data(), b);
    // Compares the structures whole. Both start from {}, so fields the measurement does not write
    // hold equal values.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    const MbStatsOps usable = MbStatsOpsFor(UsableCpuFeatures());
    // With SIMD off, equal answers are not enough: the function pointers themselves have to be the
    // reference ones.
    if (!UsableCpuFeatures().sse2) {  // MPEG1ENC_NO_SIMD=1
        EXPECT_EQ(usable.blockMeanVariance, ReferenceMbStatsOps().blockMeanVariance);
        EXPECT_EQ(usable.sse16x16, ReferenceMbStatsOps().sse16x16);
        EXPECT_EQ(usable.coefficientError64, ReferenceMbStatsOps().coefficientError64);
    }
}

}  // namespace
}  // namespace mpeg1enc
