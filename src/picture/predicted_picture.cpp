// Predicted (P) and bidirectional (B) picture coding: motion search and
// half-sample refinement, the intra/inter decision, the block rules with
// their flat-block shortcuts, in-place reconstruction of P pictures and the
// macroblock syntax with skipped macroblocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "picture/intended_b_picture.h"
#include "picture/predicted_coder.h"

namespace mpeg1enc {

using namespace predicted;


// Codes P and B pictures one macroblock at a time, in raster order, with a Coder holding the
// per-picture state. Each macroblock inside the active area goes from vector search to prediction,
// the intra decision, residual, quantiser choice, block coding and finally syntax; the others are
// marked uncoded but still reach the writer. Search results may come from an analysis begun before
// the loop, which must be ended after it. A P picture is reconstructed over the current picture as
// it goes, while a B picture leaves its source samples untouched.
void CodePPicture(Mpeg1Encoder& e) {
    Coder k(e, false);
    const FrameGeometry& g = k.g;
    MotionEstimator& me = e.ctx.motion;
    uint8_t* refBuffer = e.forwardSlot.buffer;
    const uint8_t* refY = e.PlaneY(refBuffer);

    e.ctx.mbStats.LoadMbStats(k.info->blockDeviations, k.info->blockMeans);
    MotionAnalyser& analyser = e.analyser;
    bool analysed = false;
    PrepareContext preparation{};
    if (!k.zeroMotion) {
        // Without a forward reference the range collapses to 0..0; otherwise a search range of 7
        // gives limits of 7 and -7.
        const int32_t pos = k.info->forwardReferenceFlag ? e.ctx.searchRange : 0;
        me.SetSearchRangeNow(pos, -pos);
        me.SetPlanes(k.CurY(), refY, e.ForwardVectorField());
        analysed = k.BeginAnalysis(refBuffer, nullptr, true, false, &preparation);
    }
    k.StartPicture('P');

    const RefinementParams refinement = RefinementFor(e, e.forward);
    // Declared outside both loops because the writer gets its address and carries vector state
    // from one macroblock to the next, across rows too.
    Vec pmv;
    for (int32_t row = 0; row < g.mbRows; ++row) {
        for (int32_t col = 0; col < g.mbColumns; ++col) {
            const int32_t j = row * g.mbColumns + col;
            const int32_t x = 16 * col, y = 16 * row;
            uint32_t flag = 0;
            Vec v;
            const bool inside = me.IsInsideActiveArea(col, row);
            uint8_t* pred = e.work.lumaPrediction;
            k.pre = nullptr;
            if (!inside) {
                k.Uncoded(j);
                // Nothing is quantised here, so the new scale is set equal to the last one and no
                // scale change arises.
                k.qNew = k.qLast;
            } else {
                if (!k.zeroMotion) v = k.SearchP(analysed, col, row, refinement);
                flag = v == Vec{} ? kZeroVector : kForward;
                // A null result means nothing was prepared for this macroblock and vector, so
                // prediction and residual are made here instead.
                k.pre = k.Prepared(analysed, j, 0, v);
                if (k.pre) {
                    pred = const_cast<uint8_t*>(k.pre->prediction);
                } else {
                    k.PredictLuma(refY, x, y, v, pred);
                    k.CopyCurrentLuma(x, y);
                }
                // The flag is replaced rather than combined, so the zero-vector or forward bit
                // disappears once intra wins.
                if (k.PreferIntra(col, row, pred)) flag = kIntra;
                if (flag & kIntra) {
                    k.LoadIntra(x, y);
                } else if (!k.pre) {
                    ResidualLuma16x16(e.ctx.prediction, e.work.currentLuma, pred, e.work.spatial);
                    k.ChromaResidual(refBuffer, x, y, v);
                }
                k.ChooseQuantiser(j);
                k.Statistics(col, row, (flag & kIntra) != 0);
                // The flag goes in by address and comes back with the coded bits. A zero-vector
                // macroblock, 0x20, whose four luminance blocks have coefficients ends with 0x28
                // in its low six bits and 0x3C in the six above.
                k.CodeBlocksWithEscape(&flag);
            }

            k.ReconstructP(x, y, inside, flag, v, refY, refBuffer, pred);
            e.mbFlagTable[j] = flag;

            k.WritePMacroblock(j, col, inside, flag, v, &pmv);
        }
    }
    // The analysis was handed the address of the local preparation, so it has to end before this
    // function returns.
    if (analysed) analyser.End();
    k.EndPicture('P');
}

// Unlike the P coder, this one weighs two references and their average, and tracks the previous
// macroblock's type and vectors, because a skipped B macroblock repeats both.
void CodeBPicture(Mpeg1Encoder& e) {
    Coder k(e, true);
    const FrameGeometry& g = k.g;
    MotionEstimator& me = e.ctx.motion;
    uint8_t* refBuffer[2] = {e.forwardSlot.buffer, e.backwardSlot.buffer};
    const uint8_t* refY[2] = {e.PlaneY(refBuffer[0]), e.PlaneY(refBuffer[1])};
    const bool use[2] = {k.info->forwardReferenceFlag != 0, k.info->backwardReferenceFlag != 0};
    int32_t* fields[2] = {e.ForwardVectorField(), e.BackwardVectorField()};
    const RefinementParams refinement[2] = {RefinementFor(e, e.forward), RefinementFor(e, e.backward)};

    // Averaging needs both references. This clears the encoder's own switch, not a local copy.
    if (!k.zeroMotion && use[0] != use[1]) e.interpolationSwitch = 0;
    MotionAnalyser& analyser = e.analyser;
    bool analysed = false;
    PrepareContext preparation{};
    if (!k.zeroMotion && (use[0] || use[1])) {
        // The range is the same for every macroblock and direction; set once,
        // it stays put while the analysis threads read it.
        me.SetSearchRangeNow(e.ctx.searchRange, -e.ctx.searchRange);
        analysed = k.BeginAnalysis(refBuffer[0], refBuffer[1], use[0], use[1], &preparation);
    }
    e.ctx.mbStats.LoadMbStats(k.info->blockDeviations, k.info->blockMeans);
    k.StartPicture('B');

    // Zero matches no prediction type, so the first macroblock gets no bias towards a direction
    // and cannot count as a repeat.
    uint32_t prevType = 0;
    Vec last[2];
    Vec pmv[2];
    int64_t costI = kNoCost;
    const int32_t lastIndex = g.mbCount - 1;
    for (int32_t row = 0; row < g.mbRows; ++row) {
        for (int32_t col = 0; col < g.mbColumns; ++col) {
            const int32_t j = row * g.mbColumns + col;
            const int32_t x = 16 * col, y = 16 * row;
            uint32_t flag = 0;
            uint32_t type = 0;  // prediction type 1, 2, 4, 6
            Vec v[2];
            bool skipCandidate = false;
            uint8_t* pred = e.work.lumaPrediction;
            k.pre = nullptr;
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
                // A macroblock outside the active area counts as forward with a zero vector, and
                // the next one is compared with that.
                prevType = kForward;
                last[0] = {};
                type = kForward;
            } else {
                int64_t cost[2] = {kNoCost, kNoCost};
                if (!k.zeroMotion) {
                    k.SearchB(analysed, col, row, use, refY, refinement, v, cost);
                    // Keep using the direction the previous macroblock used.
                    if (prevType == kForward) cost[0] -= 16 * k.qLast;
                    // With a last scale of 8 the bonus is 128: after a backward macroblock, costs
                    // of 900 forward and 1000 backward become 900 and 872, so backward is kept.
                    // After an intra macroblock neither side gets it.
                    if (prevType == kBackward) cost[1] -= 16 * k.qLast;
                } else {
                    BlockMatcher& bm = me.Matcher();
                    for (int d = 0; d < 2; ++d) {
                        // An unused direction keeps kNoCost, so it loses to one that was measured.
                        if (!use[d]) continue;
                        bm.SetPlanes(k.CurY(), refY[d], g.paddedWidth);
                        cost[d] = bm.SadPlain16x16(x, y, x, y);
                    }
                    const int64_t prevCost = prevType == kForward ? cost[0] : prevType == kBackward ? cost[1] : kNoCost;
                    // Early skip: the previous direction already matches well enough at the same
                    // position. The first and last macroblocks and both edge columns are excluded.
                    // The flag stays 0 and prevType is left alone, so a run of skips can continue
                    // from the same direction.
                    if ((prevType == kForward || prevType == kBackward) && j != 0 && j != lastIndex && !edgeColumn &&
                        prevCost <= e.skipSadThreshold) {
                        k.Uncoded(j);
                        k.qNew = k.qLast;
                        written = false;
                        intended.reference = refBuffer[prevType == kForward ? 0 : 1];
                    } else if (e.interpolationSwitch && use[0] && use[1] && cost[0] + cost[1] > 256) {
                        // Reached only when the two single costs add up to more than 256; with 100
                        // and 120 the average is not measured.
                        costI = me.Matcher().CostAverage(x, y, x, y, x, y, refY[0], refY[1]);
                    }
                }
                if (written) {
                    // Ties favour forward, then backward. Costs of 300 and 300 with an average of
                    // 310 choose forward; 300 and 250 with an average of 240 choose both.
                    type = (cost[0] <= cost[1] && cost[0] <= costI) ? kForward
                           : (cost[1] < cost[0] && cost[1] <= costI) ? kBackward
                                                                     : (kForward | kBackward);
                    if (!k.zeroMotion) {
                        // A skipped B macroblock repeats the previous vectors;
                        // ffmpeg gets that wrong for whole-sample vectors
                        // (libmpeg2 does not), so those are written unless zero.
                        auto repeatable = [](Vec v, const VectorCodeParams& p) { return !p.fullPel || v == Vec{}; };
                        if (type == kForward && prevType == kForward && v[0] == last[0] && repeatable(v[0], e.forward))
                            skipCandidate = true;
                        if (type == kBackward && prevType == kBackward && v[1] == last[1] && repeatable(v[1], e.backward))
                            skipCandidate = true;
                    }
                    // k.pre was cleared for this macroblock, so if it is set after this call the
                    // residual is already there and is not computed again.
                    pred = k.PredictB(analysed, j, x, y, type, v, refY);
                    flag = type;
                    if (k.PreferIntra(col, row, pred)) flag = kIntra;
                    if (flag & kIntra) {
                        k.LoadIntra(x, y);
                    } else if (!k.pre) {
                        k.ResidualB(x, y, type, v, pred, refBuffer);
                    }
                    k.ChooseQuantiser(j);
                    k.Statistics(col, row, (flag & kIntra) != 0);
                    k.CodeBlocksWithEscape(&flag);
                    // Tested after block coding, since an intra macroblock can never stand for a
                    // repeat.
                    if (flag & kIntra) skipCandidate = false;
                    // With zero motion the vectors cannot differ, so a matching type without
                    // coefficients is enough. prevType must still describe the previous macroblock
                    // here, which is why it is updated further down.
                    if (k.zeroMotion)
                        skipCandidate = prevType != kIntra && type == prevType && !(flag & kCoded) && !edgeColumn &&
                                        !(flag & kIntra);
                    // The repeat tests above need last as the previous macroblock left it, so this
                    // call has to stay below them.
                    if (!(flag & kIntra)) k.KeepBVectors(j, type, v, v, last, fields);
                    prevType = flag & kIntra ? kIntra : type;
                    // A zero flag word marks the skip. A repeat that has coefficients keeps its
                    // flag and is written.
                    if (skipCandidate && !(flag & kCoded)) flag = 0;
                    // Type is passed beside the flag because a skipped macroblock has flag 0 yet
                    // is still predicted.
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
