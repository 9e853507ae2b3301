// P pictures of the enhanced profile: the classic coder's structure, with
// rate-distortion choices between the searched vector, the zero vector and
// intra coding when the host asks for them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "picture/predicted_coder.h"
#include "picture/rd_chooser.h"

namespace mpeg1enc {

using namespace predicted;

void CodePPictureEnhanced(Mpeg1Encoder& e) {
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
    uint8_t* const refBuffers[2] = {refBuffer, refBuffer};
    const uint8_t* const refPlanes[2] = {refY, refY};
    RdChooser rd(k, refPlanes, refBuffers);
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
                int64_t interJ = -1;  // the chosen vector's J when measured
                if (e.rdDecisions && !k.zeroMotion) {
                    // The searched vector against the zero vector, which a
                    // macroblock without coefficients skips with.
                    const Vec predictors[2] = {pmv, {}};
                    const bool skippable = col != 0 && col != g.mbColumns - 1;
                    const int64_t zeroJ = rd.Cost(x, y, {0, {{}, {}}}, predictors, skippable, k.qLast);
                    interJ = zeroJ;
                    if (v != Vec{}) {
                        const int64_t movedJ = rd.Cost(x, y, {kForward, {v, {}}}, predictors, false, k.qLast);
                        if (movedJ < zeroJ) interJ = movedJ;
                        else v = {};
                    }
                }
                flag = v == Vec{} ? kZeroVector : kForward;
                k.pre = k.Prepared(analysed, j, 0, v);
                if (k.pre) {
                    pred = const_cast<uint8_t*>(k.pre->prediction);
                } else {
                    k.PredictLuma(refY, x, y, v, pred);
                    k.CopyCurrentLuma(x, y);
                }
                if (interJ >= 0 ? rd.IntraCost(x, y, k.qLast, e.dc) < interJ : k.PreferIntra(col, row, pred))
                    flag = kIntra;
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


}  // namespace mpeg1enc
