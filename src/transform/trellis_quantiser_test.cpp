#include "transform/trellis_quantiser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "bitstream/bit_writer.h"
#include "bitstream/block_scan.h"
#include "bitstream/macroblock_writer.h"
#include "transform/quantise.h"
#include "transform/scan_order.h"

namespace mpeg1enc {
namespace {

int32_t LevelCount(const int16_t* levels) {
    int32_t n = 0;
    for (int i = 0; i < 64; ++i) n += levels[i] != 0;
    if (levels[0] || levels[1] || levels[8]) n += kLowFrequencyLevelFlag;
    return n;
}

int32_t WrittenBits(const int16_t* levels, bool intra) {
    const int32_t count = LevelCount(levels);
    if (!intra && (count & 255) == 0) return 0;  // not coded
    alignas(16) int16_t aligned[64];
    std::memcpy(aligned, levels, sizeof aligned);
    uint8_t out[1024];
    uint8_t dcSizes[256];
    FillDcSizeTable(dcSizes);
    DcPredictors dc;
    BitWriter bw;
    bw.Init();
    bw.base = out;
    bw.bitCount = 0;
    if (intra) PutIntraBlock(bw, aligned, 0, count, dc, dcSizes);
    else PutInterBlock(bw, aligned, count);
    return bw.bitCount;
}

// What the trellis minimises, measured with the block writers and the
// dequantiser themselves.
int64_t Cost(const int16_t* levels, const int16_t* coef, const uint16_t* matrix, bool intra, int32_t q,
             int32_t lambda16) {
    alignas(16) int16_t deq[64];
    DequantiseLevels(levels, deq, matrix, intra);
    int64_t d = 0;
    for (int i = intra ? 1 : 0; i < 64; ++i) {
        const int64_t e = coef[i] - deq[i];
        d += e * e;
    }
    return 16 * d + static_cast<int64_t>(lambda16) * q * q * WrittenBits(levels, intra);
}

TEST(TrellisQuantiser, BitsAndReconstructionAreTheStreams) {
    // Every pair's bits as the writer writes them, first coefficient and
    // escapes included; and no code grows shorter as its run grows, which
    // the search's pruning relies on.
    for (int32_t run = 0; run < 64; ++run) {
        for (int32_t level = -255; level <= 255; ++level) {
            if (level == 0) continue;
            uint8_t out[16];
            BitWriter bw;
            bw.Init();
            bw.base = out;
            bw.bitCount = 0;
            PutRunLevel(bw, run, level);
            ASSERT_EQ(RunLevelBits(run, level, false), bw.bitCount) << run << " " << level;
            if (run > 0) {
                ASSERT_GE(RunLevelBits(run, level, false), RunLevelBits(run - 1, level, false));
            }
        }
    }
    EXPECT_EQ(RunLevelBits(0, -1, true), 2);
    EXPECT_EQ(RunLevelBits(0, 2, true), RunLevelBits(0, 2, false));
    // The decoder's reconstruction, as the dequantiser gives it.
    for (int32_t q = 1; q <= 31; ++q) {
        uint16_t matrix[64];
        RebuildNonIntraMatrix(matrix, q);
        for (int32_t level = -255; level <= 255; ++level) {
            alignas(16) int16_t levels[64] = {}, deq[64];
            levels[5] = static_cast<int16_t>(level);
            DequantiseLevels(levels, deq, matrix, false);
            ASSERT_EQ(NonIntraReconstruction(level, q), deq[5]) << q << " " << level;
        }
    }
}

// The level of coefficient c the trellis starts from: the quantiser's
// level l or one more, whichever reconstructs nearer (l on a tie).
int16_t NearerLevel(int16_t l, int32_t c, uint16_t m, bool intra) {
    const int32_t a = std::abs(l), ac = std::abs(c);
    const int32_t sign = (l != 0 ? l : c) > 0 ? 1 : -1;
    if (a < 255 && (a == 0 || std::abs(ac - DequantisedLevel(a + 1, m, intra)) < std::abs(ac - DequantisedLevel(a, m, intra))))
        return static_cast<int16_t>(sign * (a + 1));
    return l;
}

// On blocks small enough to try every choice of levels (each candidate at
// the nearer of its quantiser's level and one more, one less than that, or
// 0), nothing costs less than what the trellis picks, in intra and
// non-intra blocks; the candidates are the nonzero levels and what
// TrellisCandidates adds.
TEST(TrellisQuantiser, NoChoiceOfLevelsCostsLess) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 800; ++trial) {
        const bool intra = trial % 2 == 1;
        const int32_t q = 1 + static_cast<int32_t>(rng() % 31);
        const int32_t lambda16 = 1 + static_cast<int32_t>(rng() % 32);
        uint16_t matrix[64];
        if (intra) RebuildIntraMatrix(matrix, q);
        else RebuildNonIntraMatrix(matrix, q);
        alignas(16) int16_t coef[64] = {}, levels[64];
        const int candidates = 1 + static_cast<int>(rng() % 6);
        for (int c = 0; c < candidates; ++c) {
            const int pos = static_cast<int>(rng() % 64);
            const int32_t step = matrix[kZigzag[pos]] / 16;  // about one level
            const int32_t magnitude = step + static_cast<int32_t>(rng() % (trial % 8 < 2 ? 2000 : 6 * step + 1));
            coef[kZigzag[pos]] = static_cast<int16_t>(std::min(magnitude, 2047) * (rng() % 2 ? 1 : -1));
        }
        // Small coefficients that quantise to 0 between them, and now and
        // then one just below the quantiser's first level.
        for (int i = 1; i < 64; ++i)
            if (coef[i] == 0) coef[i] = static_cast<int16_t>(static_cast<int32_t>(rng() % (q + 1)) - q / 2);
        if (trial % 3 == 0) {
            const int i = kZigzag[1 + rng() % 20];
            coef[i] = static_cast<int16_t>(matrix[i] / 16 - 1 - static_cast<int32_t>(rng() % (q + 1)));
        }
        if (intra) coef[0] = static_cast<int16_t>(8 * (rng() % 256));
        const QuantiserTable ref = ReferenceQuantisers(IntraRounding::kLow);
        if (intra) ref.quantiseIntra(levels, coef, matrix);
        else ref.quantiseInter(levels, coef, matrix);
        int16_t before[64];
        std::memcpy(before, levels, sizeof before);
        const uint64_t worth = TrellisCandidates(coef, matrix, intra, q, lambda16, ZigzagNonzeroMaskReference);
        if (intra) {
            ASSERT_EQ(worth & 1, 0u) << "an intra DC is never a candidate";
        }
        const uint64_t mask = ZigzagNonzeroMaskReference(levels) | worth;
        alignas(16) int16_t deq[64];
        DequantiseLevels(levels, deq, matrix, intra);
        const int32_t count = TrellisLevels(levels, coef, matrix, intra, q, lambda16, mask, deq);
        EXPECT_EQ(count, LevelCount(levels));
        alignas(16) int16_t expected[64];
        DequantiseLevels(levels, expected, matrix, intra);
        ASSERT_EQ(std::memcmp(deq, expected, sizeof deq), 0) << "the reconstruction follows the levels";
        EXPECT_EQ(levels[0], intra ? before[0] : levels[0]) << "an intra DC level stays";
        const int64_t chosen = Cost(levels, coef, matrix, intra, q, lambda16);

        int where[64], n = 0;
        int16_t top[64];
        std::memcpy(top, before, sizeof top);
        for (int k = intra ? 1 : 0; k < 64; ++k) {
            if (!(mask >> k & 1)) continue;
            const int i = kZigzag[k];
            top[i] = NearerLevel(before[i], coef[i], matrix[i], intra);
            where[n++] = i;
        }
        if (n > 9) continue;  // too many to try them all
        int64_t least = INT64_MAX;
        int total = 1;
        for (int i = 0; i < n; ++i) total *= 3;
        for (int combo = 0; combo < total; ++combo) {
            int16_t tried[64];
            std::memcpy(tried, top, sizeof tried);
            bool valid = true;
            for (int i = 0, c = combo; i < n; ++i, c /= 3) {
                int16_t& l = tried[where[i]];
                const int16_t sign = l > 0 ? 1 : -1;
                if (c % 3 == 1) {
                    if (std::abs(l) == 1) valid = false;  // one less is 0: counted as choice 2
                    l = static_cast<int16_t>(l - sign);
                } else if (c % 3 == 2) {
                    l = 0;
                }
            }
            if (valid) least = std::min(least, Cost(tried, coef, matrix, intra, q, lambda16));
        }
        ASSERT_EQ(chosen, least) << "trial " << trial << (intra ? " intra" : "") << ", q " << q << ", lambda16 "
                                 << lambda16;
        for (int i = 0; i < 64; ++i) {
            ASSERT_LE(std::abs(levels[i]), std::abs(top[i]));
            if (levels[i]) {
                ASSERT_EQ(levels[i] > 0, top[i] > 0);
            }
        }
    }
}

// At even scales a non-intra level reconstructs one below (2|L| + 1) q, so
// the quantiser's dead zone (|c| < 2q) leaves coefficients whose level 1
// removes more error than its shortest code costs; they become candidates,
// and the trellis codes them where they pay: alone, with the end of block,
// only the largest gains do.
TEST(TrellisQuantiser, CandidatesCoverWhatTheDeadZoneDrops) {
    struct Case {
        int32_t q, c;
        bool candidate, codedAlone;
    } const cases[] = {
        {2, 3, false, false},  // level 1 gives 5: 9 - 4 removed, not worth 2 bits
        {2, 4, true, true},    // removes 15 of 16, more than 4 bits cost
        {4, 6, false, false},
        {4, 7, true, false},   // removes 33 of 49: more than 2 bits, less than 4
        {6, 11, true, false},
        {8, 12, false, false},
        {8, 15, true, false},
    };
    for (const Case& t : cases) {
        uint16_t matrix[64];
        RebuildNonIntraMatrix(matrix, t.q);
        alignas(16) int16_t coef[64] = {}, levels[64] = {};
        coef[kZigzag[0]] = static_cast<int16_t>(t.c);
        ReferenceQuantisers().quantiseInter(levels, coef, matrix);
        ASSERT_EQ(levels[0], 0) << "q " << t.q << " c " << t.c << ": inside the dead zone";
        const uint64_t worth = TrellisCandidates(coef, matrix, false, t.q, 12, ZigzagNonzeroMaskReference);
        EXPECT_EQ(worth == 1, t.candidate) << "q " << t.q << " c " << t.c;
        const int32_t count = TrellisLevels(levels, coef, matrix, false, t.q, 12, worth);
        EXPECT_EQ(levels[0], t.codedAlone ? 1 : 0) << "q " << t.q << " c " << t.c;
        EXPECT_EQ(count, t.codedAlone ? 1 + kLowFrequencyLevelFlag : 0);
    }
    // Beside a large level the end of block is paid anyway: at q 2 a 4
    // costs its 3 bits and is coded.
    uint16_t matrix[64];
    RebuildNonIntraMatrix(matrix, 2);
    alignas(16) int16_t coef[64] = {}, levels[64] = {};
    coef[kZigzag[0]] = 200;
    coef[kZigzag[1]] = -4;
    ReferenceQuantisers().quantiseInter(levels, coef, matrix);
    ASSERT_EQ(levels[kZigzag[1]], 0);
    const uint64_t mask =
        ZigzagNonzeroMaskReference(levels) | TrellisCandidates(coef, matrix, false, 2, 12, ZigzagNonzeroMaskReference);
    TrellisLevels(levels, coef, matrix, false, 2, 12, mask);
    EXPECT_EQ(levels[kZigzag[1]], -1);
    EXPECT_EQ(levels[kZigzag[0]], 50);
}

TEST(TrellisQuantiser, DropsALoneLevelFarDownTheScan) {
    const int32_t q = 8;
    alignas(16) int16_t coef[64] = {}, levels[64] = {};
    coef[kZigzag[0]] = 200;   // level 12: worth its bits
    coef[kZigzag[40]] = 17;   // level 1 at a run of 39: an escape for an error of 17^2 - 1
    uint16_t matrix[64];
    RebuildNonIntraMatrix(matrix, q);
    ReferenceQuantisers().quantiseInter(levels, coef, matrix);
    ASSERT_EQ(levels[kZigzag[40]], 1);
    EXPECT_EQ(TrellisLevels(levels, coef, matrix, false, q, 16, ZigzagNonzeroMaskReference(levels)), 1 + kLowFrequencyLevelFlag);
    EXPECT_EQ(levels[kZigzag[0]], 12);
    EXPECT_EQ(levels[kZigzag[40]], 0);
    // No levels, nothing to do.
    alignas(16) int16_t zero[64] = {};
    EXPECT_EQ(TrellisLevels(zero, coef, matrix, false, q, 16, 0), 0);
}

}  // namespace
}  // namespace mpeg1enc
