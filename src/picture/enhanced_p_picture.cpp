// P pictures of the enhanced profile: the classic coder's structure, with
// the vector chosen for its cost in bits too, close intra calls weighed by
// rate and distortion, and rate-distortion choices between the searched
// vector, the zero vector and intra coding when the host asks for them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "picture/predicted_coder.h"
#include "picture/rd_chooser.h"
#include "picture/vector_choice.h"

namespace mpeg1enc {

using namespace predicted;

// Codes a P picture macroblock by macroblock in raster order. Each one inside the active area goes
// from vector search and choice through prediction, the intra decision and the choice of quantiser
// to coded blocks; inside or not, it is then reconstructed and written. The vector predictor pmv
// and k.qLast carry over between macroblocks, so their order matters. Analysis, when it starts,
// begins before StartPicture and ends before EndPicture.
void CodePPictureEnhanced(Mpeg1Encoder& e) {
    Coder k(e, false);
    const FrameGeometry& g = k.g;
    MotionEstimator& me = e.ctx.motion;
    uint8_t* refBuffer = e.forwardSlot.buffer;
    const uint8_t* refY = e.PlaneY(refBuffer);

    // Loaded before BeginAnalysis, since the analysis threads weigh the intra energies.
    e.ctx.mbStats.LoadMbStats(k.info->blockDeviations, k.info->blockMeans);
    MotionAnalyser& analyser = e.analyser;
    bool analysed = false;
    PrepareContext preparation{};
    PictureVectorRange range(k, e.fCodeChoiceP);
    const SadOps sadOps = SadOpsFor(UsableCpuFeatures());
    if (!k.zeroMotion) {
        // Without the forward reference flag the range collapses to zero in both directions.
        const int32_t pos = k.info->forwardReferenceFlag ? k.searchRange : 0;
        me.SetSearchRangeNow(pos, -pos);
        me.SetPlanes(k.CurY(), refY, e.ForwardVectorField());
        const SatdPreparation satd = EnhancedSatdPreparation(k, sadOps, true, false);
        analysed = k.BeginAnalysis(refBuffer, nullptr, true, false, &preparation, &satd);
        k.intraAheadActive = analysed && satd.intra;
    }
    k.StartPicture('P');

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
            // Cleared for each macroblock: a pointer left from the previous one would pass the
            // k.pre tests below and bring in the wrong prediction.
            k.pre = nullptr;
            k.measuredIntra = nullptr;
            k.intraAhead = nullptr;
            if (!inside) {
                k.Uncoded(j);
                // An uncoded macroblock keeps the previous quantiser; its v and flag stay zero.
                k.qNew = k.qLast;
            } else {
                if (!k.zeroMotion) {
                    v = k.SearchP(analysed, col, row, refinement);
                    range.Searched(v);
                }
                int64_t interJ = -1;  // the chosen vector's J when measured
                if (!k.zeroMotion) {
                    // Vector bits weigh more as the quantiser grows. The previous macroblock's
                    // quantiser is used because this one's is chosen only after the prediction is
                    // settled.
                    const int64_t lambda = kVectorLambda16 * k.qLast;
                    int64_t measure;
                    const PreparedSatds* satds = PreparedSatdsOf(k, analysed, j, 0);
                    // The walk comes first: it takes measure by address, and ChooseVector then
                    // reads it along with the vector the walk returned.
                    v = WalkBySatd(k, sadOps, refY, x, y, v, pmv, e.forward, lambda,
                                   e.rdDecisions ? kDeepSatdWalk : kQuickSatdWalk, &measure, satds);
                    v = ChooseVector(k, sadOps, refY, x, y, v, pmv, e.forward, lambda, 1, nullptr, measure, satds);
                }
                if (e.rdDecisions && !k.zeroMotion) {
                    // The searched vector against the zero vector, which a
                    // macroblock without coefficients skips with.
                    const Vec predictors[2] = {pmv, {}};
                    const bool skippable = col != 0 && col != g.mbColumns - 1;
                    const int64_t zeroJ = rd.Cost(x, y, {0, {{}, {}}}, predictors, skippable, k.qLast);
                    // The zero vector's cost is the bound for the searched vector, which must be
                    // strictly cheaper to stay. With zeroJ 900, a movedJ of 850 keeps v and sets
                    // interJ to 850; a movedJ of 900 resets v to zero and leaves interJ at 900.
                    interJ = zeroJ;
                    if (v != Vec{}) {
                        const int64_t movedJ = rd.Cost(x, y, {kForward, {v, {}}}, predictors, false, k.qLast, zeroJ);
                        if (movedJ < zeroJ) interJ = movedJ;
                        else v = {};
                    }
                }
                // A starved picture's macroblocks keep no coefficients:
                // the zero vector then skips them, unless the vector's
                // prediction is worth its bits.
                const RateController::Starvation starvation = v != Vec{} ? StarvationOf(k) : RateController::Starvation::kNone;
                // Only a nonzero vector gets here with starvation set. kEmpty drops it outright,
                // while kLeast compares both predictions' SADs against the bits of the macroblock
                // type and vector.
                if (starvation == RateController::Starvation::kEmpty) {
                    v = {};
                } else if (starvation == RateController::Starvation::kLeast) {
                    const uint32_t bits = PMbTypeBits(static_cast<int32_t>(kForward)) + VectorBits(v, pmv, e.forward);
                    if (!StarvedPredictionPays(k, PredictionSad(k, sadOps, refY, x, y, v),
                                               PredictionSad(k, sadOps, refY, x, y, Vec{}), bits))
                        v = {};
                }
                flag = v == Vec{} ? kZeroVector : kForward;
                // Looked up only once v is final, because the prepared prediction has to belong to
                // the vector that is coded.
                k.pre = k.Prepared(analysed, j, 0, v);
                if (k.pre) {
                    pred = const_cast<uint8_t*>(k.pre->prediction);
                } else {
                    k.PredictLuma(refY, x, y, v, pred);
                    // The residual step below reads e.work.currentLuma, so the copy is needed when
                    // nothing was prepared.
                    k.CopyCurrentLuma(x, y);
                }
                const uint32_t predictionError = k.PredictionError(pred);
                // With e.rdDecisions interJ is already measured. Otherwise only a close intra call
                // pays for measuring it, and elsewhere it stays -1.
                if (!e.rdDecisions && !k.zeroMotion &&
                    CloseIntraCall(k, col, row, predictionError, kCloseIntraBandP, kCloseIntraBandP)) {
                    const Vec predictors[2] = {pmv, {}};
                    const RdCandidate chosen = v == Vec{} ? RdCandidate{0, {{}, {}}} : RdCandidate{kForward, {v, {}}};
                    // Only a zero vector away from the first and last columns is costed as
                    // skippable.
                    const bool skippable = v == Vec{} && col != 0 && col != g.mbColumns - 1;
                    interJ = rd.Cost(x, y, chosen, predictors, skippable, k.qLast, INT64_MAX, k.pre);
                }
                if (PreferIntraEnhanced(k, rd, col, row, predictionError, interJ))
                    flag = kIntra;
                // Intra replaces the whole flag and loads the samples themselves; an inter
                // macroblock needs a residual here only when it has no prepared data.
                if (flag & kIntra) {
                    k.LoadIntra(x, y);
                    k.measuredIntra = rd.MeasuredIntraAt(x, y);
                    k.intraAhead = k.IntraAheadOf(j);
                } else if (!k.pre) {
                    ResidualLuma16x16(e.ctx.prediction, e.work.currentLuma, pred, e.work.spatial);
                    k.ChromaResidual(refBuffer, x, y, v);
                }
                k.ChooseQuantiser(j);
                k.Statistics(col, row, (flag & kIntra) != 0);
                // Takes flag by address, so the reconstruction, the flag table and the writer use
                // it only after this call.
                k.CodeBlocksWithEscape(&flag);
            }

            k.ReconstructP(x, y, inside, flag, v, refY, refBuffer, pred);
            e.mbFlagTable[j] = flag;

            // Takes pmv by address; the next macroblock's vector choice and bit counts start from
            // what it holds afterwards.
            k.WritePMacroblock(j, col, inside, flag, v, &pmv);
        }
    }
    if (analysed) analyser.End();
    k.EndPicture('P');
}


}  // namespace mpeg1enc
