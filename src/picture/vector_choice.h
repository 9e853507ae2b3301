// The enhanced profile's vector choice: from the searched vector, a walk
// to the vector whose SATD plus lambda x its code length is least, then the
// cheapest of that, the vector predictor and the zero vector.  The search
// looks at SAD alone: on flat or noisy areas it follows noise into vectors
// that cost more to send than they save, and SAD cannot tell a residual
// the transform gathers into a few coefficients from one it spreads
// (the SATD choice alone: 1.1% of the rate on camera clips at 352x288).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "bitstream/macroblock_writer.h"
#include "picture/predicted_coder.h"
#include "transform/quantise.h"
#include "transform/trellis_quantiser.h"

namespace mpeg1enc {
namespace predicted {

// SAD units one bit of vector code is worth, x 16, per quantiser step
// (16: a bit per step, which measured as well as 12..24 on camera clips).
constexpr int64_t kVectorLambda16 = 16;

// A predictor in half samples.
inline Vec PredictorVector(Vec pmv, const VectorCodeParams& params) {
    return params.fullPel ? Vec{2 * pmv.x, 2 * pmv.y} : pmv;
}

// The cost by `kernels` (sadHalf16x16 or satdHalf16x16) of the macroblock
// at (x, y) predicted by v from refY; -1 when the prediction would read
// outside the padded plane.
using HalfSampleCostFn = uint32_t (*)(const uint8_t*, const uint8_t*, int32_t);
inline int64_t HalfSampleCostAt(const FrameGeometry& g, HalfSampleCostFn const (&kernels)[4], const uint8_t* curY,
                                const uint8_t* refY, int32_t x, int32_t y, Vec v) {
    const int32_t left = x + (v.x >> 1), top = y + (v.y >> 1);
    if (left < 0 || top < 0 || left + 16 + (v.x & 1) > g.paddedWidth || top + 16 + (v.y & 1) > g.paddedHeight)
        return -1;
    const int32_t stride = g.paddedWidth;
    return kernels[2 * (v.x & 1) + (v.y & 1)](curY + y * stride + x, refY + top * stride + left, stride);
}
inline int64_t HalfSampleCost(const Coder& k, HalfSampleCostFn const (&kernels)[4], const uint8_t* refY, int32_t x,
                              int32_t y, Vec v) {
    return HalfSampleCostAt(k.g, kernels, k.CurY(), refY, x, y, v);
}

// Exact luminance SAD of the macroblock at (x, y) predicted by v from refY;
// kNoCost when the prediction would read outside the padded plane.
inline int64_t ExactSad(const Coder& k, const SadOps& ops, const uint8_t* refY, int32_t x, int32_t y, Vec v) {
    const int64_t sad = HalfSampleCost(k, ops.sadHalf16x16, refY, x, y, v);
    return sad < 0 ? kNoCost : sad;
}

// SATD of the macroblock at (x, y) predicted by v from refY, x 3 (3/16 of
// it in SAD units for lambda16): a noise-like residual's SATD is about six
// times its SAD, so noise weighs against a vector's bits as it did by SAD
// (camera clips: 3 against 2 or 4, 0.1% of the rate better) and a still
// scene's noise does not move the vectors; kOutsidePlane when the
// prediction would read outside the padded plane.
constexpr int64_t kOutsidePlane = INT64_MAX;
inline int64_t ExactSatd16At(const FrameGeometry& g, const SadOps& ops, const uint8_t* curY, const uint8_t* refY,
                             int32_t x, int32_t y, Vec v) {
    const int64_t satd = HalfSampleCostAt(g, ops.satdHalf16x16, curY, refY, x, y, v);
    return satd < 0 ? kOutsidePlane : 3 * satd;
}
inline int64_t ExactSatd16(const Coder& k, const SadOps& ops, const uint8_t* refY, int32_t x, int32_t y, Vec v) {
    return ExactSatd16At(k.g, ops, k.CurY(), refY, x, y, v);
}

// The walk's steps from a vector (half samples): the 8 half-sample
// neighbours, then 4 and 4 full-sample ones along the axes and diagonals.
inline constexpr int32_t kWalkSteps[16][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0},  {-1, 1},
                                              {0, 1},   {1, 1},  {-2, 0}, {2, 0},  {0, -2}, {0, 2},
                                              {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
static_assert(PreparedSatds::kSteps <= 16);

// The step of the first PreparedSatds::kSteps that moves by (dx, dy), at
// [dy + 2][dx + 2]; -1 for none.
inline constexpr auto kPreparedStepAt = [] {
    std::array<std::array<int8_t, 5>, 5> at{};
    for (auto& row : at) row.fill(-1);
    for (int s = 0; s < PreparedSatds::kSteps; ++s) at[kWalkSteps[s][1] + 2][kWalkSteps[s][0] + 2] = static_cast<int8_t>(s);
    return at;
}();

// ExactSatd16, taken from what the motion search threads measured ahead
// (PrepareEnhancedMacroblock: the same kernels on the same planes, so the
// same values) where that holds v: the coded vector, the walk's first
// steps from it, the zero vector.  With threads the vector choice is most
// of the coding thread's SATD work, and the coding thread bounds the speed.
inline int64_t PreparedSatd16(const Coder& k, const SadOps& ops, const uint8_t* refY, int32_t x, int32_t y, Vec v,
                              const PreparedSatds* prepared) {
    if (prepared && prepared->valid) {
        if (v == prepared->centre) return prepared->centreSatd;
        if (v == Vec{}) return prepared->zeroSatd;
        const int32_t dx = v.x - prepared->centre.x, dy = v.y - prepared->centre.y;
        if (dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2) {
            const int32_t s = kPreparedStepAt[dy + 2][dx + 2];
            if (s >= 0 && (prepared->stepMask >> s & 1)) return prepared->step[s];
        }
    }
    return ExactSatd16(k, ops, refY, x, y, v);
}

// Whether the f_code can send v (half samples; whole ones under full_pel,
// where the code counts whole samples).
inline bool InCodeRange(Vec v, const VectorCodeParams& params) {
    const int32_t unit = params.fullPel ? 2 : 1;
    const int32_t lo = -16 * params.f * unit, hi = (16 * params.f - 1) * unit;
    return v.x >= lo && v.x <= hi && v.y >= lo && v.y <= hi;
}

// How far the SATD walk goes: rounds, and the steps of each round (the
// first 8 are the half-sample neighbours, then 4 and 4 more full-sample
// ones, along the axes and the diagonals).
struct SatdWalk {
    int32_t rounds = 0;
    int32_t steps = 0;
};
// The enhanced P pictures' (camera clips: the rate -1.7% at 352x288 and
// -1.1% at 720x576, with the choice below, for about 25% more
// instructions; walking the B pictures too gained a further 0.5% for as
// much again).
constexpr SatdWalk kQuickSatdWalk{1, 12};
// With rate-distortion decisions, in P pictures and the better direction
// of B ones (more than eight rounds gave nothing; the full walk in both B
// directions 0.3% for twice the time).
constexpr SatdWalk kDeepSatdWalk{8, 16};

// From `start`, the walk: each round moves to the cheapest at
// 3 x SATD + lambda16 x bits of walk.steps neighbours of the best so
// far (full-sample ones only under full_pel vectors), measuring each
// vector once, until none is cheaper or walk.rounds have moved.  Vectors
// the f_code cannot send are left out.  *measure gets the result's
// ExactSatd16 for ChooseVector, or -1 when the walk measured nothing.
inline Vec WalkBySatd(const Coder& k, const SadOps& ops, const uint8_t* refY, int32_t x, int32_t y, Vec start,
                      Vec pmv, const VectorCodeParams& params, int64_t lambda16, SatdWalk walk, int64_t* measure,
                      const PreparedSatds* prepared = nullptr) {
    constexpr int32_t kMaxRounds = 8;
    const int32_t rounds = std::min(walk.rounds, kMaxRounds), steps = std::min(walk.steps, 16);
    *measure = -1;
    if (rounds <= 0) return start;
    const int32_t firstStep = params.fullPel ? 8 : 0;
    // The vectors measured, as bits over the window the walk can reach
    // (each round moves at most 2 and looks 2 further), so that checking
    // one costs the same however many rounds went before.
    constexpr int32_t kReach = 2 * kMaxRounds + 2, kSide = 2 * kReach + 1;
    static_assert(kSide <= 64);
    uint64_t visited[kSide] = {};
    auto seen = [&](Vec v) {
        uint64_t& row = visited[v.y - start.y + kReach];
        const uint64_t bit = uint64_t{1} << (v.x - start.x + kReach);
        const bool was = (row & bit) != 0;
        row |= bit;
        return was;
    };
    *measure = PreparedSatd16(k, ops, refY, x, y, start, prepared);
    if (*measure == kOutsidePlane) return start;
    seen(start);
    Vec best = start;
    int64_t bestJ = *measure + lambda16 * VectorBits(start, pmv, params);
    for (int32_t round = 0; round < rounds; ++round) {
        const Vec centre = best;
        for (int32_t s = firstStep; s < steps; ++s) {
            const Vec v{centre.x + kWalkSteps[s][0], centre.y + kWalkSteps[s][1]};
            if (!InCodeRange(v, params) || seen(v)) continue;
            const int64_t satd = PreparedSatd16(k, ops, refY, x, y, v, prepared);
            if (satd == kOutsidePlane) continue;
            const int64_t j = satd + lambda16 * VectorBits(v, pmv, params);
            if (j < bestJ) {
                bestJ = j;
                best = v;
                *measure = satd;
            }
        }
        if (best == centre) break;
    }
    return best;
}

// The cheapest of the searched vector, the vector predictor and the zero
// vector at 3 x SATD + lambda16 x bits; *cost gets the chosen one's
// 16 x SAD + lambda16 x bits over 16 (SAD units, what the decisions that
// follow compare).  zeroBits is what the zero vector costs to send, when
// not its code (-1): in P pictures a type without motion compensation
// carries no vector, and a macroblock coded with nothing else is skipped.
// searchedMeasure: the searched vector's ExactSatd16 when already known
// (WalkBySatd's), else -1.
inline Vec ChooseVector(const Coder& k, const SadOps& ops, const uint8_t* refY, int32_t x, int32_t y, Vec searched,
                        Vec pmv, const VectorCodeParams& params, int64_t lambda16, int32_t zeroBits, int64_t* cost,
                        int64_t searchedMeasure = -1, const PreparedSatds* prepared = nullptr) {
    const Vec candidates[3] = {searched, PredictorVector(pmv, params), {}};
    const bool distinct[3] = {true, candidates[1] != searched, candidates[2] != searched && candidates[2] != candidates[1]};
    // A lone candidate needs no measuring against the others.
    const bool alone = !distinct[1] && !distinct[2];
    Vec chosen = searched;
    int64_t bestJ = -1;
    int32_t chosenBits = 0;
    for (int m = 0; m < 3; ++m) {
        if (!distinct[m]) continue;
        const int64_t satd = alone                        ? 0
                             : m == 0 && searchedMeasure >= 0 ? searchedMeasure
                                                              : PreparedSatd16(k, ops, refY, x, y, candidates[m], prepared);
        if (satd == kOutsidePlane) continue;
        const int32_t bits =
            candidates[m] == Vec{} && zeroBits >= 0 ? zeroBits : VectorBits(candidates[m], pmv, params);
        const int64_t j = satd + lambda16 * bits;
        if (bestJ < 0 || j < bestJ) {
            bestJ = j;
            chosen = candidates[m];
            chosenBits = bits;
        }
    }
    if (cost) {
        const int64_t sad = bestJ < 0 ? kNoCost : ExactSad(k, ops, refY, x, y, chosen);
        *cost = sad >= kNoCost ? kNoCost : (16 * sad + lambda16 * chosenBits) / 16;
    }
    return chosen;
}

// Macroblock (col, row)'s intra coding at the coder's last scale, as
// RdChooser::IntraCost and the block rules make it, into a (q stays 0
// when the scale cannot be coded ahead).
inline void MakeIntraAhead(const PrepareContext& c, int32_t col, int32_t row, IntraAhead& a) {
    const int32_t q = c.satd.analyser->CoderQuantiser();
    if (q < 1 || q > 31) return;
    thread_local uint16_t matrix[64];
    thread_local int32_t matrixQ = 0;
    if (matrixQ != q) {
        RebuildIntraMatrix(matrix, q);
        matrixQ = q;
    }
    const MacroblockBlocks blocks = BlocksOf(*c.g, c.current[0], c.current[1], c.current[2], 16 * col, 16 * row);
    // Scale 1's trellis weights follow the rate controller's surplus: its
    // levels are made without the trellis, which the coder takes only
    // where it runs none.
    const int32_t lambda16 = q >= 2 ? c.satd.intraLambda16 : 0;
    alignas(16) int16_t coef[64];
    for (int b = 0; b < 6; ++b) {
        int16_t* levels = a.levels + 64 * b;
        int16_t* coded = a.codedLevels + 64 * b;
        int16_t* deq = a.codedDequant + 64 * b;
        const int32_t count = MeasureIntraBlock(*c.prediction, c.forwardDct, *c.satd.quantisers, *c.stats,
                                                blocks.at[b], blocks.stride[b], matrix, coef, levels, deq,
                                                &a.distortion[b]);
        a.count[b] = count;
        std::memcpy(coded, levels, 64 * sizeof(int16_t));
        a.codedCount[b] =
            lambda16 ? TrellisQuantise(coded, coef, matrix, true, q, lambda16, c.satd.zigzagMask, deq) : count;
    }
    a.lambda16 = lambda16;
    a.q = q;
}

// The motion search threads' hook for enhanced pictures: PrepareMacroblock,
// the intra coding ahead where it is asked for (SatdPreparation::intra),
// then the SATDs PreparedSatd16 takes, for each direction searched, when
// the thread is ahead of the coder (as PrepareMacroblock's work is).
inline void PrepareEnhancedMacroblock(void* context, int32_t col, int32_t row, int32_t direction,
                                      const AnalysedMacroblock& mb) {
    PrepareMacroblock(context, col, row, direction, mb);
    const PrepareContext& c = *static_cast<const PrepareContext*>(context);
    if (c.satd.intra) {
        IntraAhead& a = c.satd.intra[row * c.g->mbColumns + col];
        a.q = 0;
        // Only well ahead of the coder, as the rest of the preparation, and
        // where intra coding is plausible, judged by the prepared
        // prediction's error, or for a pair by the better direction's
        // matching cost (a SAD: its square over the samples stands for the
        // error).  On inter footage the threads would otherwise spend most
        // of their time on intra codings nobody takes.
        int64_t error = -1;
        if (direction >= 0) {
            error = c.out[row * c.g->mbColumns + col].predictionError;
        } else if (direction == kAheadOfBothDirections) {
            const int64_t sad = std::min<int64_t>(std::min(mb.d[0].cost, mb.d[1].cost), 1 << 20);
            error = sad * sad / 256;
        }
        if (error >= 0 && error * c.satd.intraBand >= c.satd.mbStats->IntraEnergy(col, row))
            MakeIntraAhead(c, col, row, a);
    }
    PreparedSatds* out = c.satd.out + 2 * (row * c.g->mbColumns + col);
    out[0].valid = out[1].valid = false;
    if (direction < 0) return;
    const int32_t x = 16 * col, y = 16 * row;
    for (int d = 0; d < 2; ++d) {
        if (!c.use[d]) continue;
        PreparedSatds& p = out[d];
        const uint8_t* refY = c.reference[d][0];
        p.centre = mb.d[d].coded;
        p.centreSatd = ExactSatd16At(*c.g, *c.satd.sad, c.current[0], refY, x, y, p.centre);
        p.zeroSatd = ExactSatd16At(*c.g, *c.satd.sad, c.current[0], refY, x, y, {});
        p.stepMask = 0;
        if (c.satd.walkSteps[d]) {
            // Whole-sample vectors walk whole samples only.
            for (int s = c.satd.fullPel[d] ? 8 : 0; s < PreparedSatds::kSteps; ++s) {
                const Vec v{p.centre.x + kWalkSteps[s][0], p.centre.y + kWalkSteps[s][1]};
                p.step[s] = ExactSatd16At(*c.g, *c.satd.sad, c.current[0], refY, x, y, v);
                p.stepMask |= 1u << s;
            }
        }
        p.valid = true;
    }
}

// The SATD preparation of an enhanced picture; walkSteps per direction.
inline SatdPreparation EnhancedSatdPreparation(Coder& k, const SadOps& sad, bool walkForward, bool walkBackward) {
    if (k.e.preparedSatds.size() != static_cast<size_t>(2 * k.g.mbCount))
        k.e.preparedSatds.resize(static_cast<size_t>(2 * k.g.mbCount));
    SatdPreparation p;
    p.hook = PrepareEnhancedMacroblock;
    p.out = k.e.preparedSatds.data();
    p.sad = &sad;
    p.walkSteps[0] = walkForward;
    p.walkSteps[1] = walkBackward;
    p.fullPel[0] = k.e.forward.fullPel != 0;
    p.fullPel[1] = k.e.backward.fullPel != 0;
    // Intra codings ahead take a search thread's time; with one search
    // thread that would hold the searches up.
    if (k.e.analyser.Threads() >= 2) {
        if (k.e.intraAhead.size() != static_cast<size_t>(k.g.mbCount))
            k.e.intraAhead.resize(static_cast<size_t>(k.g.mbCount));
        p.intra = k.e.intraAhead.data();
        p.analyser = &k.e.analyser;
        p.mbStats = &k.e.ctx.mbStats;
        // The intra decisions weigh P calls within a factor of 4 (every
        // call with the rate-distortion choices), B calls within 2.
        p.intraBand = k.e.rdDecisions ? 16 : k.bPicture ? 2 : 4;
        p.quantisers = &k.c.quantisers;
        p.zigzagMask = k.c.zigzagMask;
        p.intraLambda16 = k.e.trellisIntraLambda16;
    }
    return p;
}

// What the threads measured of macroblock j in direction d, when they ran.
inline const PreparedSatds* PreparedSatdsOf(const Coder& k, bool analysed, int32_t j, int d) {
    if (!analysed || k.e.preparedSatds.size() != static_cast<size_t>(2 * k.g.mbCount)) return nullptr;
    return &k.e.preparedSatds[static_cast<size_t>(2 * j + d)];
}

// An enhanced P or B picture's f_code, both directions alike, chosen by
// `chooser` (motion/fcode_chooser.h) up to the preset's, which comes back
// when the picture ends; the search window narrows to the range with it.
// The chooser observes the picture's vectors meanwhile (Searched, and the
// coder's written differences).  Pictures without motion search keep the
// preset's.
class PictureVectorRange {
public:
    PictureVectorRange(Coder& k, FCodeChooser& chooser)
        : k_(k), chooser_(chooser), forward_(k.e.forward), backward_(k.e.backward) {
        if (k.zeroMotion) return;
        const int32_t fCode = chooser.Choose(std::max(forward_.fCode, backward_.fCode));
        k.e.forward = VectorCodeParams::FromFCode(fCode, forward_.fullPel);
        k.e.backward = VectorCodeParams::FromFCode(fCode, backward_.fullPel);
        // The window in samples, so that a half-sample step stays in range.
        const int32_t f = k.e.forward.f;
        k.searchRange = std::min(k.searchRange, forward_.fullPel ? 16 * f - 1 : 8 * f - 1);
        chooser.StartPicture();
        k.vectorStats = &chooser;
    }
    ~PictureVectorRange() {
        if (k_.vectorStats) chooser_.EndPicture();
        k_.vectorStats = nullptr;
        k_.e.forward = forward_;
        k_.e.backward = backward_;
    }
    PictureVectorRange(const PictureVectorRange&) = delete;
    PictureVectorRange& operator=(const PictureVectorRange&) = delete;

    // A vector the search found (half samples).
    void Searched(Vec v) {
        if (!k_.vectorStats) return;
        if (k_.e.forward.fullPel) chooser_.AddSearched(v.x >> 1, v.y >> 1);
        else chooser_.AddSearched(v.x, v.y);
    }

private:
    Coder& k_;
    FCodeChooser& chooser_;
    const VectorCodeParams forward_, backward_;
};

}  // namespace predicted
}  // namespace mpeg1enc
