// Rate-distortion choices of the enhanced profile: a macroblock candidate
// is coded as the block rules would code it (transform, quantiser, the real
// code tables) and costs distortion + lambda x bits, with lambda =
// kLambda16 / 16 x q^2; the transform keeps energy, so the distortion is
// measured on coefficients.  Nothing here writes the stream.
#pragma once

#include <algorithm>
#include <cstdint>

#include "picture/predicted_coder.h"

namespace mpeg1enc {
namespace predicted {

constexpr int64_t kLambda16 = 8;

struct RdCandidate {
    uint32_t type;  // kForward, kBackward or both
    Vec v[2];
};

class RdChooser {
public:
    RdChooser(Coder& k, const uint8_t* const refY[2], uint8_t* const refBuffer[2])
        : k_(k), refY_(refY), refBuffer_(refBuffer) {}

    // J x 16 of coding the macroblock at (x, y) as c at scale q, given the
    // vector predictors; header bits are left out when the macroblock would
    // be skipped.  In P pictures type 0 is the zero vector without motion
    // compensation (coded as type 8, or skipped when nothing is coded).
    // A candidate that cannot cost less than `bound` (what the best so far
    // costs) is given up as soon as its blocks so far show it, and costs
    // `bound` then: only a cheaper one's J is exact.  `prepared`, when not
    // null, is the candidate's prepared macroblock: its coefficients are
    // costed as they are, for the same J.
    int64_t Cost(int32_t x, int32_t y, const RdCandidate& c, const Vec pmv[2], bool skippable, int32_t q,
                 int64_t bound = INT64_MAX, const PreparedMacroblock* prepared = nullptr) {
        if (prepared) return CodedCost(prepared->coefficients, true, c, pmv, skippable, q, bound);
        const FrameGeometry& g = k_.g;
        const PredictionOps& ops = k_.c.prediction;
        alignas(16) uint8_t pred[256], other[256], cur[256], scratch[128];
        alignas(16) int16_t residual[6 * 64];
        const bool both = c.type == (kForward | kBackward);
        const int d = c.type == kBackward ? 1 : 0;
        const Vec zero{};
        const Vec* vectors = c.type == 0 ? &zero : c.v;
        k_.PredictLuma(refY_[d], x, y, vectors[d], pred);
        if (both) {
            k_.PredictLuma(refY_[1], x, y, c.v[1], other);
            for (int b = 0; b < 4; ++b) ops.averageBlocks8x8(pred + 64 * b, other + 64 * b, pred + 64 * b, 8);
        }
        CopyLumaWith(ops, g, k_.CurY(), x, y, cur);
        ResidualLuma16x16(ops, cur, pred, residual);
        uint8_t* curBuffer = k_.e.currentSlot.buffer;
        const uint8_t* curC[2] = {k_.e.PlaneU(curBuffer), k_.e.PlaneV(curBuffer)};
        if (!both) {
            const uint8_t* refC[2] = {k_.e.PlaneU(refBuffer_[d]), k_.e.PlaneV(refBuffer_[d])};
            ChromaResidualWith(ops, g, curC, refC, x, y, vectors[d], residual + 256, scratch);
        } else {
            const ChromaRef f = ChromaOf(g, c.v[0]), b = ChromaOf(g, c.v[1]);
            const int32_t co = (y / 2) * g.chromaWidth + x / 2;
            for (int p = 0; p < 2; ++p) {
                const uint8_t* fr = (p == 0 ? k_.e.PlaneU(refBuffer_[0]) : k_.e.PlaneV(refBuffer_[0])) + co + f.offset;
                const uint8_t* br = (p == 0 ? k_.e.PlaneU(refBuffer_[1]) : k_.e.PlaneV(refBuffer_[1])) + co + b.offset;
                InterpolatedChromaResidual(ops, f.index, b.index, curC[p] + co, fr, br, residual + 256 + 64 * p,
                                           g.chromaWidth);
            }
        }
        return CodedCost(residual, false, c, pmv, skippable, q, bound);
    }

private:
    // Cost's coding of the six residual blocks (transformed: their
    // coefficients already) and of the header.
    int64_t CodedCost(const int16_t* blocks, bool transformed, const RdCandidate& c, const Vec pmv[2],
                      bool skippable, int32_t q, int64_t bound) {
        if (q != matrixQ_) {
            RebuildNonIntraMatrix(matrix_, q);
            matrixQ_ = q;
        }
        int64_t bits = 0;
        int64_t distortion = 0;
        int32_t cbp = 0;
        alignas(16) int16_t transform[64], levels[64], deq[64];
        const int64_t bitCost = kLambda16 * q * q;
        for (int blk = 0; blk < 6; ++blk) {
            const int16_t* coef = blocks + 64 * blk;
            if (!transformed) {
                k_.c.transforms.forwardDct(coef, transform);
                coef = transform;
            }
            const int32_t count = k_.c.quantisers.quantiseInterRecon(levels, deq, coef, matrix_);
            distortion += k_.e.ctx.mbStats.Ops().coefficientError64(coef, deq);
            if ((count & 255) != 0) {
                cbp |= 32 >> blk;
                bits += InterBlockBits(levels, count, k_.c.zigzagMask);
            }
            // The blocks to come and the header only add to J.
            if (16 * distortion + bitCost * bits >= bound) return bound;
        }
        if (!k_.bPicture && c.type == 0 && cbp == 0 && !skippable) {
            // The zero vector, written.
            bits += PMbTypeBits(static_cast<int32_t>(kForward)) + MotionComponentBits(-pmv[0].x, k_.e.forward) +
                    MotionComponentBits(-pmv[0].y, k_.e.forward);
        } else if (!(skippable && cbp == 0)) {
            const int32_t type = static_cast<int32_t>(c.type | (cbp ? kCoded : 0));
            bits += k_.bPicture ? BMbTypeBits(type) : PMbTypeBits(type);
            for (int dir = 0; dir < 2; ++dir) {
                if (!(c.type & (dir == 0 ? kForward : kBackward))) continue;
                bits += VectorBits(c.v[dir], pmv[dir], dir == 0 ? k_.e.forward : k_.e.backward);
            }
            if (cbp) bits += CodedBlockPatternBits(cbp);
        }
        return 16 * distortion + bitCost * bits;
    }

public:
    // J x 16 of coding the macroblock intra at scale q, its DC differences
    // taken from predictors dc (left as they were); given up at `bound` as
    // Cost is.
    int64_t IntraCost(int32_t x, int32_t y, int32_t q, DcPredictors dc, int64_t bound = INT64_MAX) {
        const FrameGeometry& g = k_.g;
        if (q != intraQ_) {
            RebuildIntraMatrix(intraMatrix_, q);
            intraQ_ = q;
        }
        const MacroblockBlocks blocks = k_.CurrentBlocks(x, y);
        int64_t bits = k_.bPicture ? BMbTypeBits(static_cast<int32_t>(kIntra)) : PMbTypeBits(static_cast<int32_t>(kIntra));
        int64_t distortion = 0;
        const int64_t bitCost = kLambda16 * q * q;
        MeasuredIntra& m = intra_;
        intraAt_ = -1;
        // Made ahead at this scale, the levels are taken as they are; their
        // bits are counted here, where the DC predictors are known.
        const IntraAhead* ahead = k_.IntraAheadOf((y / 16) * g.mbColumns + x / 16);
        if (ahead && ahead->q != q) ahead = nullptr;
        for (int b = 0; b < 6; ++b) {
            const int16_t* levels;
            int32_t count;
            int64_t error;
            if (ahead) {
                levels = ahead->levels + 64 * b;
                count = ahead->count[b];
                error = ahead->distortion[b];
            } else {
                levels = m.levels + 64 * b;
                count = MeasureIntraBlock(k_.c.prediction, k_.c.transforms.forwardDct, k_.c.quantisers,
                                          k_.e.ctx.mbStats.Ops(), blocks.at[b], blocks.stride[b], intraMatrix_,
                                          m.coefficients + 64 * b, m.levels + 64 * b, m.dequant + 64 * b, &error);
                m.count[b] = count;
            }
            distortion += error;
            bits += IntraBlockBits(levels, b, count, dc, k_.e.dcSizeTable, k_.c.zigzagMask);
            if (16 * distortion + bitCost * bits >= bound) return bound;
        }
        if (!ahead) {
            m.q = q;
            intraAt_ = y * g.paddedWidth + x;
        }
        return 16 * distortion + bitCost * bits;
    }

    // The blocks the last IntraCost measured whole, if it measured the
    // macroblock at (x, y); null otherwise.
    const MeasuredIntra* MeasuredIntraAt(int32_t x, int32_t y) const {
        return intraAt_ == y * k_.g.paddedWidth + x ? &intra_ : nullptr;
    }

private:
    Coder& k_;
    const uint8_t* const* refY_;
    uint8_t* const* refBuffer_;
    alignas(16) uint16_t matrix_[64] = {};
    int32_t matrixQ_ = 0;
    alignas(16) uint16_t intraMatrix_[64] = {};
    int32_t intraQ_ = 0;
    MeasuredIntra intra_;
    int32_t intraAt_ = -1;  // the macroblock intra_ holds (y x width + x), or -1
};

// How starved the decoder buffer is for the next macroblock
// (RateController::StarvationAfter): from kStarved on it keeps no
// coefficients; from kLeast on it skips unless its prediction pays
// (StarvedPredictionPays), at kEmpty whatever its prediction.
inline RateController::Starvation StarvationOf(const Coder& k) {
    const RateController& rc = k.e.ctx.rate;
    return rc.StarvationAfter(rc.MbCountSoFar() + 1);
}
inline bool Starved(const Coder& k) { return StarvationOf(k) != RateController::Starvation::kNone; }

// Where the buffer can take little more than a starved picture's least
// (kLeast), a prediction must take off this many times scale x its bits in
// SAD against the one that skips, or the macroblock skips; where it cannot
// (kEmpty), every macroblock skips.  (At 64 to 250 kbit/s, 352x288: 1 left
// 22 of 128 streams running dry and 4 left 9, 16 left 7, all at 64 kbit/s;
// skipping always left 6, but starved pictures far worse than their
// neighbours: dune 0.6 dB at 200 kbit/s.  Without the kEmpty bound the
// predictions that pay, taken picture after picture, ran the buffer dry at
// the next I picture: cockatoo at 64 kbit/s.)
constexpr int64_t kStarvedBitWeight = 16;

// The SAD of the macroblock at (x, y) against its luminance prediction
// from refY by v.
inline uint32_t PredictionSad(Coder& k, const SadOps& sad, const uint8_t* refY, int32_t x, int32_t y, Vec v) {
    alignas(16) uint8_t pred[256];
    k.PredictLuma(refY, x, y, v, pred);
    return sad.sadPacked16x16(k.CurY() + y * k.g.paddedWidth + x, pred, k.g.paddedWidth);
}

// Whether a prediction whose SAD is `sad` and costs `bits` (header
// included) is worth them against one that skips with SAD `skipSad`, where
// the buffer is at kLeast.
inline bool StarvedPredictionPays(const Coder& k, int64_t sad, int64_t skipSad, int32_t bits) {
    return skipSad - sad > kStarvedBitWeight * k.qLast * bits;
}

// The enhanced intra decision: by rate and distortion when the chosen
// prediction's J was measured (interJ >= 0), else the classic rule; never
// on a starved buffer, where the prediction alone costs next to nothing.
// predictionError: the prediction's (Coder::PredictionError).
inline bool PreferIntraEnhanced(Coder& k, RdChooser& rd, int32_t col, int32_t row, uint32_t predictionError,
                                int64_t interJ) {
    if (Starved(k)) return false;
    if (interJ >= 0) return rd.IntraCost(16 * col, 16 * row, k.qLast, k.e.dc, interJ) < interJ;
    return k.e.ctx.mbStats.PreferIntraGivenError(col, row, predictionError, k.qLast) != 0;
}

// Without the rate-distortion choices the enhanced coders still weigh the
// intra decision by rate and distortion where the classic rule's two
// measures, the prediction's error and the macroblock's own energy about
// its block means, are close: the rule knows nothing of the scale.  At
// fine scales a residual costs little for far less error than intra
// coding leaves (the non-intra levels are finer), at coarse ones a
// prediction without coefficients costs next to nothing.  P pictures weigh
// the calls whose error lies within a factor of 4 of the energy either
// way, B pictures the calls for intra within a factor of 2 (weighing their
// calls for the prediction too gained nothing).  B pictures must weigh
// theirs: beside P pictures that do, the rule codes them far coarser than
// their anchors on noise at fine scales.  (Camera clips: BD-rate -1.5% at
// both sizes, every clip better; the P pictures' share -0.9% for 10% more
// instructions, the B pictures' -0.7% for 2%, more where intra is common.)
constexpr int64_t kCloseIntraBandP = 4;
constexpr int64_t kCloseIntraBandB = 2;

// Whether the prediction's error lies within [energy / below,
// energy x above].
inline bool CloseIntraCall(const Coder& k, int32_t col, int32_t row, uint32_t predictionError, int64_t below,
                           int64_t above) {
    const int64_t error = predictionError;
    const int64_t energy = k.e.ctx.mbStats.IntraEnergy(col, row);
    return error * below >= energy && error <= energy * above;
}

}  // namespace predicted
}  // namespace mpeg1enc
