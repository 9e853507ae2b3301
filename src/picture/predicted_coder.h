// What the P and B coders of every profile share: the prediction and
// residual helpers, the block rules with their flat-block shortcuts, the
// quantiser choice, the macroblock syntax tail, and the motion search
// threads' preparation of macroblocks.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bitstream/headers.h"
#include "interface/encoder.h"
#include "motion/refinement.h"
#include "picture/intended_b_picture.h"
#include "picture/macroblock_flags.h"
#include "picture/picture_coders.h"
#include "picture/prepared_macroblock.h"
#include "sequencing/sequencing.h"
#include "transform/trellis_quantiser.h"

namespace mpeg1enc {
namespace predicted {



using Vec = MotionVector;

inline int32_t InterThreshold(bool adaptive, int32_t q) { return adaptive ? q * q : 16; }

// Luminance prediction of the macroblock at (x, y) from refY by v (half
// samples) into four packed blocks.
inline void PredictLumaWith(const PredictionOps& ops, const FrameGeometry& g, const uint8_t* refY, int32_t x, int32_t y,
                     Vec v, uint8_t* pred) {
    const VectorOffset ox = LumaVectorOffset(v.x), oy = LumaVectorOffset(v.y);
    const uint8_t* r = refY + (y + oy.offset) * g.paddedWidth + x + ox.offset;
    const int32_t index = 2 * ox.half + oy.half;
    if (index == 0) {
        ops.copyRegion16x8(r, pred, g.paddedWidth);
        ops.copyRegion16x8(r + 8 * g.paddedWidth, pred + 128, g.paddedWidth);
        return;
    }
    const PredictFn p = ops.halfSample[index];
    p(r, pred, g.paddedWidth);
    p(r + 8, pred + 64, g.paddedWidth);
    p(r + 8 * g.paddedWidth, pred + 128, g.paddedWidth);
    p(r + 8 * g.paddedWidth + 8, pred + 192, g.paddedWidth);
}

// The current macroblock's luminance as four packed blocks.
inline void CopyLumaWith(const PredictionOps& ops, const FrameGeometry& g, const uint8_t* curY, int32_t x, int32_t y,
                  uint8_t* out) {
    const uint8_t* cy = curY + y * g.paddedWidth + x;
    ops.copyRegion16x8(cy, out, g.paddedWidth);
    ops.copyRegion16x8(cy + 8 * g.paddedWidth, out + 128, g.paddedWidth);
}

struct ChromaRef {
    int32_t offset;  // from the macroblock's chrominance position
    int32_t index;   // 2 * halfX + halfY
};
inline ChromaRef ChromaOf(const FrameGeometry& g, Vec v) {
    const VectorOffset ox = ChromaVectorOffset(v.x), oy = ChromaVectorOffset(v.y);
    return {oy.offset * g.chromaWidth + ox.offset, 2 * ox.half + oy.half};
}

// Chrominance residual against one reference (P, B single direction) into
// two blocks; half-sample predictions are kept in chromaPrediction for the
// reconstruction.
inline void ChromaResidualWith(const PredictionOps& ops, const FrameGeometry& g, const uint8_t* const cur[2],
                        const uint8_t* const ref[2], int32_t x, int32_t y, Vec v, int16_t* out,
                        uint8_t* chromaPrediction) {
    const ChromaRef cr = ChromaOf(g, v);
    const int32_t co = (y / 2) * g.chromaWidth + x / 2;
    for (int k = 0; k < 2; ++k) {
        if (cr.index == 0) {
            ops.residualStrided8x8(cur[k] + co, ref[k] + co + cr.offset, out + 64 * k, g.chromaWidth);
        } else {
            ChromaHalfSampleResidual(ops, cr.index, cur[k] + co, ref[k] + co + cr.offset, out + 64 * k,
                                     chromaPrediction + 64 * k, g.chromaWidth);
        }
    }
}

// Coefficients prepared ahead for the full or the low-frequency transform
// (whose 16 coefficients are the full transform's, the rest zero).
inline void CopyCoefficients(const int16_t* from, int16_t* to, bool full) {
    if (full) {
        std::memcpy(to, from, 64 * sizeof(int16_t));
        return;
    }
    std::memset(to, 0, 64 * sizeof(int16_t));
    for (int r = 0; r < 4; ++r) std::memcpy(to + 8 * r, from + 8 * r, 4 * sizeof(int16_t));
}

// The six blocks of the macroblock at (x, y) of a picture's planes: four
// luminance blocks, then Cb and Cr, with their rows' strides.
struct MacroblockBlocks {
    const uint8_t* at[6];
    int32_t stride[6];
};
inline MacroblockBlocks BlocksOf(const FrameGeometry& g, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr,
                                 int32_t x, int32_t y) {
    const uint8_t* cy = luma + y * g.paddedWidth + x;
    const int32_t co = (y / 2) * g.chromaWidth + x / 2;
    return {{cy, cy + 8, cy + 8 * g.paddedWidth, cy + 8 * g.paddedWidth + 8, cb + co, cr + co},
            {g.paddedWidth, g.paddedWidth, g.paddedWidth, g.paddedWidth, g.chromaWidth, g.chromaWidth}};
}

// An intra block measured as the enhanced intra decision weighs it: its
// transform (coef), its levels at the scaled matrix and their
// reconstruction.  Returns the level count; *error gets the
// reconstruction's coefficient error.
inline int32_t MeasureIntraBlock(const PredictionOps& prediction, ForwardTransformFn forwardDct,
                                 const QuantiserTable& quantisers, const MbStatsOps& stats, const uint8_t* src,
                                 int32_t stride, const uint16_t* matrix, int16_t* coef, int16_t* levels, int16_t* deq,
                                 int64_t* error) {
    alignas(16) int16_t samples[64];
    prediction.loadBlock8x8(src, samples, stride);
    forwardDct(samples, coef);
    const int32_t count = quantisers.quantiseIntraRecon(levels, deq, coef, matrix);
    *error = stats.coefficientError64(coef, deq);
    return count;
}

// The enhanced profile's SATDs measured ahead (picture/vector_choice.h),
// and its intra codings made ahead:
// `hook` prepares a macroblock as PrepareMacroblock does and measures them
// into out (two a macroblock), the walk's first steps where walkSteps is set.
struct SatdPreparation {
    void (*hook)(void* context, int32_t col, int32_t row, int32_t direction, const AnalysedMacroblock& mb) = nullptr;
    PreparedSatds* out = nullptr;
    const SadOps* sad = nullptr;
    bool walkSteps[2] = {false, false};
    bool fullPel[2] = {false, false};
    // When set, each macroblock's intra coding made ahead (IntraAhead, one
    // a macroblock) at the scale the coder last told `analyser`, with these
    // quantisers and the trellis at intraLambda16.
    IntraAhead* intra = nullptr;
    const MotionAnalyser* analyser = nullptr;
    // Made only where intra coding is plausible: the prediction's error
    // times intraBand reaches the macroblock's intra energy.
    const MbStatsTable* mbStats = nullptr;
    int64_t intraBand = 0;
    const QuantiserTable* quantisers = nullptr;
    ZigzagMaskFn zigzagMask = nullptr;
    int32_t intraLambda16 = 0;
};

// What a motion search thread prepares of a picture's macroblocks: the
// planes, fixed while the picture is coded, and where the results go.
struct PrepareContext {
    const FrameGeometry* g;
    const PredictionOps* prediction;
    const MbStatsOps* stats;
    ForwardTransformFn forwardDct;
    const uint8_t* current[3];
    const uint8_t* reference[2][3];
    PreparedMacroblock* out;
    bool use[2] = {false, false};  // the directions searched
    SatdPreparation satd;           // when its hook is set
};

inline void PrepareMacroblock(void* context, int32_t col, int32_t row, int32_t direction, const AnalysedMacroblock& mb) {
    const PrepareContext& c = *static_cast<const PrepareContext*>(context);
    const FrameGeometry& g = *c.g;
    PreparedMacroblock& p = c.out[row * g.mbColumns + col];
    p.direction = -1;
    if (direction < 0) return;
    const int32_t x = 16 * col, y = 16 * row;
    const Vec v = mb.d[direction].coded;
    const uint8_t* const* ref = c.reference[direction];
    alignas(16) uint8_t current[256];
    alignas(16) int16_t residual[6 * 64];
    PredictLumaWith(*c.prediction, g, ref[0], x, y, v, p.prediction);
    CopyLumaWith(*c.prediction, g, c.current[0], x, y, current);
    p.predictionError = c.stats->sse16x16(current, p.prediction);
    ResidualLuma16x16(*c.prediction, current, p.prediction, residual);
    ChromaResidualWith(*c.prediction, g, c.current + 1, ref + 1, x, y, v, residual + 256, p.chromaPrediction);
    for (int b = 0; b < 6; ++b) {
        p.stats[b] = c.stats->blockMeanVariance(residual + 64 * b);
        c.forwardDct(residual + 64 * b, p.coefficients + 64 * b);
    }
    p.vector = v;
    p.direction = direction;
}

// Everything the P and B coders share for one picture.
inline MotionAnalysisJob AnalysisJob(const Mpeg1Encoder& e, const uint8_t* current, const uint8_t* forward,
                                     const uint8_t* backward, bool useForward, bool useBackward, bool bPicture);
inline bool TakeAnalysed(Mpeg1Encoder& e, int32_t col, int32_t row, int d, int32_t quantiser, Vec* vector,
                         int64_t* cost);

// Bits of vector v (half samples) coded against predictor pmv (the
// direction's units: full samples when params.fullPel).
inline int32_t VectorBits(Vec v, Vec pmv, const VectorCodeParams& params) {
    if (params.fullPel) {
        v.x >>= 1;
        v.y >>= 1;
    }
    return MotionComponentBits(v.x - pmv.x, params) + MotionComponentBits(v.y - pmv.y, params);
}

struct Coder {
    Mpeg1Encoder& e;
    const FrameGeometry& g;
    const EncoderContext& c;
    const FrameInfo* info;
    bool bPicture;
    bool rateControl;
    bool zeroMotion;
    int32_t qLast = 0, qNew = 0, ti = 0, tn = 0, matrixQ = 0;
    int32_t increment = 1;
    // The search window's limit each way, samples (a picture may narrow it
    // to its f_code's range).
    int32_t searchRange;
    // When set, told every vector difference written.
    FCodeChooser* vectorStats = nullptr;
    // B pictures: the coder keeps both directions' searched vectors in the
    // vector fields whatever it codes (MotionAnalysisJob::keepsBothDirections).
    bool keepsBothDirections = false;

    Coder(Mpeg1Encoder& enc, bool b)
        : e(enc), g(enc.ctx.geometry), c(enc.ctx), info(enc.Info(enc.currentSlot.buffer)), bPicture(b),
          rateControl(enc.bitRate > 0), zeroMotion(enc.codingMode == 10), searchRange(enc.ctx.searchRange) {}

    void SetThresholds(int32_t q) {
        ti = FlatThreshold(e.adaptiveIntraThreshold != 0, q);
        tn = InterThreshold(e.adaptiveInterThreshold != 0, q);
    }
    void EnsureMatrices(int32_t q) {
        if (q == matrixQ) return;
        RebuildIntraMatrix(e.scaledIntraMatrix, q);
        RebuildNonIntraMatrix(e.scaledNonIntraMatrix, q);
        matrixQ = q;
    }
    uint8_t* CurY() const { return e.PlaneY(e.currentSlot.buffer); }
    int32_t Weight(int32_t j) const { return static_cast<int32_t>(info->mbComplexity[j]) + 1; }

    // Luminance prediction into the work record's MbPrediction.
    void PredictLuma(const uint8_t* refY, int32_t x, int32_t y, Vec v, uint8_t* pred) const {
        PredictLumaWith(c.prediction, g, refY, x, y, v, pred);
    }

    using ChromaRef = predicted::ChromaRef;
    ChromaRef ChromaFor(Vec v) const { return ChromaOf(g, v); }

    // This macroblock's inter coding as prepared ahead, if it is the one
    // chosen; null otherwise.
    const PreparedMacroblock* pre = nullptr;
    // This macroblock's intra blocks as measured for its intra decision, if
    // it is coded intra; null otherwise.
    const MeasuredIntra* measuredIntra = nullptr;
    // Whether the search threads make this picture's intra codings ahead
    // (SatdPreparation::intra), and this macroblock's, if it is coded intra.
    bool intraAheadActive = false;
    const IntraAhead* intraAhead = nullptr;
    // Macroblock j's intra coding made ahead, once its analysis is taken.
    const IntraAhead* IntraAheadOf(int32_t j) const {
        return intraAheadActive ? &e.intraAhead[static_cast<size_t>(j)] : nullptr;
    }

    // Block rules.  Returns false on the scale-1 escape: the caller restarts at 2.
    bool CodeBlocks(uint32_t* flag) {
        MbWorkRecord& w = e.work;
        const bool intra = (*flag & kIntra) != 0;
        const int32_t minimum = bPicture ? e.minBlockCoefficientsB : e.minBlockCoefficientsP;
        const bool every = e.codeEveryBlock != 0;
        // An intra macroblock's blocks as the threads coded them ahead, or
        // as its decision measured them, where they hold at this scale.
        const IntraAhead* ahead = intra && intraAhead && intraAhead->q == qNew && !e.truncationCount &&
                                          intraAhead->lambda16 == e.TrellisLambda16(true, qNew)
                                      ? intraAhead
                                      : nullptr;
        const MeasuredIntra* measured = intra ? measuredIntra : nullptr;
        const bool measuredLevels = measured && measured->q == qNew && !e.truncationCount;
        for (int b = 0; b < 6; ++b) {
            const int32_t m = e.currentStats.mbBlockMean[b];
            const int32_t v = e.currentStats.mbBlockVariance[b];
            int16_t* coef = w.Coef(b);
            int16_t* deq = w.Dequant(b);
            bool quantised = false;  // went through a quantiser
            int32_t r = 0;
            if (intra) {
                if ((v >= ti || every) && ahead) {
                    std::memcpy(coef, ahead->codedLevels + 64 * b, 64 * sizeof(int16_t));
                    if (!bPicture) std::memcpy(deq, ahead->codedDequant + 64 * b, 64 * sizeof(int16_t));
                    r = ahead->codedCount[b];
                    quantised = true;
                    ++e.intraAheadTaken;
                } else if (v >= ti || every) {
                    if (measured) std::memcpy(coef, measured->coefficients + 64 * b, 64 * sizeof(int16_t));
                    else c.transforms.forwardDct(w.Spatial(b), coef);
                    if (e.truncationCount) TruncateBlock(coef, e.truncationCount);
                    alignas(16) int16_t original[64];
                    const int32_t lambda16 = e.TrellisLambda16(true, qNew);
                    if (lambda16) std::memcpy(original, coef, sizeof original);
                    if (measuredLevels) {
                        std::memcpy(coef, measured->levels + 64 * b, 64 * sizeof(int16_t));
                        if (!bPicture) std::memcpy(deq, measured->dequant + 64 * b, 64 * sizeof(int16_t));
                        r = measured->count[b];
                    } else {
                        r = bPicture ? c.quantisers.quantiseIntra(coef, coef, e.scaledIntraMatrix)
                                     : c.quantisers.quantiseIntraRecon(coef, deq, coef, e.scaledIntraMatrix);
                    }
                    if (lambda16)
                        r = TrellisQuantise(coef, original, e.scaledIntraMatrix, true, qNew, lambda16, c.zigzagMask,
                                            bPicture ? nullptr : deq);
                    quantised = true;
                } else {
                    for (int i = 0; i < 64; ++i) {
                        coef[i] = 0;
                        deq[i] = static_cast<int16_t>(m);
                    }
                    coef[0] = static_cast<int16_t>(m);
                    r = m != 0 ? 257 : 0;
                    if (m == 0)
                        for (int i = 0; i < 64; ++i) deq[i] = 0;
                }
            } else {
                bool low = false, full = false;
                if (v >= tn || every) {
                    low = e.reducedTransformSwitch && v < 2 * tn;
                    full = !low;
                } else if (m <= -2 || m >= 2) {
                    // A DC-only block cannot carry such a mean exactly; the
                    // low-frequency transform reconstructs as a decoder does.
                    low = true;
                } else {
                    const int32_t d = 64 * m, n0 = e.scaledNonIntraMatrix[0];
                    if (m != 0 && std::abs(d) >= n0) {
                        for (int i = 0; i < 64; ++i) {
                            coef[i] = 0;
                            deq[i] = static_cast<int16_t>(m);
                        }
                        coef[0] = static_cast<int16_t>(d / n0);
                        r = 257;
                    }
                }
                if (full || low) {
                    // Prepared coefficients are quantised where they are,
                    // unless they must be cut down first.
                    const int16_t* in = coef;
                    if (pre && full && !e.truncationCount) {
                        in = pre->coefficients + 64 * b;
                    } else {
                        if (pre) CopyCoefficients(pre->coefficients + 64 * b, coef, full);
                        else if (full) c.transforms.forwardDct(w.Spatial(b), coef);
                        else c.transforms.forwardDctLow(w.Spatial(b), coef);
                        // Keeping DC coefficients only (63, a starved buffer)
                        // drops a residual's DC too: the prediction alone
                        // costs nothing, where an intra block needs its DC.
                        if (e.truncationCount) TruncateBlock(coef, e.truncationCount >= 63 ? 64 : e.truncationCount);
                    }
                    alignas(16) int16_t original[64];
                    const int32_t lambda16 = e.TrellisLambda16(false, qNew);
                    if (lambda16) {
                        std::memcpy(original, in, sizeof original);
                        in = original;
                    }
                    if (bPicture) {
                        r = full ? c.quantisers.quantiseInter(coef, in, e.scaledNonIntraMatrix)
                                 : c.quantisers.quantiseInter4x4(coef, in, e.scaledNonIntraMatrix);
                    } else {
                        r = full ? c.quantisers.quantiseInterRecon(coef, deq, in, e.scaledNonIntraMatrix)
                                 : c.quantisers.quantiseInter4x4Recon(coef, deq, in, e.scaledNonIntraMatrix);
                    }
                    if (lambda16 && r > 0) {
                        r = TrellisQuantise(coef, original, e.scaledNonIntraMatrix, false, qNew, lambda16,
                                            c.zigzagMask, bPicture ? nullptr : deq);
                    }
                    quantised = true;
                }
            }
            w.levelCount[b] = r;
            bool kept = r > 0;
            if (kept && rateControl && r <= minimum && (bPicture || (quantised && !intra))) kept = false;
            if (!kept) continue;
            *flag |= BlockBit(b);
            if (!quantised) continue;
            if (qNew == 1 && LowFrequencyLevelCapped(coef)) return false;
            if (!bPicture) c.transforms.inverseDct(deq, deq, r);
        }
        return true;
    }

    // Codes the blocks, with the scale-1 escape.
    void CodeBlocksWithEscape(uint32_t* flag) {
        const uint32_t base = *flag & ~kBlockBits;
        *flag = base;
        if (!CodeBlocks(flag)) {
            qNew = 2;
            SetThresholds(2);
            EnsureMatrices(2);
            *flag = base;
            CodeBlocks(flag);
        }
        if (*flag & kIntra) *flag &= ~kBlockBits;
        else if (*flag & kBlockBits) *flag |= kCoded;
    }

    // Quantiser of a macroblock inside the active area.
    void ChooseQuantiser(int32_t j) {
        if (rateControl) {
            const int32_t r = e.ctx.rate.MbQuantiser(static_cast<uint32_t>(Weight(j)));
            if (r < -1 && zeroMotion) {
                qNew = 31;
                e.truncationCount = 0;
            } else {
                qNew = TakeTruncationRequest(r, &e.truncationCount);
            }
        } else {
            qNew = bPicture ? e.quantiserScaleB : e.quantiserScaleP;
        }
        SetThresholds(qNew);
        EnsureMatrices(qNew);
    }

    void Uncoded(int32_t j) {
        if (!rateControl) return;
        e.ctx.rate.MbUncoded(qLast);
        e.ctx.rate.MbUncodedWeight(static_cast<uint32_t>(Weight(j)));
    }

    void Statistics(int32_t col, int32_t row, bool intra) {
        if (e.codeEveryBlock) return;
        if (intra) e.ctx.mbStats.FetchMbStats(col, row, e.currentStats);
        else if (pre) e.ctx.mbStats.StoreMbStats(col, row, pre->stats, e.currentStats);
        else e.ctx.mbStats.MeasureMbStats(col, row, e.work.spatial, e.currentStats);
    }

    MacroblockBlocks CurrentBlocks(int32_t x, int32_t y) const {
        uint8_t* cur = e.currentSlot.buffer;
        return BlocksOf(g, e.PlaneY(cur), e.PlaneU(cur), e.PlaneV(cur), x, y);
    }
    void LoadIntra(int32_t x, int32_t y) {
        const MacroblockBlocks blocks = CurrentBlocks(x, y);
        for (int b = 0; b < 6; ++b) c.prediction.loadBlock8x8(blocks.at[b], e.work.Spatial(b), blocks.stride[b]);
    }

    void CopyCurrentLuma(int32_t x, int32_t y) { CopyLumaWith(c.prediction, g, CurY(), x, y, e.work.currentLuma); }

    // Chrominance residual against one reference (P, B single direction).
    void ChromaResidual(uint8_t* refBuffer, int32_t x, int32_t y, Vec v) {
        const uint8_t* planes[2] = {e.PlaneU(e.currentSlot.buffer), e.PlaneV(e.currentSlot.buffer)};
        const uint8_t* refs[2] = {e.PlaneU(refBuffer), e.PlaneV(refBuffer)};
        ChromaResidualWith(c.prediction, g, planes, refs, x, y, v, e.work.Spatial(4), e.work.chromaPrediction);
    }

    // The luminance sum of squared differences of the prediction pred (the
    // prepared one's as measured).
    uint32_t PredictionError(const uint8_t* pred) const {
        return pre ? pre->predictionError : e.ctx.mbStats.Ops().sse16x16(e.work.currentLuma, pred);
    }

    // The intra/inter decision against the prediction pred.
    bool PreferIntra(int32_t col, int32_t row, const uint8_t* pred) const {
        return e.ctx.mbStats.PreferIntraGivenError(col, row, PredictionError(pred), qLast) != 0;
    }

    // The prepared macroblock of index j for a prediction from direction d
    // by v, when there is one.
    const PreparedMacroblock* Prepared(bool analysed, int32_t j, int d, Vec v) const {
        if (!analysed || d < 0) return nullptr;
        const PreparedMacroblock& p = e.prepared[static_cast<size_t>(j)];
        return p.direction == d && p.vector == v ? &p : nullptr;
    }

    // A picture's preparation context and the motion analysis job that
    // carries it.
    PrepareContext Preparation(uint8_t* forward, uint8_t* backward) {
        if (e.prepared.size() != static_cast<size_t>(g.mbCount)) e.prepared.resize(static_cast<size_t>(g.mbCount));
        PrepareContext p;
        p.g = &g;
        p.prediction = &c.prediction;
        p.stats = &c.mbStats.Ops();
        p.forwardDct = c.transforms.forwardDct;
        uint8_t* cur = e.currentSlot.buffer;
        p.current[0] = e.PlaneY(cur);
        p.current[1] = e.PlaneU(cur);
        p.current[2] = e.PlaneV(cur);
        uint8_t* refs[2] = {forward, backward};
        for (int d = 0; d < 2; ++d) {
            p.reference[d][0] = refs[d] ? e.PlaneY(refs[d]) : nullptr;
            p.reference[d][1] = refs[d] ? e.PlaneU(refs[d]) : nullptr;
            p.reference[d][2] = refs[d] ? e.PlaneV(refs[d]) : nullptr;
        }
        p.out = e.prepared.data();
        return p;
    }

    // The blocks of a written macroblock: all six of an intra macroblock,
    // else the coded block pattern and the coded blocks.
    void PutBlocks(uint32_t w) {
        BitWriter& bw = e.bits;
        if (w & kIntra) {
            for (int b = 0; b < 6; ++b)
                PutIntraBlock(bw, e.work.Coef(b), b, e.work.levelCount[b], e.dc, e.dcSizeTable, e.ctx.zigzagMask);
            return;
        }
        if (w & kCoded) {
            PutCodedBlockPattern(bw, static_cast<int32_t>((w >> 6) & 63));
            for (int b = 0; b < 6; ++b)
                if (w & BlockBit(b)) PutInterBlock(bw, e.work.Coef(b), e.work.levelCount[b], e.ctx.zigzagMask);
        }
        e.dc.Reset();
    }

    // The picture's only slice, ahead of its first macroblock.
    void StartSlice() {
        PutSliceHeader(e, 0, qNew);
        qLast = qNew;
        e.dc.Reset();
        increment = 1;
    }

    // A skipped macroblock joins the next address increment; a scale chosen
    // for it is never transmitted.
    void Skip() {
        ++increment;
        e.dc.Reset();
        qNew = qLast;
    }

    void EndPicture(char type) {
        e.bits.ByteAlign();
        if (!rateControl) return;
        e.ctx.rate.PictureEnd(type, e.bits.bitCount);
        StuffPictureEnd(e);
    }

    // Starts the motion search threads on this picture (directions in use),
    // with the preparation of macroblocks when there are threads; true when
    // they run.  The preparation must outlive the picture.
    // satd, when given, adds the enhanced profile's SATDs to the preparation.
    bool BeginAnalysis(uint8_t* forward, uint8_t* backward, bool useForward, bool useBackward,
                       PrepareContext* preparation, const SatdPreparation* satd = nullptr) {
        MotionAnalysisJob job = AnalysisJob(e, CurY(), forward ? e.PlaneY(forward) : nullptr,
                                            backward ? e.PlaneY(backward) : nullptr, useForward, useBackward, bPicture);
        job.keepsBothDirections = keepsBothDirections;
        if (e.analyser.Threads() > 0) {
            *preparation = Preparation(forward, backward);
            preparation->use[0] = useForward;
            preparation->use[1] = useBackward;
            job.prepare = PrepareMacroblock;
            if (satd && satd->hook) {
                preparation->satd = *satd;
                job.prepare = satd->hook;
            }
            job.prepareContext = preparation;
        }
        return e.analyser.Begin(job);
    }

    // A P macroblock's coded vector: the search threads' result when it
    // was searched from the neighbours the coder has, else searched here.
    Vec SearchP(bool analysed, int32_t col, int32_t row, const RefinementParams& refinement) {
        Vec v;
        if (analysed && TakeAnalysed(e, col, row, 0, qLast, &v, nullptr)) return v;
        MotionEstimator& me = e.ctx.motion;
        const int32_t j = row * g.mbColumns + col;
        me.SearchForward(col, row, qLast);
        const int32_t* field = e.ForwardVectorField();
        uint32_t s = me.ForwardBestSad()[j];
        return CodedVector(me.Matcher(), refinement, 16 * col, 16 * row, {field[2 * j], field[2 * j + 1]}, &s);
    }

    // A B macroblock's coded vector and its cost in each direction in use;
    // a direction not in use costs kNoCost (left in the cost arrays too).
    void SearchB(bool analysed, int32_t col, int32_t row, const bool use[2], const uint8_t* const refY[2],
                 const RefinementParams refinement[2], Vec v[2], int64_t cost[2]) {
        MotionEstimator& me = e.ctx.motion;
        int32_t* fields[2] = {e.ForwardVectorField(), e.BackwardVectorField()};
        uint32_t* bestSad[2] = {me.ForwardBestSad(), me.BackwardBestSad()};
        uint32_t* zeroSad[2] = {me.ForwardZeroSad(), me.BackwardZeroSad()};
        const int32_t j = row * g.mbColumns + col;
        for (int d = 0; d < 2; ++d) {
            if (!use[d]) {
                bestSad[d][j] = zeroSad[d][j] = kNoCost;
                continue;
            }
            if (analysed && TakeAnalysed(e, col, row, d, qLast, &v[d], &cost[d])) continue;
            if (!analysed) me.SetSearchRangeNow(searchRange, -searchRange);
            me.SetPlanes(CurY(), refY[d], fields[d]);
            if (d == 0) me.SearchForward(col, row, qLast);
            else me.SearchBackward(col, row, qLast);
            uint32_t s = bestSad[d][j];
            v[d] = CodedVector(me.Matcher(), refinement[d], 16 * col, 16 * row, {fields[d][2 * j], fields[d][2 * j + 1]},
                               &s);
            cost[d] = s;
        }
    }

    // The picture's start: the type's nominal scale, its thresholds and
    // matrices, the rate controller's picture target and the header.
    void StartPicture(char type) {
        qLast = qNew = type == 'B' ? e.quantiserScaleB : e.quantiserScaleP;
        SetThresholds(qLast);
        matrixQ = 0;
        EnsureMatrices(qLast);
        if (rateControl) {
            e.ctx.rate.PictureStart(type, info->rateShare, WeightSum(info->mbComplexity, g.mbCount));
            SetIntraFloor(e, info, false);
        }
        WritePictureHeader(e, type == 'B' ? 3 : 2);
        e.truncationCount = 0;
    }

    // A B macroblock's luminance prediction of type (forward, backward or
    // both averaged) by v: the prepared one when it is that, else formed in
    // the work record beside the current luminance.
    uint8_t* PredictB(bool analysed, int32_t j, int32_t x, int32_t y, uint32_t type, const Vec v[2],
                      const uint8_t* const refY[2]) {
        const int single = type == kForward ? 0 : type == kBackward ? 1 : -1;
        pre = single >= 0 ? Prepared(analysed, j, single, v[single]) : nullptr;
        if (pre) return const_cast<uint8_t*>(pre->prediction);
        uint8_t* pred = e.work.lumaPrediction;
        if (single >= 0) {
            PredictLuma(refY[single], x, y, v[single], pred);
        } else {
            uint8_t* backward = e.work.backwardPrediction;
            PredictLuma(refY[0], x, y, v[0], pred);
            PredictLuma(refY[1], x, y, v[1], backward);
            for (int b = 0; b < 4; ++b) c.prediction.averageBlocks8x8(pred + 64 * b, backward + 64 * b, pred + 64 * b, 8);
        }
        CopyCurrentLuma(x, y);
        return pred;
    }

    // The residual of a B macroblock against its prediction, chrominance
    // from one reference or the average of both.
    void ResidualB(int32_t x, int32_t y, uint32_t type, const Vec v[2], const uint8_t* pred,
                   uint8_t* const refBuffer[2]) {
        ResidualLuma16x16(c.prediction, e.work.currentLuma, pred, e.work.spatial);
        if (type == kForward || type == kBackward) {
            const int d = type == kForward ? 0 : 1;
            ChromaResidual(refBuffer[d], x, y, v[d]);
            return;
        }
        const ChromaRef f = ChromaFor(v[0]), b = ChromaFor(v[1]);
        const int32_t co = (y / 2) * g.chromaWidth + x / 2;
        uint8_t* cur[2] = {e.PlaneU(e.currentSlot.buffer), e.PlaneV(e.currentSlot.buffer)};
        uint8_t* fr[2] = {e.PlaneU(refBuffer[0]), e.PlaneV(refBuffer[0])};
        uint8_t* br[2] = {e.PlaneU(refBuffer[1]), e.PlaneV(refBuffer[1])};
        for (int p = 0; p < 2; ++p)
            InterpolatedChromaResidual(c.prediction, f.index, b.index, cur[p] + co, fr[p] + co + f.offset,
                                       br[p] + co + b.offset, e.work.Spatial(4 + p), g.chromaWidth);
    }

    // After a non-intra B macroblock: its coded vectors are the last of
    // their directions (for the skip test), and the search reads the integer
    // parts of the searched ones as a neighbour's vectors.
    void KeepBVectors(int32_t j, uint32_t type, const Vec v[2], const Vec searched[2], Vec last[2],
                      int32_t* const fields[2]) const {
        for (int d = 0; d < 2; ++d) {
            if (!(type & (d == 0 ? kForward : kBackward))) continue;
            last[d] = v[d];
            if (!zeroMotion && !keepsBothDirections) {
                fields[d][2 * j] = searched[d].x >> 1;
                fields[d][2 * j + 1] = searched[d].y >> 1;
            }
        }
    }

    // With keepsBothDirections, every searched direction's vector halved,
    // whatever the macroblock codes (intra included).
    void KeepSearchedVectors(int32_t j, const bool use[2], const Vec searched[2], int32_t* const fields[2]) const {
        if (zeroMotion || !keepsBothDirections) return;
        for (int d = 0; d < 2; ++d) {
            if (!use[d]) continue;
            fields[d][2 * j] = searched[d].x >> 1;
            fields[d][2 * j + 1] = searched[d].y >> 1;
        }
    }

    // What a decoder should make of a B macroblock coded with flag, for the
    // intended picture (picture/intended_b_picture.h).
    void DescribeIntended(uint32_t flag, uint32_t type, uint8_t* const refBuffer[2], IntendedMacroblock* m) const {
        m->intra = (flag & kIntra) != 0;
        m->codedBlocks = flag & kBlockBits;
        m->prepared = pre;
        m->residualFormed = true;
        if (pre) m->reference = refBuffer[type == kForward ? 0 : 1];
        m->vector = pre ? pre->vector : Vec{};
    }

    // A P macroblock's reconstruction in place: the decoded samples of an
    // intra macroblock, else the prediction plus the decoded residual of
    // each coded block.
    void ReconstructP(int32_t x, int32_t y, bool inside, uint32_t flag, Vec v, const uint8_t* refY,
                      uint8_t* refBuffer, uint8_t* pred) {
        uint8_t* dstY = CurY() + y * g.paddedWidth + x;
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
            const ChromaRef cr = ChromaFor(v);
            for (int b = 0; b < 2; ++b) {
                const bool coded = (flag & BlockBit(4 + b)) != 0;
                if (cr.index == 0) {
                    if (coded)
                        c.prediction.reconstructStrided8x8(e.work.Dequant(4 + b), refC[b] + cr.offset, dstC[b], g.chromaWidth);
                    else
                        c.prediction.copyStrided8x8(refC[b] + cr.offset, dstC[b], g.chromaWidth);
                } else {
                    const uint8_t* scratch = (pre ? pre->chromaPrediction : e.work.chromaPrediction) + 64 * b;
                    if (coded) c.prediction.reconstructPacked8x8(e.work.Dequant(4 + b), scratch, dstC[b], g.chromaWidth);
                    else c.prediction.storePacked8x8(scratch, dstC[b], g.chromaWidth);
                }
            }
        }
    }

    // A P macroblock's syntax, or its skip; pmv is the vector predictor.
    void WritePMacroblock(int32_t j, int32_t col, bool inside, uint32_t flag, Vec v, Vec* pmv) {
        BitWriter& bw = e.bits;
        RateController& rc = e.ctx.rate;
        const int32_t before = bw.bitCount;
        if (j == 0) {
            StartSlice();
            *pmv = {};
        }
        uint32_t w = inside ? flag : kForward;
        if (w & kZeroVector) {
            if (w & kCoded) {
                w &= ~kZeroVector;
                *pmv = {};
            } else if (col != 0 && col != g.mbColumns - 1) {
                Skip();
                *pmv = {};
                return;
            } else {
                w = kForward;
            }
        }
        if (e.lastMacroblockGuard && j == g.mbCount - 1 && !(w & (kIntra | kCoded))) GuardLastMacroblock(w, v, *pmv);
        PutAddressIncrement(bw, increment);
        int32_t type = static_cast<int32_t>(w & ~kBlockBits);
        if (qNew != qLast) {
            if (w & (kIntra | kCoded)) {
                type |= kQuant;
                PutPMbType(bw, type);
                bw.PutBits(static_cast<uint32_t>(qNew), 5);
                qLast = qNew;
            } else {
                qNew = qLast;
                PutPMbType(bw, type);
            }
        } else {
            PutPMbType(bw, type);
        }
        if (w & kIntra) *pmv = {};
        else if (w & kForward) PutVector(inside ? v : Vec{}, pmv, e.forward);
        PutBlocks(w);
        if (rateControl) rc.MbBits(bw.bitCount - before);
        increment = 1;
    }

    // A B macroblock's syntax, or its skip; a flag word of 0 at the first
    // or last macroblock is written as prevType, not coded, with its vectors.
    void WriteBMacroblock(int32_t j, int32_t lastIndex, bool inside, uint32_t flag, uint32_t prevType,
                          const Vec v[2], Vec pmv[2]) {
        BitWriter& bw = e.bits;
        RateController& rc = e.ctx.rate;
        const int32_t before = bw.bitCount;
        if (j == 0) {
            StartSlice();
            pmv[0] = pmv[1] = {};
        }
        uint32_t w = inside ? flag : kForward;
        if (w == 0) {
            if (j != 0 && j != lastIndex) {
                Skip();
                return;
            }
            w = prevType;  // written as that type, not coded, with its vectors
        }
        PutAddressIncrement(bw, increment);
        int32_t mbType = static_cast<int32_t>(w & ~kBlockBits);
        if (qNew != qLast && (w & (kIntra | kCoded))) {
            mbType |= kQuant;
            PutBMbType(bw, mbType);
            bw.PutBits(static_cast<uint32_t>(qNew), 5);
            qLast = qNew;
        } else {
            qNew = qLast;
            PutBMbType(bw, mbType);
        }
        if (w & kIntra) {
            pmv[0] = pmv[1] = {};
        } else {
            if (w & kForward) PutVector(inside ? v[0] : Vec{}, &pmv[0], e.forward);
            if (w & kBackward) PutVector(v[1], &pmv[1], e.backward);
        }
        PutBlocks(w);
        if (rateControl) rc.MbBits(bw.bitCount - before);
        increment = 1;
    }

    // Some web decoders end a slice as soon as the next byte boundary holds
    // a start code, so a last macroblock that starts inside a byte and ends
    // in it is never decoded.  Macroblock stuffing ahead of such a
    // macroblock (not coded: it has no blocks) carries it across the byte.
    void GuardLastMacroblock(uint32_t w, Vec v, Vec pmv) {
        BitWriter& bw = e.bits;
        const int32_t used = (32 - bw.freeBits) & 7;  // of the current byte
        if (used == 0) return;
        int32_t bits = AddressIncrementBits(increment) + PMbTypeBits(static_cast<int32_t>(w & ~kBlockBits));
        if (w & kForward) bits += VectorBits(v, pmv, e.forward);
        if (used + bits <= 8) PutMacroblockStuffing(bw);
    }

    void PutVector(Vec t, Vec* pmv, const VectorCodeParams& params) {
        BitWriter& bw = e.bits;
        if (params.fullPel) {
            t.x >>= 1;
            t.y >>= 1;
        }
        PutMotionComponent(bw, t.x - pmv->x, params);
        PutMotionComponent(bw, t.y - pmv->y, params);
        if (vectorStats) vectorStats->AddDifference(t.x - pmv->x, t.y - pmv->y);
        *pmv = t;
    }
};


// How the encoder turns a direction's search result into its coded vector.
inline RefinementParams RefinementFor(const Mpeg1Encoder& e, const VectorCodeParams& p) {
    RefinementParams r;
    r.paddedWidth = e.ctx.geometry.paddedWidth;
    r.paddedHeight = e.ctx.geometry.paddedHeight;
    r.halfSampleSadMin = e.halfSampleSadMin;
    r.halfSampleSadMax = e.halfSampleSadMax;
    r.f = p.f;
    r.fullPel = p.fullPel != 0;
    return r;
}

// The motion analysis job of a picture whose planes the estimator has.
inline MotionAnalysisJob AnalysisJob(const Mpeg1Encoder& e, const uint8_t* current, const uint8_t* forward,
                              const uint8_t* backward, bool useForward, bool useBackward, bool bPicture) {
    MotionAnalysisJob job;
    job.estimator = &e.ctx.motion;
    job.matcher = &e.ctx.motion.Matcher();
    job.current = current;
    job.reference[0] = forward;
    job.reference[1] = backward;
    job.use[0] = useForward;
    job.use[1] = useBackward;
    job.bPicture = bPicture;
    job.stride = e.ctx.geometry.paddedWidth;
    job.refinement[0] = RefinementFor(e, e.forward);
    job.refinement[1] = RefinementFor(e, e.backward);
    // The first macroblocks take the rate controller's scale near the last
    // picture of the kind's average; without rate control the nominal one.
    const float average = e.ctx.rate.IsActive() ? e.ctx.rate.AverageQuantiser(bPicture ? 'B' : 'P') : 0.f;
    job.quantiserGuess = average >= 1.f ? static_cast<int32_t>(average + 0.5f)
                                        : bPicture ? e.quantiserScaleB : e.quantiserScaleP;
    return job;
}

// Takes the analysis of direction d (0 forward, 1 backward) of macroblock
// (col, row) when it was searched from the neighbours the coder really has:
// stores what the search would have stored and gives the coded vector and
// its cost.  False when the coder must search itself.
inline bool TakeAnalysed(Mpeg1Encoder& e, int32_t col, int32_t row, int d, int32_t quantiser, Vec* vector, int64_t* cost) {
    MotionAnalyser& analyser = e.analyser;
    MotionEstimator& me = e.ctx.motion;
    const int32_t j = row * e.ctx.geometry.mbColumns + col;
    const AnalysedDirection& a = analyser.Await(j, quantiser).d[d];
    int32_t* field = d == 0 ? e.ForwardVectorField() : e.BackwardVectorField();
    uint32_t* best = d == 0 ? me.ForwardBestSad() : me.BackwardBestSad();
    uint32_t* zero = d == 0 ? me.ForwardZeroSad() : me.BackwardZeroSad();
    if (!me.SamePredictors(col, row, a.zero, a.predictors, field, best)) {
        analyser.CountRedone();
        return false;
    }
    analyser.CountTaken();
    field[2 * j] = a.full.x;
    field[2 * j + 1] = a.full.y;
    best[j] = a.best;
    zero[j] = a.zero;
    *vector = a.coded;
    if (cost) *cost = a.cost;
    return true;
}

}  // namespace predicted
}  // namespace mpeg1enc
