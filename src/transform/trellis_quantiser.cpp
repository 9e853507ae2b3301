#include "transform/trellis_quantiser.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "bitstream/macroblock_writer.h"
#include "bitstream/vlc_tables.h"
#include "transform/quantise.h"
#include "transform/scan_order.h"

namespace mpeg1enc {

namespace {

// The code length of every run (0..63) for each level magnitude, as a
// pair that is not a block's first: one load per step of the search.
using RunLengths = std::array<std::array<uint8_t, 64>, 256>;
const RunLengths& RunLengthTable() {
    static const RunLengths table = [] {
        RunLengths t{};
        for (int32_t m = 1; m < 256; ++m)
            for (int32_t run = 0; run < 64; ++run) t[m][run] = static_cast<uint8_t>(RunLevelBits(run, m, false));
        return t;
    }();
    return table;
}

}  // namespace

int32_t NonIntraReconstruction(int32_t level, int32_t q) { return DequantisedLevel(level, 32 * q, false); }

uint64_t TrellisCandidates(const int16_t* coef, const uint16_t* scaledMatrix, bool intra, int32_t q, int32_t lambda16,
                           ZigzagMaskFn zigzagMask) {
    // Level 1 reconstructs as r: it removes c^2 - (|c| - r)^2 of error, worth
    // its two bits at least when 16 (2 |c| r - r^2) > 2 lambda16 q^2, that is
    // |c| > (16 r^2 + 2 lambda16 q^2) / (32 r).  The bounds depend on the
    // matrix alone, which changes with the quantiser: keep the last ones.
    struct Bounds {
        uint16_t matrix[64];
        int32_t q = 0, lambda16 = -1;
        alignas(16) int16_t bound[64];
        alignas(16) int16_t negated[64];
    };
    thread_local Bounds cache[2];
    Bounds& b = cache[intra ? 1 : 0];
    if (b.q != q || b.lambda16 != lambda16 || std::memcmp(b.matrix, scaledMatrix, sizeof b.matrix) != 0) {
        std::memcpy(b.matrix, scaledMatrix, sizeof b.matrix);
        b.q = q;
        b.lambda16 = lambda16;
        for (int i = 0; i < 64; ++i) {
            const int64_t r = DequantisedLevel(1, scaledMatrix[i], intra);
            const int64_t bound = r > 0 ? (16 * r * r + 2 * int64_t{lambda16} * q * q) / (32 * r) : 32767;
            b.bound[i] = static_cast<int16_t>(std::min<int64_t>(bound, 32767));
        }
        if (intra) b.bound[0] = 32767;
        for (int i = 0; i < 64; ++i) b.negated[i] = static_cast<int16_t>(-b.bound[i]);
    }
    // 16-bit lanes throughout, so that the loop vectorises.
    alignas(16) int16_t worth[64];
    for (int i = 0; i < 64; ++i) worth[i] = static_cast<int16_t>((coef[i] > b.bound[i]) | (coef[i] < b.negated[i]));
    return zigzagMask(worth);
}

int32_t TrellisLevels(int16_t* levels, const int16_t* coef, const uint16_t* scaledMatrix, bool intra, int32_t q,
                      int32_t lambda16, uint64_t nonzero, int16_t* dequant) {
    // An intra block's DC level is coded apart, and its scan of AC levels
    // starts at position 1 with the same codes as the others.
    if (intra) nonzero &= ~uint64_t{1};
    const int32_t scanStart = intra ? 1 : 0;
    // The candidates in scan order, with up to two levels each.
    struct Candidate {
        int32_t position;     // zigzag
        int32_t level[2];     // the nearer level and one less (0: none)
        int32_t rec[2];       // their reconstructions
        int64_t gain16[2];    // 16 x (c^2 - (c - rec)^2): the error the level removes
    };
    Candidate cand[64];
    int32_t n = 0;
    for (; nonzero != 0; nonzero &= nonzero - 1) {
        const int32_t k = __builtin_ctzll(nonzero);
        const int32_t i = kZigzag[k];
        const uint16_t m = scaledMatrix[i];
        const int64_t c = coef[i];
        const int32_t sign = (levels[i] != 0 ? levels[i] : c) > 0 ? 1 : -1;
        // The reconstruction of level sign x a: a positive one's negated,
        // but for the clip, which is one further for negative values.
        auto reconstruct = [&](int32_t a) -> int32_t {
            if (a == 0) return 0;
            const int32_t r = DequantisedLevel(a, m, intra);
            return sign > 0 ? r : r == 2047 ? DequantisedLevel(-a, m, intra) : -r;
        };
        // The quantisers round low (and reconstructions are made odd toward
        // zero): one level more may lie nearer.
        const int32_t a = std::abs(levels[i]);
        int32_t top = a, recTop = reconstruct(a), recBelow = 0;
        if (a < 255) {
            const int32_t up = reconstruct(a + 1);
            if (a == 0 || std::abs(c - up) < std::abs(c - recTop)) {
                top = a + 1;
                recBelow = recTop;
                recTop = up;
            }
        }
        if (top == a) recBelow = reconstruct(a - 1);
        Candidate& d = cand[n++];
        d.position = k;
        d.level[0] = sign * top;
        d.level[1] = sign * (top - 1);
        d.rec[0] = recTop;
        d.rec[1] = recBelow;
        for (int o = 0; o < 2; ++o) {
            const int64_t e = c - d.rec[o];
            d.gain16[o] = d.level[o] != 0 ? 16 * (c * c - e * e) : 0;
        }
    }
    if (n == 0) return intra && levels[0] != 0 ? 1 + kLowFrequencyLevelFlag : 0;

    // best[k][m]: the least cost of the levels up to candidate k with k
    // coded at option m as the last nonzero so far; the cost counts bits
    // and minus the gains, so that an all-zero block costs 0.  A code's
    // length never falls as its run grows, so a candidate that costs no
    // less than a later one can never be the better predecessor: only the
    // candidates cheaper than every later one survive as predecessors
    // (so the survivors' costs rise with their positions).
    const int64_t bitCost = static_cast<int64_t>(lambda16) * q * q;
    const RunLengths& lengths = RunLengthTable();
    int64_t best[64][2];
    int16_t from[64][2];  // predecessor: 2 * k' + m', or -1 from the start
    int32_t survivorPosition[64];  // candidates, each cheaper than every later one
    int64_t survivorCost[64];
    int16_t survivorState[64];
    int32_t survivors = 0;
    for (int32_t k = 0; k < n; ++k) {
        int64_t least = INT64_MAX;
        int16_t leastState = -1;
        for (int m = 0; m < 2; ++m) {
            best[k][m] = INT64_MAX;
            from[k][m] = -1;
            const int32_t l = cand[k].level[m];
            if (l == 0) continue;
            const uint8_t* length = lengths[std::abs(l)].data();
            const int32_t position = cand[k].position;
            const int32_t startRun = position - scanStart;
            int64_t cost = bitCost * (!intra && startRun == 0 && std::abs(l) == 1 ? kFirstCoeffRun0Level1.length
                                                                                   : length[startRun]);
            int16_t via = -1;
            // Survivors cost more the later they are, and no code is
            // shorter than the pair's at run 0: once a survivor cannot
            // beat the best so far with that, no later one can.
            // The newest survivor, nearest, usually gives the bound.
            const int64_t shortest = bitCost * length[0];
            auto consider = [&](int32_t i) {
                const int64_t through = survivorCost[i] + bitCost * length[position - survivorPosition[i] - 1];
                if (through < cost) {
                    cost = through;
                    via = survivorState[i];
                }
            };
            if (survivors > 0) consider(survivors - 1);
            for (int32_t i = 0; i < survivors - 1 && survivorCost[i] + shortest < cost; ++i) consider(i);
            best[k][m] = cost - cand[k].gain16[m];
            from[k][m] = via;
            if (best[k][m] < least) {
                least = best[k][m];
                leastState = static_cast<int16_t>(2 * k + m);
            }
        }
        while (survivors > 0 && survivorCost[survivors - 1] >= least) --survivors;
        survivorPosition[survivors] = cand[k].position;
        survivorCost[survivors] = least;
        survivorState[survivors] = leastState;
        ++survivors;
    }
    int64_t end = 0;  // all zero
    int32_t last = -1;
    // An intra block always ends with its end of block.
    const int64_t eob = intra ? 0 : bitCost * kEndOfBlock.length;
    for (int32_t k = 0; k < n; ++k)
        for (int m = 0; m < 2; ++m)
            if (best[k][m] != INT64_MAX && best[k][m] + eob < end) {
                end = best[k][m] + eob;
                last = 2 * k + m;
            }

    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = kZigzag[cand[k].position];
        levels[i] = 0;
        if (dequant) dequant[i] = 0;
    }
    int32_t count = intra && levels[0] != 0 ? 1 : 0;
    for (int32_t s = last; s >= 0; s = from[s / 2][s % 2]) {
        const Candidate& d = cand[s / 2];
        const int32_t i = kZigzag[d.position];
        levels[i] = static_cast<int16_t>(d.level[s % 2]);
        if (dequant) dequant[i] = static_cast<int16_t>(d.rec[s % 2]);
        ++count;
    }
    if (levels[0] != 0 || levels[1] != 0 || levels[8] != 0) count += kLowFrequencyLevelFlag;
    return count;
}

}  // namespace mpeg1enc
