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
RunLengths MakeRunLengths() {
    RunLengths t{};
    for (int32_t m = 1; m < 256; ++m)
        for (int32_t run = 0; run < 64; ++run) t[m][run] = static_cast<uint8_t>(RunLevelBits(run, m, false));
    return t;
}
// Built at start-up: a function-local table costs a guard check a call.
const RunLengths kRunLengths = MakeRunLengths();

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

namespace {

// An intra block's DC level is coded apart, and its scan of AC levels
// starts at position 1 with the same codes as the others (the caller drops
// the DC from nonzero).
template <bool kIntra>
int32_t Levels(int16_t* levels, const int16_t* coef, const uint16_t* scaledMatrix, int32_t q, int32_t lambda16,
               uint64_t nonzero, int16_t* dequant) {
    constexpr int32_t scanStart = kIntra ? 1 : 0;
    const int64_t bitCost = static_cast<int64_t>(lambda16) * q * q;
    // An intra block always ends with its end of block.
    const int64_t eob = kIntra ? 0 : bitCost * kEndOfBlock.length;
    const RunLengths& lengths = kRunLengths;

    // The candidates in scan order, with up to two levels each: the nearer
    // level and one less (0: none), and their reconstructions, as
    // magnitudes beside the candidate's sign.  Each is costed as it is set
    // up, in one pass.
    // The cost of a state (candidate n at option o as the last nonzero so
    // far) is the least over its predecessors of bits minus the error the
    // levels remove, so that an all-zero block costs 0.  A code's length
    // never falls as its run grows, so a candidate that costs no less than
    // a later one can never be the better predecessor: only the candidates
    // cheaper than every later one survive as predecessors (so the
    // survivors' costs rise with their positions).
    int32_t position[64];  // zigzag
    bool negative[64];
    int16_t level[64][2], rec[64][2];
    int16_t from[64][2];  // predecessor: 2 n' + o', or -1 from the start
    int32_t survivorPosition[64];
    int64_t survivorCost[64];
    int16_t survivorState[64];
    int32_t survivors = 0;
    int64_t end = 0;  // the best block so far ending after its last state; 0: all zero
    int32_t last = -1;
    int32_t n = 0;
    for (; nonzero != 0; nonzero &= nonzero - 1, ++n) {
        const int32_t k = __builtin_ctzll(nonzero);
        const int32_t i = kZigzag[k];
        const int32_t m = scaledMatrix[i];
        const int32_t c = coef[i];
        const int32_t li = levels[i];
        const bool minus = (li != 0 ? li : c) <= 0;
        // The coefficient seen from the level's side: the error terms below
        // then hold for the magnitudes alone.
        const int32_t cs = minus ? -c : c;
        // The reconstruction's magnitude for level magnitude v > 0, as
        // DequantisedLevel makes it: made odd toward zero, clipped one
        // further for negative values.
        const int32_t clip = minus ? 2048 : 2047;
        auto reconstruct = [&](int32_t v) -> int32_t {
            int32_t r = kIntra ? (v * m) >> 4 : ((2 * v + 1) * m) >> 5;
            r = r == 0 ? 0 : (r - 1) | 1;
            return std::min(r, clip);
        };
        // The quantisers round low (and reconstructions are made odd toward
        // zero): one level more may lie nearer.
        const int32_t a = li < 0 ? -li : li;
        int32_t top = a, recTop = a != 0 ? reconstruct(a) : 0, recBelow;
        if (a < 255) {
            const int32_t up = reconstruct(a + 1);
            if (a == 0 || std::abs(cs - up) < std::abs(cs - recTop)) {
                top = a + 1;
                recBelow = recTop;
                recTop = up;
            } else {
                recBelow = a > 1 ? reconstruct(a - 1) : 0;
            }
        } else {
            recBelow = reconstruct(a - 1);
        }
        position[n] = k;
        negative[n] = minus;
        level[n][0] = static_cast<int16_t>(top);
        level[n][1] = static_cast<int16_t>(top - 1);
        rec[n][0] = static_cast<int16_t>(recTop);
        rec[n][1] = static_cast<int16_t>(recBelow);

        int64_t least = INT64_MAX;
        int16_t leastState = -1;
        const int32_t startRun = k - scanStart;
        // Level l of option o, reconstructing as r.  Inlined: a call per
        // option costs a sixth of the trellis.
        auto option = [&](int o, int32_t l, int32_t r) __attribute__((always_inline)) {
            const uint8_t* length = lengths[l].data();
            int64_t cost =
                bitCost * (!kIntra && startRun == 0 && l == 1 ? kFirstCoeffRun0Level1.length : length[startRun]);
            int16_t via = -1;
            // Survivors cost more the later they are, and no code is
            // shorter than the pair's at run 0: once a survivor cannot
            // beat the best so far with that, no later one can.
            // The newest survivor, nearest, usually gives the bound.
            const int64_t shortest = bitCost * length[0];
            auto consider = [&](int32_t s) {
                const int64_t through = survivorCost[s] + bitCost * length[k - survivorPosition[s] - 1];
                if (through < cost) {
                    cost = through;
                    via = survivorState[s];
                }
            };
            if (survivors > 0) consider(survivors - 1);
            for (int32_t s = 0; s < survivors - 1 && survivorCost[s] + shortest < cost; ++s) consider(s);
            // 16 x (c^2 - (c - r)^2): the error the level removes.
            const int64_t state = cost - 16 * int64_t{r} * (2 * int64_t{cs} - r);
            from[n][o] = via;
            if (state < least) {
                least = state;
                leastState = static_cast<int16_t>(2 * n + o);
            }
            if (state + eob < end) {
                end = state + eob;
                last = 2 * n + o;
            }
        };
        option(0, top, recTop);
        if (top > 1) option(1, top - 1, recBelow);
        while (survivors > 0 && survivorCost[survivors - 1] >= least) --survivors;
        survivorPosition[survivors] = k;
        survivorCost[survivors] = least;
        survivorState[survivors] = leastState;
        ++survivors;
    }
    if (n == 0) return kIntra && levels[0] != 0 ? 1 + kLowFrequencyLevelFlag : 0;

    for (int32_t s = 0; s < n; ++s) {
        const int32_t i = kZigzag[position[s]];
        levels[i] = 0;
        if (dequant) dequant[i] = 0;
    }
    int32_t count = kIntra && levels[0] != 0 ? 1 : 0;
    for (int32_t s = last; s >= 0; s = from[s / 2][s % 2]) {
        const int32_t c = s / 2, o = s % 2;
        const int32_t i = kZigzag[position[c]];
        levels[i] = static_cast<int16_t>(negative[c] ? -level[c][o] : level[c][o]);
        if (dequant) dequant[i] = static_cast<int16_t>(negative[c] ? -rec[c][o] : rec[c][o]);
        ++count;
    }
    if (levels[0] != 0 || levels[1] != 0 || levels[8] != 0) count += kLowFrequencyLevelFlag;
    return count;
}

}  // namespace

int32_t TrellisLevels(int16_t* levels, const int16_t* coef, const uint16_t* scaledMatrix, bool intra, int32_t q,
                      int32_t lambda16, uint64_t nonzero, int16_t* dequant) {
    if (intra) return Levels<true>(levels, coef, scaledMatrix, q, lambda16, nonzero & ~uint64_t{1}, dequant);
    return Levels<false>(levels, coef, scaledMatrix, q, lambda16, nonzero, dequant);
}

}  // namespace mpeg1enc
