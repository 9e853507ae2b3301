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


void CodePPicture(Mpeg1Encoder& e) {
    Coder k(e, false);
    const FrameGeometry& g = k.g;
    RateController& rc = e.ctx.rate;
    MotionEstimator& me = e.ctx.motion;
    BitWriter& bw = e.bits;
    uint8_t* refBuffer = e.forwardSlot.buffer;
    const uint8_t* refY = e.PlaneY(refBuffer);

    e.ctx.mbStats.LoadMbStats(k.info->blockDeviations, k.info->blockMeans);
    MotionAnalyser& analyser = e.analyser;
    bool analysed = false;
    PrepareContext preparation{};
    if (!k.zeroMotion) {
        const int32_t pos = k.info->forwardReferenceFlag ? e.ctx.searchRange : 0;
        me.SetSearchRangeNow(pos, -pos);
        me.SetPlanes(k.CurY(), refY, e.ForwardVectorField());
        MotionAnalysisJob job = AnalysisJob(e, k.CurY(), refY, nullptr, true, false, false);
        if (analyser.Threads() > 0) {
            preparation = k.Preparation(refBuffer, nullptr);
            job.prepare = PrepareMacroblock;
            job.prepareContext = &preparation;
        }
        analysed = analyser.Begin(job);
    }
    k.qLast = k.qNew = e.quantiserScaleP;
    k.SetThresholds(k.qLast);
    k.matrixQ = 0;
    k.EnsureMatrices(k.qLast);
    if (k.rateControl) rc.PictureStart('P', k.info->rateShare, WeightSum(k.info->mbComplexity, g.mbCount));
    WritePictureHeader(e, 2);
    e.truncationCount = 0;

    const RefinementParams refinement = RefinementFor(e, e.forward);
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
                k.qNew = k.qLast;
            } else {
                if (!k.zeroMotion && !(analysed && TakeAnalysed(e, col, row, 0, k.qLast, &v, nullptr))) {
                    me.SearchForward(col, row, k.qLast);
                    const int32_t* field = e.ForwardVectorField();
                    uint32_t s = me.ForwardBestSad()[j];
                    v = CodedVector(me.Matcher(), refinement, x, y, {field[2 * j], field[2 * j + 1]}, &s);
                }
                flag = v == Vec{} ? kZeroVector : kForward;
                k.pre = k.Prepared(analysed, j, 0, v);
                if (k.pre) {
                    pred = const_cast<uint8_t*>(k.pre->prediction);
                } else {
                    k.PredictLuma(refY, x, y, v, pred);
                    k.CopyCurrentLuma(x, y);
                }
                if (k.PreferIntra(col, row, pred)) flag = kIntra;
                if (flag & kIntra) {
                    k.LoadIntra(x, y);
                } else if (!k.pre) {
                    ResidualLuma16x16(e.ctx.prediction, e.work.currentLuma, pred, e.work.spatial);
                    k.ChromaResidual(refBuffer, x, y, v);
                }
                k.ChooseQuantiser(j);
                k.Statistics(col, row, (flag & kIntra) != 0);
                k.CodeBlocksWithEscape(&flag);
            }

            // Reconstruction in place.
            const EncoderContext& c = e.ctx;
            uint8_t* dstY = k.CurY() + y * g.paddedWidth + x;
            const int32_t co = (y / 2) * g.chromaWidth + x / 2;
            uint8_t* dstC[2] = {e.PlaneU(e.currentSlot.buffer) + co, e.PlaneV(e.currentSlot.buffer) + co};
            const uint8_t* refC[2] = {e.PlaneU(refBuffer) + co, e.PlaneV(refBuffer) + co};
            if (!inside) {
                c.prediction.copyRegion16x8(refY + y * g.paddedWidth + x, pred, g.paddedWidth);
                c.prediction.copyRegion16x8(refY + (y + 8) * g.paddedWidth + x, pred + 128, g.paddedWidth);
            }
            if (flag & kIntra) {
                const int32_t off[4] = {0, 8, 8 * g.paddedWidth, 8 * g.paddedWidth + 8};
                for (int b = 0; b < 4; ++b) c.prediction.storeClipped8x8(e.work.Dequant(b), dstY + off[b], g.paddedWidth);
                for (int b = 0; b < 2; ++b) c.prediction.storeClipped8x8(e.work.Dequant(4 + b), dstC[b], g.chromaWidth);
            } else {
                const int32_t off[4] = {0, 8, 8 * g.paddedWidth, 8 * g.paddedWidth + 8};
                for (int b = 0; b < 4; ++b) {
                    if (flag & BlockBit(b))
                        c.prediction.reconstructPacked8x8(e.work.Dequant(b), pred + 64 * b, dstY + off[b], g.paddedWidth);
                    else
                        c.prediction.storePacked8x8(pred + 64 * b, dstY + off[b], g.paddedWidth);
                }
                const Coder::ChromaRef cr = k.ChromaFor(v);
                for (int b = 0; b < 2; ++b) {
                    const bool coded = (flag & BlockBit(4 + b)) != 0;
                    if (cr.index == 0) {
                        if (coded)
                            c.prediction.reconstructStrided8x8(e.work.Dequant(4 + b), refC[b] + cr.offset, dstC[b], g.chromaWidth);
                        else
                            c.prediction.copyStrided8x8(refC[b] + cr.offset, dstC[b], g.chromaWidth);
                    } else {
                        const uint8_t* scratch = (k.pre ? k.pre->chromaPrediction : e.work.chromaPrediction) + 64 * b;
                        if (coded) c.prediction.reconstructPacked8x8(e.work.Dequant(4 + b), scratch, dstC[b], g.chromaWidth);
                        else c.prediction.storePacked8x8(scratch, dstC[b], g.chromaWidth);
                    }
                }
            }
            e.mbFlagTable[j] = flag;

            // Macroblock syntax.
            const int32_t before = bw.bitCount;
            if (j == 0) {
                k.StartSlice();
                pmv = {};
            }
            uint32_t w = inside ? flag : kForward;
            if (w & kZeroVector) {
                if (w & kCoded) {
                    w &= ~kZeroVector;
                    pmv = {};
                } else if (col != 0 && col != g.mbColumns - 1) {
                    k.Skip();
                    pmv = {};
                    continue;
                } else {
                    w = kForward;
                }
            }
            PutAddressIncrement(bw, k.increment);
            int32_t type = static_cast<int32_t>(w & ~kBlockBits);
            if (k.qNew != k.qLast) {
                if (w & (kIntra | kCoded)) {
                    type |= kQuant;
                    PutPMbType(bw, type);
                    bw.PutBits(static_cast<uint32_t>(k.qNew), 5);
                    k.qLast = k.qNew;
                } else {
                    k.qNew = k.qLast;
                    PutPMbType(bw, type);
                }
            } else {
                PutPMbType(bw, type);
            }
            if (w & kIntra) pmv = {};
            else if (w & kForward) k.PutVector(inside ? v : Vec{}, &pmv, e.forward);
            k.PutBlocks(w);
            if (k.rateControl) rc.MbBits(bw.bitCount - before);
            k.increment = 1;
        }
    }
    if (analysed) analyser.End();
    k.EndPicture('P');
}

void CodeBPicture(Mpeg1Encoder& e) {
    Coder k(e, true);
    const FrameGeometry& g = k.g;
    RateController& rc = e.ctx.rate;
    MotionEstimator& me = e.ctx.motion;
    BitWriter& bw = e.bits;
    const EncoderContext& c = e.ctx;
    uint8_t* refBuffer[2] = {e.forwardSlot.buffer, e.backwardSlot.buffer};
    const uint8_t* refY[2] = {e.PlaneY(refBuffer[0]), e.PlaneY(refBuffer[1])};
    const bool use[2] = {k.info->forwardReferenceFlag != 0, k.info->backwardReferenceFlag != 0};
    int32_t* fields[2] = {e.ForwardVectorField(), e.BackwardVectorField()};
    uint32_t* bestSad[2] = {me.ForwardBestSad(), me.BackwardBestSad()};
    uint32_t* zeroSad[2] = {me.ForwardZeroSad(), me.BackwardZeroSad()};
    const RefinementParams refinement[2] = {RefinementFor(e, e.forward), RefinementFor(e, e.backward)};

    if (!k.zeroMotion && use[0] != use[1]) e.interpolationSwitch = 0;
    MotionAnalyser& analyser = e.analyser;
    bool analysed = false;
    PrepareContext preparation{};
    if (!k.zeroMotion && (use[0] || use[1])) {
        // The range is the same for every macroblock and direction; set once,
        // it stays put while the analysis threads read it.
        me.SetSearchRangeNow(e.ctx.searchRange, -e.ctx.searchRange);
        MotionAnalysisJob job = AnalysisJob(e, k.CurY(), refY[0], refY[1], use[0], use[1], true);
        if (analyser.Threads() > 0) {
            preparation = k.Preparation(refBuffer[0], refBuffer[1]);
            job.prepare = PrepareMacroblock;
            job.prepareContext = &preparation;
        }
        analysed = analyser.Begin(job);
    }
    e.ctx.mbStats.LoadMbStats(k.info->blockDeviations, k.info->blockMeans);
    k.qLast = k.qNew = e.quantiserScaleB;
    k.SetThresholds(k.qLast);
    k.matrixQ = 0;
    k.EnsureMatrices(k.qLast);
    if (k.rateControl) rc.PictureStart('B', k.info->rateShare, WeightSum(k.info->mbComplexity, g.mbCount));
    WritePictureHeader(e, 3);
    e.truncationCount = 0;

    uint32_t prevType = 0;
    Vec last[2];
    Vec pmv[2];
    int64_t costI = kNoCost;
    uint8_t* predB = e.work.backwardPrediction;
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
                prevType = kForward;
                last[0] = {};
                type = kForward;
            } else {
                int64_t cost[2] = {kNoCost, kNoCost};
                if (!k.zeroMotion) {
                    for (int d = 0; d < 2; ++d) {
                        if (!use[d]) {
                            bestSad[d][j] = zeroSad[d][j] = kNoCost;
                            continue;
                        }
                        if (analysed && TakeAnalysed(e, col, row, d, k.qLast, &v[d], &cost[d])) continue;
                        if (!analysed) me.SetSearchRangeNow(e.ctx.searchRange, -e.ctx.searchRange);
                        me.SetPlanes(k.CurY(), refY[d], fields[d]);
                        if (d == 0) me.SearchForward(col, row, k.qLast);
                        else me.SearchBackward(col, row, k.qLast);
                        uint32_t s = bestSad[d][j];
                        v[d] = CodedVector(me.Matcher(), refinement[d], x, y, {fields[d][2 * j], fields[d][2 * j + 1]},
                                           &s);
                        cost[d] = s;
                    }
                    // Keep using the direction the previous macroblock used.
                    if (prevType == kForward) cost[0] -= 16 * k.qLast;
                    if (prevType == kBackward) cost[1] -= 16 * k.qLast;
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
                    // Prediction.
                    const int single = type == kForward ? 0 : type == kBackward ? 1 : -1;
                    k.pre = single >= 0 ? k.Prepared(analysed, j, single, v[single]) : nullptr;
                    if (k.pre) {
                        pred = const_cast<uint8_t*>(k.pre->prediction);
                    } else {
                        if (single >= 0) {
                            k.PredictLuma(refY[single], x, y, v[single], pred);
                        } else {
                            k.PredictLuma(refY[0], x, y, v[0], pred);
                            k.PredictLuma(refY[1], x, y, v[1], predB);
                            for (int b = 0; b < 4; ++b)
                                c.prediction.averageBlocks8x8(pred + 64 * b, predB + 64 * b, pred + 64 * b, 8);
                        }
                        k.CopyCurrentLuma(x, y);
                    }
                    flag = type;
                    if (k.PreferIntra(col, row, pred)) flag = kIntra;
                    if (flag & kIntra) {
                        k.LoadIntra(x, y);
                    } else if (!k.pre) {
                        ResidualLuma16x16(c.prediction, e.work.currentLuma, pred, e.work.spatial);
                        if (type == kForward || type == kBackward) {
                            const int d = type == kForward ? 0 : 1;
                            k.ChromaResidual(refBuffer[d], x, y, v[d]);
                        } else {
                            const Coder::ChromaRef f = k.ChromaFor(v[0]), b = k.ChromaFor(v[1]);
                            const int32_t co = (y / 2) * g.chromaWidth + x / 2;
                            uint8_t* cur[2] = {e.PlaneU(e.currentSlot.buffer), e.PlaneV(e.currentSlot.buffer)};
                            uint8_t* fr[2] = {e.PlaneU(refBuffer[0]), e.PlaneV(refBuffer[0])};
                            uint8_t* br[2] = {e.PlaneU(refBuffer[1]), e.PlaneV(refBuffer[1])};
                            for (int p = 0; p < 2; ++p)
                                InterpolatedChromaResidual(c.prediction, f.index, b.index, cur[p] + co,
                                                           fr[p] + co + f.offset, br[p] + co + b.offset,
                                                           e.work.Spatial(4 + p), g.chromaWidth);
                        }
                    }
                    k.ChooseQuantiser(j);
                    k.Statistics(col, row, (flag & kIntra) != 0);
                    k.CodeBlocksWithEscape(&flag);
                    if (flag & kIntra) skipCandidate = false;
                    if (k.zeroMotion)
                        skipCandidate = prevType != kIntra && type == prevType && !(flag & kCoded) && !edgeColumn &&
                                        !(flag & kIntra);
                    if (!(flag & kIntra)) {
                        for (int d = 0; d < 2; ++d) {
                            if (!(type & (d == 0 ? kForward : kBackward))) continue;
                            last[d] = v[d];
                            // The search reads the integer part as a neighbour's vector.
                            if (!k.zeroMotion) {
                                fields[d][2 * j] = v[d].x >> 1;
                                fields[d][2 * j + 1] = v[d].y >> 1;
                            }
                        }
                    }
                    prevType = flag & kIntra ? kIntra : type;
                    if (skipCandidate && !(flag & kCoded)) flag = 0;
                    intended.intra = (flag & kIntra) != 0;
                    intended.codedBlocks = flag & kBlockBits;
                    intended.prepared = k.pre;
                    intended.residualFormed = true;
                    if (k.pre) intended.reference = refBuffer[type == kForward ? 0 : 1];
                    intended.vector = k.pre ? k.pre->vector : Vec{};
                }
            }
            e.mbFlagTable[j] = flag;
            if (e.keepIntendedB) FormIntendedMacroblock(e, intended);

            // Macroblock syntax.
            const int32_t before = bw.bitCount;
            if (j == 0) {
                k.StartSlice();
                pmv[0] = pmv[1] = {};
            }
            uint32_t w = inside ? flag : kForward;
            if (w == 0) {
                if (j != 0 && j != lastIndex) {
                    k.Skip();
                    continue;
                }
                w = prevType;  // written as that type, not coded, with its vectors
            }
            PutAddressIncrement(bw, k.increment);
            int32_t mbType = static_cast<int32_t>(w & ~kBlockBits);
            if (k.qNew != k.qLast && (w & (kIntra | kCoded))) {
                mbType |= kQuant;
                PutBMbType(bw, mbType);
                bw.PutBits(static_cast<uint32_t>(k.qNew), 5);
                k.qLast = k.qNew;
            } else {
                k.qNew = k.qLast;
                PutBMbType(bw, mbType);
            }
            if (w & kIntra) {
                pmv[0] = pmv[1] = {};
            } else {
                if (w & kForward) k.PutVector(inside ? v[0] : Vec{}, &pmv[0], e.forward);
                if (w & kBackward) k.PutVector(v[1], &pmv[1], e.backward);
            }
            k.PutBlocks(w);
            if (k.rateControl) rc.MbBits(bw.bitCount - before);
            k.increment = 1;
        }
    }
    if (analysed) analyser.End();
    k.EndPicture('B');
}

}  // namespace mpeg1enc
