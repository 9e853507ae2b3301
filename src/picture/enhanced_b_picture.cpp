// B pictures of the enhanced profile: the classic coder's structure, with
// interpolated prediction in motion-compensated pictures and vectors chosen
// for their cost in bits too.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "picture/intended_b_picture.h"
#include "picture/predicted_coder.h"
#include "picture/rd_chooser.h"
#include "picture/vector_choice.h"

namespace mpeg1enc {

using namespace predicted;

namespace {

// Interpolated prediction costs: the SAD of the current macroblock against
// the average of a forward and a backward prediction.
struct Interpolation {
    Coder& k;
    const uint8_t* const* refY;
    int32_t x, y;
    const SadOps& sad;
    // The vectors the reference areas allow: a half-sample vector reads one
    // more column or row.
    bool Fits(Vec v) const {
        const int32_t left = x + (v.x >> 1), top = y + (v.y >> 1);
        return left >= 0 && top >= 0 && left + 16 + (v.x & 1) <= k.g.paddedWidth &&
               top + 16 + (v.y & 1) <= k.g.paddedHeight;
    }
    uint32_t Cost(Vec v0, Vec v1) const {
        alignas(16) uint8_t forward[256];
        k.PredictLuma(refY[0], x, y, v0, forward);
        return CostWith(1, v1, forward);
    }
    // The cost of direction d's prediction by v averaged with a fixed other one.
    uint32_t CostWith(int d, Vec v, const uint8_t* other) const {
        alignas(16) uint8_t moved[256], average[256];
        k.PredictLuma(refY[d], x, y, v, moved);
        for (int b = 0; b < 4; ++b)
            k.c.prediction.averageBlocks8x8(moved + 64 * b, other + 64 * b, average + 64 * b, 8);
        return sad.sadPacked16x16(k.CurY() + y * k.g.paddedWidth + x, average, k.g.paddedWidth);
    }
    // The two vectors refined together: each in turn steps to a neighbour
    // (a half sample, or a sample for whole-sample vectors) while the other
    // stays, as long as the cost falls.  The vectors each direction searched
    // alone are rarely the best pair; refining them costs a quarter of the
    // coding time for a twentieth of a dB, so only the rate-distortion
    // choices take it.
    uint32_t Refine(Vec v[2], uint32_t cost, const VectorCodeParams* params[2]) const {
        for (int round = 0; round < 2; ++round) {
            bool moved = false;
            for (int d = 0; d < 2; ++d) {
                alignas(16) uint8_t other[256];
                k.PredictLuma(refY[1 - d], x, y, v[1 - d], other);
                const int32_t step = params[d]->fullPel ? 2 : 1;
                const int32_t lo = -16 * params[d]->f * (params[d]->fullPel ? 2 : 1);
                const int32_t hi = (16 * params[d]->f - 1) * (params[d]->fullPel ? 2 : 1);
                static const Vec kSteps[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
                for (const Vec& s : kSteps) {
                    const Vec c{v[d].x + step * s.x, v[d].y + step * s.y};
                    if (c.x < lo || c.x > hi || c.y < lo || c.y > hi || !Fits(c)) continue;
                    const uint32_t candidate = CostWith(d, c, other);
                    if (candidate < cost) {
                        cost = candidate;
                        v[d] = c;
                        moved = true;
                    }
                }
            }
            if (!moved) break;
        }
        return cost;
    }
};

// Without the rate-distortion choices, the directions whose matching costs
// lie within this share of the best one's are weighed by rate and
// distortion, when there are two or more (the previous macroblock's
// prediction joining them).  Camera clips, against none: 8% gave BD-rate
// -0.9%, every clip better, for 9-12% more instructions; 4% gave -0.5% for
// 7%, and every direction (with the pair refined and the deep walk, as the
// rate-distortion choices do) -2.5% for twice the time.  With the f_code
// fitted to the motion and the faster trellis, 16% against 8%: -0.36% at
// 352x288 and -0.37% to -0.63% at 720x576, every clip better, for 4-6% more
// instructions (12%: -0.21% for 2-3%).
constexpr int64_t kCloseMatchPercent = 16;

// Whether a macroblock predicted by type (forward, backward or both) and
// v repeats the previous one's prediction, prevType by last, as a skipped
// macroblock would.  A skipped B macroblock repeats the previous vectors;
// ffmpeg gets that wrong for whole-sample vectors (libmpeg2 does not), so
// those are written unless zero.
bool RepeatsPrevious(uint32_t type, const Vec v[2], uint32_t prevType, const Vec last[2],
                     const VectorCodeParams& forward, const VectorCodeParams& backward) {
    auto repeatable = [](Vec u, const VectorCodeParams& p) { return !p.fullPel || u == Vec{}; };
    bool repeats = prevType == type;
    if (type & kForward) repeats &= v[0] == last[0] && repeatable(v[0], forward);
    if (type & kBackward) repeats &= v[1] == last[1] && repeatable(v[1], backward);
    return repeats;
}

// Whether the previous macroblock's prediction (prevType by last) may
// predict this one: its directions are in use and its vectors' reference
// areas lie inside the references (decoders differ on predictions from
// outside them).
bool PreviousPredictionFits(const Interpolation& in, uint32_t prevType, const Vec last[2], const bool use[2]) {
    bool fits = true;
    for (int d = 0; d < 2; ++d)
        if (prevType & (d == 0 ? kForward : kBackward)) fits &= use[d] && in.Fits(last[d]);
    return fits;
}

}  // namespace

void CodeBPictureEnhanced(Mpeg1Encoder& e) {
    Coder k(e, true);
    const FrameGeometry& g = k.g;
    MotionEstimator& me = e.ctx.motion;
    uint8_t* refBuffer[2] = {e.forwardSlot.buffer, e.backwardSlot.buffer};
    const uint8_t* refY[2] = {e.PlaneY(refBuffer[0]), e.PlaneY(refBuffer[1])};
    const bool use[2] = {k.info->forwardReferenceFlag != 0, k.info->backwardReferenceFlag != 0};
    int32_t* fields[2] = {e.ForwardVectorField(), e.BackwardVectorField()};
    PictureVectorRange range(k, e.fCodeChoiceB);
    const RefinementParams refinement[2] = {RefinementFor(e, e.forward), RefinementFor(e, e.backward)};

    if (!k.zeroMotion && use[0] != use[1]) e.interpolationSwitch = 0;
    // The next searches start from both directions' vectors whatever this
    // macroblock codes: the search threads then know them without guessing
    // the choice, and the coding thread never searches again (camera clips:
    // the same rate; with threads, a tenth of the coding thread's work).
    k.keepsBothDirections = true;
    MotionAnalyser& analyser = e.analyser;
    bool analysed = false;
    PrepareContext preparation{};
    const SadOps sadOps = SadOpsFor(UsableCpuFeatures());
    // Before the threads start: they weigh the intra energies.
    e.ctx.mbStats.LoadMbStats(k.info->blockDeviations, k.info->blockMeans);
    if (!k.zeroMotion && (use[0] || use[1])) {
        // The range is the same for every macroblock and direction; set once,
        // it stays put while the analysis threads read it.
        me.SetSearchRangeNow(k.searchRange, -k.searchRange);
        // The rate-distortion choices walk the better direction.
        const SatdPreparation satd = EnhancedSatdPreparation(k, sadOps, e.rdDecisions, e.rdDecisions);
        analysed = k.BeginAnalysis(refBuffer[0], refBuffer[1], use[0], use[1], &preparation, &satd);
        // Read once a direction's search is taken, which waits for it: a
        // direction is searched here.
        k.intraAheadActive = analysed && satd.intra;
    }
    k.StartPicture('B');

    uint32_t prevType = 0;
    Vec last[2];
    Vec pmv[2];
    int64_t costI = kNoCost;
    RdChooser rd(k, refY, refBuffer);
    const VectorCodeParams* params[2] = {&e.forward, &e.backward};
    const int32_t lastIndex = g.mbCount - 1;
    for (int32_t row = 0; row < g.mbRows; ++row) {
        for (int32_t col = 0; col < g.mbColumns; ++col) {
            const int32_t j = row * g.mbColumns + col;
            const int32_t x = 16 * col, y = 16 * row;
            uint32_t flag = 0;
            uint32_t type = 0;  // prediction type 1, 2, 4, 6
            Vec v[2];
            Vec searched[2];           // the searches' vectors, for the next searches
            Vec vI[2];                 // the interpolated pair, when refined together
            bool refinedPair = false;
            bool skipCandidate = false;
            uint8_t* pred = e.work.lumaPrediction;
            k.pre = nullptr;
            k.measuredIntra = nullptr;
            k.intraAhead = nullptr;
            bool written = true;  // not skipped by the early test
            const bool inside = me.IsInsideActiveArea(col, row);
            const bool edgeColumn = col == 0 || col == g.mbColumns - 1;
            IntendedMacroblock intended;  // what a decoder should make of it, when kept
            intended.x = x;
            intended.y = y;
            intended.reference = refBuffer[0];
            if (!inside) {
                k.Uncoded(j);
                k.qNew = k.qLast;
                prevType = kForward;
                last[0] = {};
                type = kForward;
            } else {
                int64_t cost[2] = {kNoCost, kNoCost};
                if (!k.zeroMotion) {
                    k.SearchB(analysed, col, row, use, refY, refinement, v, cost);
                    searched[0] = v[0];
                    searched[1] = v[1];
                    for (int d = 0; d < 2; ++d)
                        if (cost[d] < kNoCost) range.Searched(v[d]);
                    // Each direction's vector and cost count its bits; the
                    // predictor is the vector a skipped macroblock repeats.
                    const int64_t lambda = kVectorLambda16 * k.qLast;
                    // With rate-distortion decisions the better direction
                    // walks by SATD (the other is seldom taken alone).
                    const int64_t searchCost[2] = {cost[0], cost[1]};
                    for (int d = 0; d < 2; ++d) {
                        if (cost[d] >= kNoCost) continue;
                        int64_t measure = -1;
                        const PreparedSatds* satds = PreparedSatdsOf(k, analysed, j, d);
                        if (e.rdDecisions && searchCost[d] <= searchCost[1 - d])
                            v[d] = WalkBySatd(k, sadOps, refY[d], x, y, v[d], pmv[d], *params[d], lambda, kDeepSatdWalk,
                                              &measure, satds);
                        v[d] = ChooseVector(k, sadOps, refY[d], x, y, v[d], pmv[d], *params[d], lambda, -1, &cost[d],
                                            measure, satds);
                    }
                    // Interpolated: the average of both directions' predictions,
                    // charged for the second vector it carries.
                    costI = kNoCost;
                    // A direction that already matches within 128 (half a
                    // level a sample) leaves the average little to take off.
                    // Above that, on still footage, the average halves the
                    // noise of a close match: a bound of 512 cost 2% of the
                    // rate there; 128 keeps that for 5% more instructions.
                    // Nor does a direction twice as costly as the other help
                    // (the same rate, 1% fewer instructions).
                    const int64_t better = std::min(cost[0], cost[1]), worse = std::max(cost[0], cost[1]);
                    if (worse < kNoCost && better >= 128 && worse <= 2 * better) {
                        const Interpolation in{k, refY, x, y, sadOps};
                        uint32_t sadI = in.Cost(v[0], v[1]);
                        // Worth refining only where interpolation may win.
                        if (e.rdDecisions && sadI < better + better / 4) {
                            Vec pair[2] = {v[0], v[1]};
                            const uint32_t refined = in.Refine(pair, sadI, params);
                            if (refined < sadI) {
                                sadI = refined;
                                vI[0] = pair[0];
                                vI[1] = pair[1];
                                refinedPair = true;
                            }
                        }
                        costI = sadI + lambda * (VectorBits(v[0], pmv[0], e.forward) +
                                                 VectorBits(v[1], pmv[1], e.backward)) / 16;
                    }
                    // Keep using the direction the previous macroblock used:
                    // its type may be skipped, and the vectors' bits are
                    // already counted.
                    const int64_t keep = 8 * k.qLast;
                    if (prevType == kForward) cost[0] -= keep;
                    if (prevType == kBackward) cost[1] -= keep;
                    if (prevType == (kForward | kBackward) && costI < kNoCost) costI -= keep;
                } else {
                    BlockMatcher& bm = me.Matcher();
                    for (int d = 0; d < 2; ++d) {
                        if (!use[d]) continue;
                        bm.SetPlanes(k.CurY(), refY[d], g.paddedWidth);
                        cost[d] = bm.SadPlain16x16(x, y, x, y);
                    }
                    const int64_t prevCost = prevType == kForward ? cost[0] : prevType == kBackward ? cost[1] : kNoCost;
                    if ((prevType == kForward || prevType == kBackward) && j != 0 && j != lastIndex && !edgeColumn &&
                        prevCost <= e.skipSadThreshold) {
                        k.Uncoded(j);
                        k.qNew = k.qLast;
                        written = false;
                        intended.reference = refBuffer[prevType == kForward ? 0 : 1];
                    } else if (e.interpolationSwitch && use[0] && use[1] && cost[0] + cost[1] > 256) {
                        costI = me.Matcher().CostAverage(x, y, x, y, x, y, refY[0], refY[1]);
                    }
                }
                if (written) {
                    type = (cost[0] <= cost[1] && cost[0] <= costI) ? kForward
                           : (cost[1] < cost[0] && cost[1] <= costI) ? kBackward
                                                                     : (kForward | kBackward);
                    int64_t interJ = -1;  // the chosen direction's J when measured
                    // Without the rate-distortion choices, only the close
                    // calls among the matches are weighed by rate and
                    // distortion.
                    const bool closeCalls = !e.rdDecisions;
                    if (!k.zeroMotion) {
                        // Among the directions whose match is usable, the one
                        // that codes cheapest for its error.
                        RdCandidate candidates[4];
                        int n = 0;
                        const int64_t bestMatch = std::min({cost[0], cost[1], costI});
                        auto weighed = [&](int64_t c) {
                            return c < kNoCost / 2 && (!closeCalls || c <= bestMatch + bestMatch * kCloseMatchPercent / 100);
                        };
                        if (weighed(cost[0])) candidates[n++] = {kForward, {v[0], v[1]}};
                        if (weighed(cost[1])) candidates[n++] = {kBackward, {v[0], v[1]}};
                        if (weighed(costI))
                            candidates[n++] = {kForward | kBackward, {refinedPair ? vI[0] : v[0], refinedPair ? vI[1] : v[1]}};
                        if (closeCalls && n < 2) n = 0;
                        // The previous macroblock's prediction again, which
                        // a macroblock without coefficients skips with (and
                        // otherwise codes its vectors in a bit a component),
                        // where its vectors fit this macroblock: decoders
                        // differ on predictions from outside the reference.
                        // (Camera clips: 0.7% fewer bits for 1-4% more time.)
                        if (j != 0 && (!closeCalls || n > 0) &&
                            (prevType == kForward || prevType == kBackward || prevType == (kForward | kBackward))) {
                            const RdCandidate again{prevType, {last[0], last[1]}};
                            const Interpolation in{k, refY, x, y, sadOps};
                            bool usable = PreviousPredictionFits(in, prevType, last, use);
                            for (int m = 0; m < n && usable; ++m)
                                usable = !(candidates[m].type == again.type &&
                                           (!(again.type & kForward) || candidates[m].v[0] == again.v[0]) &&
                                           (!(again.type & kBackward) || candidates[m].v[1] == again.v[1]));
                            if (usable) candidates[n++] = again;
                        }
                        if (n > 0) {
                            int64_t best = 0;
                            int winner = 0;
                            for (int m = 0; m < n; ++m) {
                                const RdCandidate& cand = candidates[m];
                                const bool skippable = j != 0 && j != lastIndex &&
                                                       RepeatsPrevious(cand.type, cand.v, prevType, last, e.forward, e.backward);
                                const int64_t bound = m == 0 ? INT64_MAX : best;
                                const int single = cand.type == kForward ? 0 : cand.type == kBackward ? 1 : -1;
                                const PreparedMacroblock* prepared =
                                    single >= 0 ? k.Prepared(analysed, j, single, cand.v[single]) : nullptr;
                                const int64_t jCost = rd.Cost(x, y, cand, pmv, skippable, k.qLast, bound, prepared);
                                if (m == 0 || jCost < best) {
                                    best = jCost;
                                    winner = m;
                                }
                            }
                            type = candidates[winner].type;
                            v[0] = candidates[winner].v[0];
                            v[1] = candidates[winner].v[1];
                            refinedPair = false;  // the pair, when chosen, is in v
                            interJ = best;
                        }
                    }
                    if (type == (kForward | kBackward) && refinedPair) {
                        v[0] = vI[0];
                        v[1] = vI[1];
                    }
                    // A starved picture's macroblocks keep no coefficients:
                    // the previous prediction again then skips them, unless
                    // this one's prediction is worth its bits.
                    const RateController::Starvation starvation =
                        !k.zeroMotion && j != 0 ? StarvationOf(k) : RateController::Starvation::kNone;
                    if (starvation >= RateController::Starvation::kLeast &&
                        (prevType == kForward || prevType == kBackward || prevType == (kForward | kBackward)) &&
                        !RepeatsPrevious(type, v, prevType, last, e.forward, e.backward)) {
                        const Interpolation in{k, refY, x, y, sadOps};
                        int32_t bits = BMbTypeBits(static_cast<int32_t>(type));
                        if (type & kForward) bits += VectorBits(v[0], pmv[0], e.forward);
                        if (type & kBackward) bits += VectorBits(v[1], pmv[1], e.backward);
                        auto sad = [&](uint32_t t, const Vec w[2]) {
                            if (t == (kForward | kBackward)) return in.Cost(w[0], w[1]);
                            const int d = t == kForward ? 0 : 1;
                            return PredictionSad(k, sadOps, refY[d], x, y, w[d]);
                        };
                        if (PreviousPredictionFits(in, prevType, last, use) &&
                            (starvation == RateController::Starvation::kEmpty ||
                             !StarvedPredictionPays(k, sad(type, v), sad(prevType, last), bits))) {
                            type = prevType;
                            v[0] = last[0];
                            v[1] = last[1];
                        }
                    }
                    if (!k.zeroMotion) skipCandidate = RepeatsPrevious(type, v, prevType, last, e.forward, e.backward);
                    pred = k.PredictB(analysed, j, x, y, type, v, refY);
                    flag = type;
                    const uint32_t predictionError = k.PredictionError(pred);
                    bool intra = PreferIntraEnhanced(k, rd, col, row, predictionError, interJ);
                    if (intra && interJ < 0 && !k.zeroMotion &&
                        CloseIntraCall(k, col, row, predictionError, 1, kCloseIntraBandB)) {
                        const RdCandidate chosen{type, {v[0], v[1]}};
                        const bool skippable =
                            j != 0 && j != lastIndex && RepeatsPrevious(type, v, prevType, last, e.forward, e.backward);
                        interJ = rd.Cost(x, y, chosen, pmv, skippable, k.qLast, INT64_MAX, k.pre);
                        intra = rd.IntraCost(x, y, k.qLast, e.dc, interJ) < interJ;
                    }
                    if (intra) flag = kIntra;
                    if (flag & kIntra) {
                        k.LoadIntra(x, y);
                        k.measuredIntra = rd.MeasuredIntraAt(x, y);
                        k.intraAhead = k.IntraAheadOf(j);
                    } else if (!k.pre) {
                        k.ResidualB(x, y, type, v, pred, refBuffer);
                    }
                    k.ChooseQuantiser(j);
                    k.Statistics(col, row, (flag & kIntra) != 0);
                    k.CodeBlocksWithEscape(&flag);
                    if (flag & kIntra) skipCandidate = false;
                    if (k.zeroMotion)
                        skipCandidate = prevType != kIntra && type == prevType && !(flag & kCoded) && !edgeColumn &&
                                        !(flag & kIntra);
                    if (!(flag & kIntra)) k.KeepBVectors(j, type, v, k.zeroMotion ? v : searched, last, fields);
                    k.KeepSearchedVectors(j, use, searched, fields);
                    prevType = flag & kIntra ? kIntra : type;
                    if (skipCandidate && !(flag & kCoded)) flag = 0;
                    k.DescribeIntended(flag, type, refBuffer, &intended);
                }
            }
            e.mbFlagTable[j] = flag;
            if (e.keepIntendedB) FormIntendedMacroblock(e, intended);

            k.WriteBMacroblock(j, lastIndex, inside, flag, prevType, v, pmv);
        }
    }
    if (analysed) analyser.End();
    k.EndPicture('B');
}

}  // namespace mpeg1enc
